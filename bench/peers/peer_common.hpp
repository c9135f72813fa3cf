// What every peer program shares: wall time, peak resident memory and the
// one result line that the side-by-side benchmark reads.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace peer {

inline double now_s() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

inline long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Writes the final state as raw doubles, so the benchmark can measure the
// error against an exact or reference solution without text conversion.
inline bool write_state(const char* path, const double* v, size_t n) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(v, sizeof(double), n, f) == n;
  return std::fclose(f) == 0 && ok;
}

}  // namespace peer
