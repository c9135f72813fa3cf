// Building emitted C into a cached shared library with the system C
// compiler: one compile-and-link run for one file, or one compile per
// translation unit on a few worker threads and a link.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_core/result.hpp"

namespace kivo_codegen::build {

using cache::CacheKey;
using cache::CachePaths;
using kivo_core::Result;

namespace error {
struct CompilerNotFound {
  friend bool operator==(const CompilerNotFound&, const CompilerNotFound&) = default;
};
struct CompilerFailed {
  int32_t code = 0;
  std::string stderr_text;  // at most the first 4096 characters
  friend bool operator==(const CompilerFailed&, const CompilerFailed&) = default;
};
struct Io {
  std::string text;
  friend bool operator==(const Io&, const Io&) = default;
};
// The compiler was still running at its time limit and was stopped.
struct CompilerTimedOut {
  uint64_t ms = 0;
  friend bool operator==(const CompilerTimedOut&, const CompilerTimedOut&) = default;
};
}  // namespace error

using BuildError = std::variant<error::CompilerNotFound, error::CompilerFailed, error::Io, error::CompilerTimedOut>;

// Milliseconds one run of the compiler may take: KIVO_CC_TIMEOUT_MS, a whole
// positive number, else this default (five minutes). A value that is not
// such a number is an Io error naming it.
inline constexpr uint64_t kDefaultCompilerMs = 300'000;
Result<uint64_t, BuildError> compiler_time_limit();

// "AOT build: ..." text of each variant.
std::string to_text(const BuildError& e);

// Flags every compile gets after -O2: no contraction into fused
// multiply-add and no inline folding of pow, so that generated code computes
// what the evaluator computes.
inline constexpr const char* kExactFlags[] = {"-ffp-contract=off", "-fno-builtin-pow"};

// Each temporary build folder takes one value.
extern std::atomic<uint64_t> TEMP_COUNTER;

// Removes its folder, and everything in it, when it ends.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::filesystem::path p) : path_(std::move(p)) {}
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Result<CachePaths, BuildError> compile_to_so(std::string_view c_text, const CacheKey& key);
Result<CachePaths, BuildError> compile_to_so_at(const std::filesystem::path& cache_dir, std::string_view c_text,
                                                const CacheKey& key);
Result<CachePaths, BuildError> compile_program_to_so_at(const std::filesystem::path& cache_dir,
                                                        const c_emit::EmittedProgram& program, const CacheKey& key);

// The entry's "key.txt" equals the marker text of `key`, byte for byte.
bool marker_matches(const CachePaths& paths, const CacheKey& key);
// The entry's digest record equals the SHA-256 of its library.
bool digest_matches(const CachePaths& paths);
// The lower-case hexadecimal SHA-256 of the bytes readable from `fd` (from
// its current offset), or the system's error text.
Result<std::string, std::string> sha256_fd(int fd);
// The text of the digest record of a library with this SHA-256.
std::string digest_record(std::string_view sha256_hex);

// The property-provider library to link against, when one is found.
std::optional<std::filesystem::path> resolve_linkable_props_lib();

Result<void, BuildError> run_cc(const std::filesystem::path& c_path, const std::filesystem::path& so_path,
                                const std::optional<std::filesystem::path>& provider_lib);
Result<void, BuildError> run_cc_compile_obj(const std::filesystem::path& source, const std::filesystem::path& object,
                                            const std::filesystem::path& include_dir, bool link_provider);
Result<void, BuildError> run_cc_link_shared(const std::vector<std::filesystem::path>& objects,
                                            const std::filesystem::path& output,
                                            const std::optional<std::filesystem::path>& provider_lib);

// The argument vectors of the three runs.
std::vector<std::string> cc_single_args(const std::filesystem::path& c_path, const std::filesystem::path& so_path,
                                        const std::optional<std::filesystem::path>& provider_lib);
std::vector<std::string> cc_object_args(const std::filesystem::path& source, const std::filesystem::path& object,
                                        const std::filesystem::path& include_dir, bool link_provider);
std::vector<std::string> cc_link_args(const std::vector<std::filesystem::path>& objects,
                                      const std::filesystem::path& output,
                                      const std::optional<std::filesystem::path>& provider_lib);

// A parallel-jobs value that counts: trimmed, an optional "+", a decimal
// number above 0 without overflow.
std::optional<size_t> parse_jobs(std::string_view value);
// CMAKE_BUILD_PARALLEL_LEVEL when it counts, else the processor count (4
// when the platform reports 0).
size_t parallel_job_count();
// Workers for `units` compiles: the smallest of jobs, units (1 when none) and 8.
size_t worker_count(size_t jobs, size_t units);

// The first `limit` characters of `bytes` decoded as UTF-8, each invalid
// sequence as U+FFFD.
std::string lossy_prefix(std::string_view bytes, size_t limit);

// Makes `dir` (mode 0700 when it is created) and checks that it is a real
// folder owned by this user that no one else may write.
Result<void, BuildError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace kivo_codegen::build
