# tarvo_fuzz: the fuzz target with the whole interpreter compiled into it,
# whose main() is left out (TARVO_NO_MAIN) but whose shell modes are kept
# (TARVO_WITH_SHELL), with the work budgets that only this build has
# (TARVO_WORK_BUDGETS).  Included by fuzz/CMakeLists.txt, which sets
# FUZZ_FLAGS.
add_executable(tarvo_fuzz tarvo_fuzz.cpp)
target_compile_definitions(tarvo_fuzz PRIVATE TARVO_NO_MAIN TARVO_WITH_SHELL TARVO_WORK_BUDGETS)
target_include_directories(tarvo_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../interpreter ${TARVO_INCLUDE_DIR})
target_compile_options(tarvo_fuzz PRIVATE ${FUZZ_FLAGS})
target_link_options(tarvo_fuzz PRIVATE ${FUZZ_FLAGS})
