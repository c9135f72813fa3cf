// Runs a test body at several thread counts, for the passes that split
// their work by the configured count.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace kivo_flat::flat::test_support {

// Calls f() with KIVO_THREADS at each of `counts` in turn, then restores it.
template <class F>
void for_thread_counts(F&& f, std::initializer_list<const char*> counts = {"1", "2", "3", "4"}) {
  const char* before = std::getenv("KIVO_THREADS");
  const std::string kept = before ? before : "";
  for (const char* threads : counts) {
    SCOPED_TRACE(std::string("KIVO_THREADS=") + threads);
    setenv("KIVO_THREADS", threads, 1);
    f();
  }
  if (before) {
    setenv("KIVO_THREADS", kept.c_str(), 1);
  } else {
    unsetenv("KIVO_THREADS");
  }
}

}  // namespace kivo_flat::flat::test_support
