// A loaded shared library (Library): opening by absolute path, symbol lookup,
// unloading when the owner is dropped.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"

namespace kivo_extern::dynlib {

class Library {
 public:
  // Loads the library at `path`, made absolute lexically against the working
  // folder. Failures come back as the loader's text.
  static kivo_core::Result<Library, std::string> open(std::string_view path);
  // Loads the file open as `fd` (through /proc/self/fd), so that what is
  // loaded is the very file the caller has read and checked.
  static kivo_core::Result<Library, std::string> open_fd(int fd);

  Library(Library&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Address of an exported symbol, or the loader's text. A name holding a NUL
  // fails with "symbol name contains a NUL byte".
  kivo_core::Result<void*, std::string> symbol(std::string_view name) const;
  // The same lookup for a NUL-terminated name.
  kivo_core::Result<void*, std::string> symbol_bytes(const char* name) const;

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace kivo_extern::dynlib
