#include "kivo_core/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kivo_core/huge_pages.hpp"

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

// From this many bytes on, a file's pages are whole huge pages aligned on
// their size: the copy then takes a fault per 2 MiB instead of one per
// 4 KiB (a file of a few MiB lies mostly on pages that are not whole
// otherwise). Below it, the 4 KiB pages of a smaller file cost less than
// clearing a huge page.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kWholeHugeFrom = kHugePage / 2;

// `bytes` of fresh pages for a copy of a file, at an address aligned on a
// huge page when `bytes` rounds up to whole huge pages (`bytes` is then
// rounded); null when none can be mapped.
char* map_for_copy(size_t& bytes) {
  if (bytes < kWholeHugeFrom) {
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
  }
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* raw = ::mmap(nullptr, whole + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  // The room before the aligned start and after its end is given back.
  char* const first = static_cast<char*>(raw);
  char* const at = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(first) + kHugePage - 1) & ~(kHugePage - 1));
  if (at > first) ::munmap(first, static_cast<size_t>(at - first));
  char* const end = first + whole + kHugePage;
  if (end > at + whole) ::munmap(at + whole, static_cast<size_t>(end - (at + whole)));
  bytes = whole;
  return at;
}

// Reads the first `size` bytes of the file into `into` on several threads,
// each a piece of its own, when the file is large enough for that to pay:
// the copies then run side by side. Gives how many bytes are in place from
// the start: `size`, or 0 when the file was read on no threads or was cut
// short meanwhile (the caller then reads it all from the start).
size_t read_in_pieces(int fd, char* into, size_t size) {
  constexpr size_t kLeastPerPiece = size_t{2} << 20;
  const size_t pieces = std::min<size_t>(entry_threads(), size / kLeastPerPiece);
  if (pieces <= 1) return 0;
  std::vector<char> whole(pieces, 0);
  const auto read_piece = [&](size_t k) {
    size_t from = k * size / pieces;
    const size_t to = (k + 1) * size / pieces;
    while (from < to) {
      const ssize_t n = ::pread(fd, into + from, to - from, static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      from += static_cast<size_t>(n);
    }
    whole[k] = 1;
  };
  std::vector<std::thread> helpers;
  size_t k = 1;
  try {
    helpers.reserve(pieces - 1);
    for (; k < pieces; ++k) helpers.emplace_back(read_piece, k);
  } catch (const std::exception&) {
    // The pieces without a thread are read here.
  }
  read_piece(0);
  for (; k < pieces; ++k) read_piece(k);
  for (std::thread& h : helpers) h.join();
  for (const char w : whole)
    if (w == 0) return 0;
  return size;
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
      size_(std::exchange(other.size_, 0)),
      mapping_bytes_(std::exchange(other.mapping_bytes_, 0)) {}

Contents& Contents::operator=(Contents&& other) noexcept {
  if (this != &other) {
    release();
    text_ = std::move(other.text_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapping_bytes_ = std::exchange(other.mapping_bytes_, 0);
  }
  return *this;
}

void Contents::release() {
  if (mapped_ != nullptr) ::munmap(const_cast<char*>(mapped_), mapping_bytes_);
  mapped_ = nullptr;
  size_ = 0;
  mapping_bytes_ = 0;
  std::string().swap(text_);
}

Result<Contents, int> hold_regular(const std::string& path, size_t map_from) {
  struct stat st {};
  auto fd = open_regular(path, st);
  if (!fd) return err(fd.error());
  const Descriptor closing{*fd};
  const auto size = static_cast<size_t>(st.st_size);
  if (st.st_size > 0 && size >= map_from) {
    // The bytes are copied into pages of the process's own, never mapped
    // from the file: a mapping of the file would end the process with a
    // bus error if the file were cut short while it is read. The pages ask
    // for huge pages, so the copy takes a few faults rather than one per
    // 4 KiB. One page more than the stated size tells a file that has grown
    // since from one that has not.
    const long page = ::sysconf(_SC_PAGESIZE);
    const size_t page_bytes = page > 0 ? static_cast<size_t>(page) : size_t{4096};
    const size_t bytes = (size / page_bytes + 2) * page_bytes;
    size_t mapping = bytes;
    char* const at = map_for_copy(mapping);
    if (at != nullptr) {
      Contents held;
      held.mapped_ = at;
      held.mapping_bytes_ = mapping;
      advise_huge_pages(at, mapping);
      char* const into = static_cast<char*>(at);
      // The pieces leave the offset where it was; the rest is read on from
      // their end, to the end of the file or of the room.
      size_t got = read_in_pieces(*fd, into, size);
      if (got != 0 && ::lseek(*fd, static_cast<off_t>(got), SEEK_SET) != static_cast<off_t>(got)) return err(errno);
      while (got < bytes) {
        const ssize_t n = ::read(*fd, into + got, bytes - got);
        if (n == 0) break;
        if (n < 0) {
          if (errno == EINTR) continue;
          return err(errno);
        }
        got += static_cast<size_t>(n);
      }
      held.size_ = got;
      if (got < bytes) return held;
      // The file grew past the room: the rest is read onto a copy.
      std::string text(into, got);
      held.release();
      auto rest = read_all(*fd, st);
      if (!rest) return err(rest.error());
      text += rest.value();
      return Contents(std::move(text));
    }
    // Without the pages the file is read into a string.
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
