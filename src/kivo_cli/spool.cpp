#include "kivo_cli/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kivo::spool {

namespace {

// The directory for temporary files: TMPDIR when set, else /tmp.
std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// An unlinked temporary file open for reading and writing, or -1: no name
// ever appears where O_TMPFILE works, else the name is removed at once.
int open_temp_file() {
  const std::string dir = temp_dir();
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = dir + "/kivo-out-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  ::unlink(name.c_str());
  return named;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

kivo_core::Error file_error(int e) {
  return kivo_core::Error(
      fmt::format("write the output to a temporary file: {} (os error {})", std::strerror(e), e));
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::append(std::string_view bytes) {
  size_ += bytes.size();
  // Once the content lives on file, a piece of the bound's size or more
  // goes there without a copy through memory (nothing waits before it).
  if (fd_ >= 0 && !error_ && memory_.empty() && bytes.size() >= bound_) {
    if (!write_all(fd_, bytes)) error_ = errno;
    return;
  }
  memory_.append(bytes);
  if (memory_.size() >= bound_) spill();
}

void Spool::spill() {
  if (error_ || no_file_) return;
  if (fd_ < 0) {
    fd_ = open_temp_file();
    if (fd_ < 0) {
      no_file_ = true;
      return;
    }
  }
  if (!write_all(fd_, memory_)) {
    error_ = errno;
    return;
  }
  memory_.clear();
}

void Spool::clear() {
  memory_.clear();
  size_ = 0;
  error_.reset();
  if (fd_ >= 0 && (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)) error_ = errno;
}

kivo_core::Result<void, kivo_core::Error> Spool::drain(std::string_view head, std::string_view tail,
                                                       const std::function<void(std::string_view)>& out) {
  if (error_) return kivo_core::err(file_error(*error_));
  if (!head.empty()) out(head);
  if (fd_ >= 0) {
    std::vector<char> chunk(std::size_t{1} << 20);
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return kivo_core::err(file_error(errno));
      if (n == 0) break;
      out(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      at += n;
    }
  }
  if (!memory_.empty()) out(memory_);
  if (!tail.empty()) out(tail);
  return {};
}

}  // namespace kivo::spool
