/*
 * Reads and writes whole files for the document tools and checks UTF-8 text. Failures come back as
 * message strings, with errno values worded by one shared helper. A write goes either straight
 * into a special file or through a temporary file that is renamed over the target. Both UTF-8
 * functions walk the input with the same sequence decoder, so what one refuses the other replaces.
 */
#include "kivo_bundle/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_core/special_file.hpp"

namespace kivo_bundle::files {

using kivo_core::err;

std::string os_reason(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

kivo_core::Result<std::string, std::string> read_regular(const std::string& path) {
  auto text = kivo_core::file::read_regular(path);
  if (!text.ok()) {
    // A folder is "not a regular file" here, as every other non-file.
    const int e = text.error();
    if (e == kivo_core::file::kNotRegular || e == EISDIR) return err(kivo_core::file::describe(kivo_core::file::kNotRegular));
    return err(os_reason(e));
  }
  return std::move(text).value();
}

kivo_core::Result<void, std::string> write_replacing(const std::string& path, std::string_view bytes) {
  // A device or pipe is written into, never replaced by a renamed file.
  if (auto e = kivo_core::write_into_special_file(path, bytes)) {
    // Zero means the special file took the bytes and the work is done; other values are errno
    // codes.
    if (*e != 0) return err(os_reason(*e));
    return {};
  }
  // Process id and counter keep names apart across processes and threads: "f.txt" gives
  // ".f.txt.tmp-{pid}-0" first. The name stays in the target's folder because rename cannot cross
  // file systems.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  const std::string tmp =
      (target.parent_path() / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter++))
          .string();
  // O_EXCL makes an existing temporary name an error instead of writing into someone else's file.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_reason(errno));
  // A replaced file keeps its permission bits.
  if (struct stat old {}; ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::fchmod(fd, old.st_mode & 07777);
  // write may take fewer bytes than asked, so the loop goes on from `done`.
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_reason(e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error, so it must succeed before the rename makes the file
  // visible.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(os_reason(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(os_reason(e));
  }
  return {};
}

kivo_core::Result<void, std::string> create_folders(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return err(os_reason(ec.value()));
  return {};
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the invalid prefix (0 when the input ends inside the sequence).
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t width = 0;
  // Bounds of the second byte only; later ones span 80 to BF. E0 and F0 raise `lo` to refuse
  // overlong forms, ED lowers `hi` to refuse surrogates, and F4 lowers it to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) {
      bad = 0;
      return 0;
    }
    const unsigned char x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = sequence_at(bytes, i, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A sequence cut off by the end becomes one replacement for all remaining bytes; otherwise
      // only the invalid prefix is skipped and decoding resumes after it.
      i += bad == 0 ? bytes.size() - i : bad;
    }
  }
  return out;
}

kivo_core::Result<void, std::string> check_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      if (bad == 0) return err(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i));
    }
    i += n;
  }
  return {};
}

}  // namespace kivo_bundle::files
