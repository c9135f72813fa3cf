// The identity of a generated library (model, built-in table, C compiler,
// property provider), the folder it is cached under and its marker file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_codegen::cache {

inline constexpr uint32_t EMIT_VERSION = 4;

struct CacheKey {
  uint64_t ir = 0;
  uint32_t emit = EMIT_VERSION;
  uint64_t builtins = 0;
  uint64_t compiler = 0;
  uint64_t provider = 0;

  static CacheKey from_flat(const kivo_flat::flat::types::Flat& flat);
  // 16 lower-case hexadecimal digits of the SipHash-1-3 of the fields.
  std::string hex() const;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// The five "name=value" lines of the marker file.
std::string marker_text(const CacheKey& key);

struct CachePaths {
  std::filesystem::path dir;
  std::filesystem::path c_path;       // "libkivo_aot.c"
  std::filesystem::path so_path;      // "libkivo_aot.so"
  std::filesystem::path marker_path;  // "key.txt"
  std::filesystem::path digest_path;  // "libkivo_aot.so.sha256": the library's recorded SHA-256

  // Writes the marker of `key` (through a temporary name), replacing any.
  kivo_core::Result<void, std::string> write_marker(const CacheKey& key) const;
  // Both the library and the marker exist as regular files.
  bool hit() const;
};

uint64_t builtin_list_hash();
// The hash of the first non-empty line of `cc -v`'s standard error ("no cc"
// when it cannot start, "unknown cc" without such a line), computed once.
uint64_t compute_compiler_id();
// The identity text from the captured standard error of `cc -v`.
std::string compiler_identity_text(std::string_view stderr_bytes);
// KIVO_AOT_CACHE when set (an empty value is the current folder), else
// "kivo-aot-cache-v4-{uid}" in the temporary folder.
std::filesystem::path default_cache_dir();
CachePaths cache_layout(const std::filesystem::path& cache_dir, const CacheKey& key);

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view s);
// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& p);

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so a reader never sees a partial file. `mode` is narrowed by the
// process's umask.
kivo_core::Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                       unsigned mode = 0600);

}  // namespace kivo_codegen::cache
