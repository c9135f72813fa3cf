// Shared helpers of the libFuzzer harnesses: the input as text, a split of
// one input into several texts, a process-wide scratch directory under the
// system temp directory with a library root for the registry harnesses, and
// a sink that drops diagnostic lines so notes do not flood the fuzzer's
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "kivo_core/sink.hpp"

namespace kivo_fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every occurrence of `separator`; at most `max_parts` parts (the
// last part keeps any further separators).
inline std::vector<std::string_view> split(std::string_view text, std::string_view separator,
                                           size_t max_parts) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < max_parts) {
    const size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

// Drops every line.
class NullSink : public kivo_core::sink::Sink {
 public:
  void line(std::string_view) override {}
};

// Installs the dropping sink for the whole process.
inline void silence_diagnostics() {
  static NullSink sink;
  static kivo_core::sink::ScopedSink scope(sink);
}

// A directory of this process under the system temp directory, created on
// first use and removed at exit. Harnesses write files only here.
inline const std::filesystem::path& scratch_dir() {
  // Never destroyed, so the exit handler may still use it.
  static const std::filesystem::path* const dir = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "kivo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return new std::filesystem::path(pattern);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

// Writes `text` to the file `name` inside scratch_dir(); `name` is a
// relative path chosen by the harness, never by the input.
inline std::filesystem::path write_scratch(std::string_view name, std::string_view text) {
  const std::filesystem::path p = scratch_dir() / std::string(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return p;
}

// The library root "root/" of the scratch directory with one library
// document, "lib.kivo"; harnesses write its registry.tsv.
inline std::filesystem::path library_root() {
  const std::filesystem::path root = scratch_dir() / "root";
  std::filesystem::create_directories(root);
  write_scratch("root/lib.kivo", "<kivo name=\"lib\"/>");
  return root;
}

}  // namespace kivo_fuzz
