#include "kivo_core/file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo_core::file {

namespace {

// Closes the descriptor when the read ends, by whichever return.
struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

// Opens `path` for reading when it names a regular file; `st` then holds its
// status.
Result<int, int> open_regular(const std::string& path, struct stat& st) {
  // Non-blocking so that opening a pipe without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(errno);
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return err(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(S_ISDIR(st.st_mode) ? EISDIR : kNotRegular);
  }
  return fd;
}

// Reads the open file to its end. The size it has now is only a hint: a
// file of the system's own (under /proc) says 0 and yet has bytes.
Result<std::string, int> read_all(int fd, const struct stat& st) {
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

Result<std::string, int> read_regular(const std::string& path) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return err(fd.error());
  const Descriptor closing{*fd};
  return read_all(*fd, st);
}

Contents::Contents(Contents&& other) noexcept
    : text_(std::move(other.text_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

Contents& Contents::operator=(Contents&& other) noexcept {
  if (this != &other) {
    release();
    text_ = std::move(other.text_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Contents::release() {
  if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), size_);
  mapped_ = nullptr;
  size_ = 0;
  std::string().swap(text_);
}

Result<Contents, int> hold_regular(const std::string& path, size_t map_from) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return err(fd.error());
  const Descriptor closing{*fd};
  const auto size = static_cast<size_t>(st.st_size);
  if (st.st_size > 0 && size >= map_from) {
    // The pages are mapped at once: the readers then take no faults.
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, *fd, 0);
    if (at != MAP_FAILED) {
      Contents held;
      held.mapped_ = static_cast<const char*>(at);
      held.size_ = size;
      return held;
    }
    // A file system that maps nothing is read instead.
  }
  auto text = read_all(*fd, st);
  if (!text) return err(text.error());
  return Contents(std::move(text).value());
}

std::string describe(int code) {
  if (code == kNotRegular) return "not a regular file";
  return std::strerror(code);
}

}  // namespace kivo_core::file
