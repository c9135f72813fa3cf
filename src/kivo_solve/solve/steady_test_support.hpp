// Test helpers shared by the steady-solver tests.
#pragma once

#include <cstdlib>

namespace kivo_solve::solve::steady_test_support {

// Sets an environment variable for the life of the object.
struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace kivo_solve::solve::steady_test_support
