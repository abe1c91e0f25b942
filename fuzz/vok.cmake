# The vok fuzz target: the preprocessor's sources without their main.
# VOK_FUZZ_BOUNDS gives the run's work bounds the fuzz build's smaller
# values, so that inputs that run to a bound cost less of the campaign.
add_executable(vok_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/vok_fuzz.cpp ${VOK_SOURCES})
target_compile_definitions(vok_fuzz PRIVATE VOK_NO_MAIN VOK_FUZZ_BOUNDS)
target_compile_options(vok_fuzz PRIVATE ${FUZZ_FLAGS} -fno-exceptions -fno-rtti)
target_link_options(vok_fuzz PRIVATE ${FUZZ_FLAGS})
