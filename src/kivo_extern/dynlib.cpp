// dlopen/dlsym wrapper: libraries are opened by absolute path with every
// symbol bound at load time and kept local to their own handle.
#include "kivo_extern/dynlib.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace kivo_extern::dynlib {

namespace {
std::string last_dl_error(const char* fallback) {
  const char* e = dlerror();
  return e ? std::string(e) : std::string(fallback);
}
}  // namespace

kivo_core::Result<Library, std::string> Library::open(std::string_view path) {
  if (path.empty()) return kivo_core::err(std::string("cannot make an empty path absolute"));
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return kivo_core::err(ec.message());
    p = cwd / p;
  }
  // An absolute name makes the loader skip its search path for the library
  // itself; its own dependencies follow the library's run path and the
  // system's default folders.
  dlerror();
  void* h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return kivo_core::err(last_dl_error("dlopen failed"));
  return Library(h);
}

kivo_core::Result<Library, std::string> Library::open_fd(int fd) {
  if (fd < 0) return kivo_core::err(std::string("invalid file descriptor"));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return kivo_core::err(last_dl_error("dlopen failed"));
  return Library(h);
}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_) dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

kivo_core::Result<void*, std::string> Library::symbol(std::string_view name) const {
  if (name.find('\0') != std::string_view::npos)
    return kivo_core::err(std::string("symbol name contains a NUL byte"));
  const std::string z(name);
  return symbol_bytes(z.c_str());
}

kivo_core::Result<void*, std::string> Library::symbol_bytes(const char* name) const {
  dlerror();
  void* addr = dlsym(handle_, name);
  if (const char* e = dlerror()) return kivo_core::err(std::string(e));
  // A symbol whose value is null cannot be called; treat it as missing.
  if (!addr) return kivo_core::err(std::string(name) + ": symbol resolves to a null address");
  return addr;
}

}  // namespace kivo_extern::dynlib
