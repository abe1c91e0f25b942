# The CMake package of libtarvo: the imported target tarvo::tarvo (the
# library with the directory of tarvo.h).
include("${CMAKE_CURRENT_LIST_DIR}/tarvoTargets.cmake")
