# Compile flags of the fuzzing build (clang only): every library gets the
# fuzzer's coverage instrumentation with AddressSanitizer and
# UndefinedBehaviorSanitizer; the harnesses in fuzz/ add libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KIVO_BUILD_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
