// Cache keys: SipHash-1-3 under the zero key over little-endian fields;
// texts are their bytes followed by 0xFF.
#include "kivo_codegen/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/process.hpp"
#include "kivo_core/siphash.hpp"
#include "kivo_core/text.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/specialize.hpp"

namespace kivo_codegen::cache {

namespace {

using kivo_core::siphash::SipHash13;

// The 0xFF byte cannot occur in UTF-8, so it marks where a text ends: "ab","c" and "a","bc" feed
// different bytes although their letters agree.
void feed_text(SipHash13& h, std::string_view s) {
  h.write(s);
  h.write_u8(0xFF);
}

void feed_u64(SipHash13& h, uint64_t v) {
  // Shifting the low byte out first makes the hash independent of the machine's byte order: 0x0102
  // is fed as 02 01 and then six zero bytes.
  for (int i = 0; i < 8; ++i) h.write_u8(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t text_hash(std::string_view s) {
  SipHash13 h;
  feed_text(h, s);
  return h.finish();
}

// Shared by all threads, so two writers of the same path in one process get different temporary
// names.
std::atomic<uint64_t> g_temp_files{0};

}  // namespace

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = kivo_core::text::decode_utf8(s, i);
    if (!cp.valid) return false;
    i += cp.len;
  }
  return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file gives an empty string, not none: inserting nothing sets the fail bit of `text`,
  // which is not tested here.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

CacheKey CacheKey::from_flat(const kivo_flat::flat::types::Flat& flat) {
  CacheKey k;
  k.ir = kivo_flat::flat::specialize::flat_snapshot_hash(flat);
  k.emit = EMIT_VERSION;
  k.builtins = builtin_list_hash();
  k.compiler = compute_compiler_id();
  k.provider = kivo_extern::providers::identity_hash();
  return k;
}

std::string CacheKey::hex() const {
  SipHash13 h;
  feed_u64(h, ir);
  // `emit` has 32 bits and is fed as four bytes. Field order and widths are part of the key, so
  // changing either moves every model to a new folder.
  for (int i = 0; i < 4; ++i) h.write_u8(static_cast<uint8_t>(emit >> (8 * i)));
  feed_u64(h, builtins);
  feed_u64(h, compiler);
  feed_u64(h, provider);
  return fmt::format("{:016x}", h.finish());
}

std::string marker_text(const CacheKey& key) {
  return fmt::format("ir={:016x}\nemit={}\nbuiltins={:016x}\ncompiler={:016x}\nprovider={:016x}\n", key.ir, key.emit,
                     key.builtins, key.compiler, key.provider);
}

// Order counts as well as content: reordering the table changes the hash, and with it every cache
// key.
uint64_t builtin_list_hash() {
  SipHash13 h;
  for (const auto& b : c_emit::AOT_BUILTINS) {
    feed_text(h, b.name);
    feed_text(h, b.c_name);
    feed_u64(h, b.arity);
  }
  feed_text(h, "KIVO_AOT_BUILTINS_v1");
  return h.finish();
}

std::string compiler_identity_text(std::string_view bytes) {
  // Invalid UTF-8 turns into U+FFFD; only the first non-blank line counts.
  std::string text;
  // Invalid input also advances by `cp.len`, so the loop relies on the decoder reporting at least
  // one byte there.
  for (size_t i = 0; i < bytes.size();) {
    const auto cp = kivo_core::text::decode_utf8(bytes, i);
    if (cp.valid) {
      text.append(bytes.substr(i, cp.len));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += cp.len;
  }
  size_t start = 0;
  // With `<=` an empty text is still looked at once, as one blank line. `start` then becomes size
  // + 1, which ends the loop. For example, "\r\n  cc 1.2 \n" skips the first line and returns "cc
  // 1.2".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos) {
      const auto last = line.find_last_not_of(" \t\r\n\v\f");
      return std::string(line.substr(first, last - first + 1));
    }
    start = end + 1;
  }
  return "unknown cc";
}

uint64_t compute_compiler_id() {
  // The static initializer runs once even when threads race, so a compiler replaced while the
  // process runs keeps its old id.
  static const uint64_t id = [] {
    // LANG=C asks for untranslated output, since a localized first line would give another id for
    // the same compiler.
    auto ran = process::run("cc", {"-v"}, {{"LANG", "C"}});
    return text_hash(ran ? compiler_identity_text(ran->err) : std::string("no cc"));
  }();
  return id;
}

std::filesystem::path default_cache_dir() {
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  if (const char* v = std::getenv("KIVO_AOT_CACHE"); v && valid_utf8(v)) return std::filesystem::path(v);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The user id gives each user a separate folder under a shared temporary directory.
  return tmp / fmt::format("kivo-aot-cache-v{}-{}", EMIT_VERSION, static_cast<unsigned long>(::geteuid()));
}

// Only composes paths; nothing is created on disk.
CachePaths cache_layout(const std::filesystem::path& cache_dir, const CacheKey& key) {
  CachePaths p;
  p.dir = cache_dir / key.hex();
  p.c_path = p.dir / "libkivo_aot.c";
  p.so_path = p.dir / "libkivo_aot.so";
  p.marker_path = p.dir / "key.txt";
  p.digest_path = p.dir / "libkivo_aot.so.sha256";
  return p;
}

// The folder of `path` must already exist. On a failed write, close or rename the temporary file
// is removed and an existing `path` keeps its old content.
kivo_core::Result<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                       unsigned mode) {
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), g_temp_files.fetch_add(1));
  // O_EXCL makes a leftover file of the same name an error instead of writing into it; O_CLOEXEC
  // keeps the descriptor out of programs this process starts.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return kivo_core::err(fmt::format("{} (os error {})", std::strerror(errno), errno));
  size_t done = 0;
  // One write may take only part of the text, so `done` tracks the rest; an interrupted call is
  // simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return kivo_core::err(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    done += static_cast<size_t>(n);
  }
  // The rename is reached only after a successful close, so an error reported late by close never
  // publishes the file.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return kivo_core::err(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  return {};
}

kivo_core::Result<void, std::string> CachePaths::write_marker(const CacheKey& key) const {
  return write_file_atomic(marker_path, marker_text(key));
}

// Tests presence only: the marker's text is not compared with a key, whose hash already names the
// folder. A file system error counts as a miss.
bool CachePaths::hit() const {
  std::error_code ec;
  const bool so = std::filesystem::is_regular_file(so_path, ec);
  if (ec) return false;
  const bool marker = std::filesystem::is_regular_file(marker_path, ec);
  if (ec) return false;
  return so && marker;
}

}  // namespace kivo_codegen::cache
