// Reading a whole file from a path given from outside: only regular files
// are read, so a device, a pipe or a folder fails at once instead of being
// read without end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_core::file {

// The system's error number of a failed read, or kNotRegular when the path
// names something other than a regular file.
inline constexpr int kNotRegular = -1;

// The file's bytes, or the error number.
Result<std::string, int> read_regular(const std::string& path);

// A whole file's bytes held for reading: a large file is read into pages
// mapped for it alone, which ask for huge pages and go back to the system
// whole when released; a small one (or one the system gives no pages for)
// is read into a string. Move-only.
class Contents {
 public:
  Contents() = default;
  explicit Contents(std::string text) : text_(std::move(text)) {}
  Contents(Contents&& other) noexcept;
  Contents& operator=(Contents&& other) noexcept;
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;
  ~Contents() { release(); }

  std::string_view view() const { return mapped_ != nullptr ? std::string_view(mapped_, size_) : text_; }
  bool mapped() const { return mapped_ != nullptr; }
  // Gives the bytes back now; the contents are empty from here on.
  void release();

 private:
  friend Result<Contents, int> hold_regular(const std::string& path, size_t map_from);
  std::string text_;
  const char* mapped_ = nullptr;
  size_t size_ = 0;
  size_t mapping_bytes_ = 0;
};

// The smallest file hold_regular reads into pages of its own by default.
inline constexpr size_t kMapFrom = size_t{256} << 10;

// The file's bytes as read_regular gives them, with the same errors; a file
// of at least `map_from` bytes is read into pages of its own. The bytes are
// a copy: what happens to the file afterwards does not touch them.
Result<Contents, int> hold_regular(const std::string& path, size_t map_from = kMapFrom);

// "not a regular file" for kNotRegular, else the system's text of the number.
std::string describe(int code);

}  // namespace kivo_core::file
