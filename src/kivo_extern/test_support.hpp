// Paths of the shared libraries that the tests of this component build.
#pragma once

#include <string>

namespace kivo_extern::test {

inline std::string lib_dir() { return KIVO_TEST_LIB_DIR; }
// "kivo_test_extern_fns" -> "<dir>/libkivo_test_extern_fns.so"
inline std::string lib_path(const std::string& name) { return lib_dir() + "/lib" + name + ".so"; }

}  // namespace kivo_extern::test
