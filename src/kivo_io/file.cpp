/*
 * Replaces or reads a file as a whole and turns system error numbers into text. A write checks the
 * path, offers the text to write_into_special_file, and otherwise fills a temporary file, closes
 * it and renames it over the target. Both reads go through kivo_core's read_regular and differ in
 * what they keep of a failure.
 */
#include "kivo_io/file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kivo_core/file.hpp"
#include "kivo_core/special_file.hpp"

namespace kivo_io::file {

using kivo_core::err;

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

namespace {

// The temporary name in the target's folder, so the rename stays on one file system.
std::string temp_name(const std::string& path) {
  // With process id 4711, "out/a.md" becomes "out/.a.md.4711.tmp"; without a slash the name stays
  // relative to the current folder.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.{}.tmp", dir, base, ::getpid());
}

}  // namespace

kivo_core::Result<void, std::string> write_replace(const std::string& path, std::string_view text) {
  // back() needs a non-empty string, so the empty test comes first.
  if (path.empty() || path.back() == '/') return err(os_error(EISDIR));
  // A device or pipe is written into, never replaced by a renamed file.
  if (auto e = kivo_core::write_into_special_file(path, text)) {
    if (*e != 0) return err(os_error(*e));
    return {};
  }
  const std::string tmp = temp_name(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(os_error(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than offered, so done moves on by n and the next call sends the
    // rest.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(os_error(e));
    }
    done += static_cast<size_t>(n);
  }
  // close can report a late write error, so it must succeed before the rename touches the target.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error(e));
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(os_error(e));
  }
  return {};
}

kivo_core::Result<std::string, std::string> read_all(const std::string& path) {
  auto text = kivo_core::file::read_regular(path);
  if (!text.ok()) {
    const int e = text.error();
    // kNotRegular is the reader's own code, not an errno value, so describe words it.
    return err(e == kivo_core::file::kNotRegular ? kivo_core::file::describe(e) : os_error(e));
  }
  return std::move(text).value();
}

std::optional<std::string> read_regular(const std::string& path) {
  auto text = kivo_core::file::read_regular(path);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace kivo_io::file
