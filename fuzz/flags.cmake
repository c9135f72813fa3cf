# Compile flags of the fuzzing build (clang only): every library gets the
# fuzzer's coverage instrumentation with AddressSanitizer and
# UndefinedBehaviorSanitizer; the harnesses in fuzz/ add libFuzzer's main.
# -O1 with line tables only keeps the build short and stack traces exact.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KIVO_BUILD_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O1")
set(CMAKE_C_FLAGS_RELEASE "-O1")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -gline-tables-only)
add_link_options(-fsanitize=address,undefined)
