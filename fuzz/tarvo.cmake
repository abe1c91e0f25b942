# tarvo_fuzz: the fuzz target with the whole interpreter, whose main() is
# left out (TARVO_NO_MAIN), with the work budgets that only this build has
# (TARVO_WORK_BUDGETS).  Included by fuzz/CMakeLists.txt, which sets
# FUZZ_FLAGS.
add_executable(tarvo_fuzz tarvo_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../interpreter/tarvo.cpp)
target_compile_definitions(tarvo_fuzz PRIVATE TARVO_NO_MAIN TARVO_WORK_BUDGETS)
target_include_directories(tarvo_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../interpreter)
target_compile_options(tarvo_fuzz PRIVATE ${FUZZ_FLAGS})
target_link_options(tarvo_fuzz PRIVATE ${FUZZ_FLAGS})
