// A byte buffer for output that may only be printed once the work behind it
// has succeeded: it stays in memory up to a bound and then moves to an
// unlinked temporary file, so a long transient's table does not stay in the
// process's memory while the run goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo::spool {

class Spool {
 public:
  // Bytes kept in memory before the content moves to a temporary file.
  static constexpr std::size_t kMemoryBound = std::size_t{1} << 20;

  explicit Spool(std::size_t memory_bound = kMemoryBound) : bound_(memory_bound) {}
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends bytes. When no temporary file can be made the content stays in
  // memory; a failed write to the file is reported by `drain`.
  void append(std::string_view bytes);
  std::size_t size() const { return size_; }
  // Drops the whole content (the file, if any, is emptied and kept).
  void clear();
  // Whether the content has moved to a temporary file.
  bool on_file() const { return fd_ >= 0; }

  // Hands `head`, the whole content in order and in pieces, then `tail` to
  // `out`. Fails with the temporary file's error, before anything is
  // handed on, when a write to it failed; a failed read back stops there
  // with its error.
  kivo_core::Result<void, kivo_core::Error> drain(std::string_view head, std::string_view tail,
                                                  const std::function<void(std::string_view)>& out);

 private:
  void spill();

  std::size_t bound_;
  std::string memory_;
  std::size_t size_ = 0;
  int fd_ = -1;
  bool no_file_ = false;  // a temporary file could not be made: stay in memory
  std::optional<int> error_;  // errno of the first failed write
};

}  // namespace kivo::spool
