# The vok fuzz target: the preprocessor sources without their main.
add_executable(vok_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/vok_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/preprocessor/vok.cpp ${CMAKE_SOURCE_DIR}/preprocessor/hash.cpp
  ${CMAKE_SOURCE_DIR}/preprocessor/main.cpp ${CMAKE_SOURCE_DIR}/preprocessor/token1.cpp
  ${CMAKE_SOURCE_DIR}/preprocessor/token2.cpp)
target_compile_definitions(vok_fuzz PRIVATE VOK_NO_MAIN)
target_compile_options(vok_fuzz PRIVATE ${FUZZ_FLAGS} -fno-exceptions -fno-rtti)
target_link_options(vok_fuzz PRIVATE ${FUZZ_FLAGS})
