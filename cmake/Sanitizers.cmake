# Two instrumented builds, each in a build folder of its own. KESTRUNE_SANITIZE
# builds everything under AddressSanitizer and UndefinedBehaviorSanitizer;
# KESTRUNE_FUZZ adds libFuzzer's coverage to that and builds the fuzz targets
# (clang only). Any report ends the program, so a test or a fuzz run fails on it.
option(KESTRUNE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KESTRUNE_FUZZ "Build the libFuzzer targets in fuzz/ (clang)" OFF)

if(KESTRUNE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTRUNE_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(KESTRUNE_SANITIZE OR KESTRUNE_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14's function-type check cannot be emitted for coroutines ("Cannot
    # represent a difference across sections"); every other check stays.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
