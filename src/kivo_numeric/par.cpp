// Chunk plans and the worker-count rules read from the command line and the
// environment (KIVO_THREADS, KIVO_PAR_THREADS) at every call.
#include "kivo_numeric/par.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "kivo_core/tuning.hpp"

namespace kivo_numeric::par {

std::atomic<size_t> GLOBAL_THREADS{0};

namespace {

// Decodes one UTF-8 code point at s[i]; false for an invalid sequence.
bool decode(std::string_view s, size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += len;
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  char32_t cp;
  while (i < s.size())
    if (!decode(s, i, cp)) return false;
  return true;
}

// The Unicode White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Leading and trailing white space removed (s must be valid UTF-8).
std::string_view trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    char32_t cp;
    decode(s, j, cp);
    if (!is_space(cp)) break;
    i = j;
  }
  s.remove_prefix(i);
  size_t end = 0;
  i = 0;
  while (i < s.size()) {
    char32_t cp;
    decode(s, i, cp);
    if (!is_space(cp)) end = i;
  }
  return s.substr(0, end);
}

// An unsigned decimal with an optional leading "+"; absent for anything
// else, signs alone and overflow included.
std::optional<size_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const size_t d = static_cast<size_t>(ch - '0');
    if (v > (std::numeric_limits<size_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The variable's value when set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// Trimmed, optional "+", at least 1.
std::optional<size_t> env_count_trimmed(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  auto v = parse_unsigned(trim(*text));
  if (!v || *v < 1) return std::nullopt;
  return v;
}

}  // namespace

ChunkPlan ChunkPlan::uniform(size_t n, size_t k) {
  ChunkPlan plan;
  if (n == 0) return plan;
  if (k == 0) k = 1;
  if (k > n) k = n;
  const size_t size = (n + k - 1) / k;
  for (size_t start = 0; start < n; start += size) plan.ranges.push_back({start, start + size < n ? start + size : n});
  return plan;
}

void set_global_threads(size_t count) { GLOBAL_THREADS.store(count); }

size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int c = CPU_COUNT(&set);
    if (c > 0) return static_cast<size_t>(c);
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : h;
}

size_t default_threads(size_t n) {
  if (const size_t g = GLOBAL_THREADS.load(); g != 0) return g < n ? g : n;
  if (auto t = env_count_trimmed("KIVO_THREADS")) return *t < n ? *t : n;
  // KIVO_PAR_THREADS is taken untrimmed here, and 0 counts (one chunk).
  size_t limit = kivo_core::tuning::PAR_THREADS;
  if (auto text = env_text("KIVO_PAR_THREADS"))
    if (auto v = parse_unsigned(*text)) limit = *v;
  const size_t p = processor_count();
  const size_t m = limit < p ? limit : p;
  return m < n ? m : n;
}

std::optional<size_t> configured_threads() {
  if (const size_t g = GLOBAL_THREADS.load(); g != 0) return g;
  if (auto t = env_count_trimmed("KIVO_THREADS")) return t;
  if (auto t = env_count_trimmed("KIVO_PAR_THREADS")) return t;
  return std::nullopt;
}

size_t effective_threads() {
  if (auto c = configured_threads()) return *c < 1 ? 1 : *c;
  return processor_count();
}

std::string os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Step back over continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

namespace detail {
// Written straight to standard error, not through the diagnostics sink: the
// process aborts next, so a line held by an installed sink would be lost, and
// this must work when no thread, lock or allocation can be had.
void fatal_no_thread(const char* what) {
  std::fprintf(stderr, "fatal: no worker thread could be started: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

pthread_t start_worker(void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) fatal_no_thread(std::strerror(rc));
  pthread_attr_setstacksize(&attr, WORKER_STACK);
  pthread_t worker;
  const int rc = pthread_create(&worker, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_no_thread(std::strerror(rc));
  return worker;
}

void join_worker(pthread_t worker) { pthread_join(worker, nullptr); }
}  // namespace detail

}  // namespace kivo_numeric::par
