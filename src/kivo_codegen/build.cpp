// The C compiler runs, the cache entry's life (reuse, stale clearing,
// temporary names renamed into place, digest record, marker last) and the
// parallel compile of sharded programs.
#include "kivo_codegen/build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kivo_codegen/process.hpp"
#include "kivo_core/text.hpp"
#include "kivo_extern/providers.hpp"

namespace kivo_codegen::build {

namespace fs = std::filesystem;
using kivo_core::err;

// Turns generated C into a shared library in a cache entry, by running `cc` on one source or on
// several units that are then linked. Both routes start in `prepare_entry`, which hands back a
// sealed entry unchanged or leaves a folder ready for a build. A build writes its library under a
// temporary name, renames it to its final path and then seals it, in that order, because sealing
// hashes the file at the final path. Failures come back as `BuildError` values, which `to_text`
// words for the user. This counter is shared by the threads of the process and keeps their
// temporary names apart.
std::atomic<uint64_t> TEMP_COUNTER{0};

namespace {

constexpr size_t kStderrLimit = 4096;
constexpr size_t kMaxWorkers = 8;

BuildError io(std::string text) { return BuildError(error::Io{std::move(text)}); }
// Takes the number as an argument so that a caller can save `errno` before a cleanup call changes
// it.
BuildError io_errno(int e) { return io(fmt::format("{} (os error {})", std::strerror(e), e)); }
BuildError io_ec(const std::error_code& ec) { return io(fmt::format("{} (os error {})", ec.message(), ec.value())); }

// The time limit is read on each run, so a malformed setting fails before `cc` is started. A run
// that could not be made is told apart by its code: ENOENT becomes CompilerNotFound, other codes
// become an I/O error that keeps the text.
Result<void, BuildError> run_compiler(const std::vector<std::string>& args) {
  KIVO_TRY_ASSIGN(const uint64_t ms, compiler_time_limit());
  auto ran = process::run("cc", args, {}, std::chrono::milliseconds(ms));
  if (ran && ran->timed_out) return err(BuildError(error::CompilerTimedOut{ms}));
  if (!ran) {
    if (ran.error().code == ENOENT) return err(BuildError(error::CompilerNotFound{}));
    return err(io(fmt::format("{} (os error {})", ran.error().text, ran.error().code)));
  }
  if (ran->exit_code == 0) return {};
  return err(BuildError(error::CompilerFailed{ran->exit_code, lossy_prefix(ran->err, kStderrLimit)}));
}

// The rpath entry lets the dynamic loader find the provider in its own folder when the built
// library is loaded. A bare file name has no parent path and gets no rpath.
void add_provider(std::vector<std::string>& args, const std::optional<fs::path>& lib) {
  if (!lib) return;
  args.push_back(lib->string());
  const fs::path parent = lib->parent_path();
  if (!parent.empty()) args.push_back("-Wl,-rpath," + parent.string());
}

std::optional<fs::path> existing_file(const fs::path& p) {
  std::error_code ec;
  if (fs::exists(p, ec) && !fs::is_directory(p, ec) && !ec) return p;
  return std::nullopt;
}

// A name in the entry folder for a file that is renamed into place.
fs::path temp_name(const fs::path& target) {
  fs::path t = target;
  // The process id separates processes and the counter separates calls within one, so `x.so` may
  // become `x.so.tmp.4242.0`. The suffix is added to the full path, so the file stays in the
  // target's folder and the later rename does not cross file systems.
  t += fmt::format(".tmp.{}.{}", static_cast<long>(::getpid()), TEMP_COUNTER.fetch_add(1));
  return t;
}

// The rename replaces an existing target in one step, so a reader opens either the old file or the
// complete new one. On failure the source is removed and no temporary file is left to the caller.
Result<void, BuildError> rename_into_place(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first, since `unlink` may overwrite `errno`.
    const int e = errno;
    ::unlink(from.c_str());
    return err(io_errno(e));
  }
  return {};
}

Result<void, BuildError> write_atomic(const fs::path& p, std::string_view text) {
  auto w = cache::write_file_atomic(p, text);
  if (!w) return err(io(std::move(w).error()));
  return {};
}

// Records the library's SHA-256 beside it, then writes the marker.
Result<void, BuildError> seal_entry(const CachePaths& paths, const CacheKey& key) {
  const int fd = ::open(paths.so_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(io_errno(errno));
  auto digest = sha256_fd(fd);
  ::close(fd);
  // The digest's error already carries its text, so the `close` before this check cannot change
  // what is reported.
  if (!digest) return err(io(std::move(digest).error()));
  // Digest before marker: `prepare_entry` reuses an entry only when both match, so if this write
  // fails the marker for this build is not written.
  KIVO_TRY(write_atomic(paths.digest_path, digest_record(*digest)));
  auto m = paths.write_marker(key);
  if (!m) return err(io(std::move(m).error()));
  return {};
}

// Lays the entry out, reuses it when sealed for this key, else clears what a
// stale build left and makes the entry folder.
Result<std::optional<CachePaths>, BuildError> prepare_entry(const fs::path& cache_dir, const CacheKey& key,
                                                            CachePaths& paths) {
  // `paths` is filled on every successful return, because the caller needs it for the build when
  // the result is empty. A filled result means reuse, an empty one means build.
  paths = cache::cache_layout(cache_dir, key);
  KIVO_TRY(ensure_private_dir(cache_dir.empty() ? fs::path(".") : cache_dir));
  std::error_code ec;
  // An entry folder that already exists must pass the ownership and mode check before its files
  // are read.
  if (fs::exists(paths.dir, ec)) KIVO_TRY(ensure_private_dir(paths.dir));
  if (paths.hit()) {
    // The marker comparison comes first because it reads a small text, while the digest check
    // hashes the whole library.
    if (marker_matches(paths, key) && digest_matches(paths)) return std::optional<CachePaths>(paths);
    // Removal errors are ignored here; a build that follows renames its new library over the old
    // path.
    for (const fs::path* p : {&paths.so_path, &paths.marker_path, &paths.c_path, &paths.digest_path}) {
      fs::remove(*p, ec);
    }
  }
  KIVO_TRY(ensure_private_dir(paths.dir));
  return std::optional<CachePaths>();
}

}  // namespace

// Without the variable the default applies. "1500" gives 1500, while "", "0", "-5" and "10s" are
// errors rather than a silent default. "99999999999" is accepted but lowered to 31622400000, which
// is 366 days.
Result<uint64_t, BuildError> compiler_time_limit() {
  const char* v = std::getenv("KIVO_CC_TIMEOUT_MS");
  if (v == nullptr) return kDefaultCompilerMs;
  // Up to a year: a limit that long is none in practice, and the deadline
  // stays representable.
  constexpr uint64_t kMost = 366ULL * 24 * 3600 * 1000;
  const std::string_view t(v);
  uint64_t n = 0;
  // The largest 64-bit value has 20 digits, so longer text is refused at once. A 20-digit number
  // that is still too large is caught by the overflow checks in the loop.
  bool ok = !t.empty() && t.size() <= 20;
  for (char c : t) ok = ok && c >= '0' && c <= '9' && !__builtin_mul_overflow(n, 10, &n) &&
                        !__builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n);
  if (!ok || n == 0)
    return err(io(fmt::format("KIVO_CC_TIMEOUT_MS must be a whole number of milliseconds above 0, got {}",
                              kivo_core::text::debug_quoted(cache::valid_utf8(v) ? t : std::string_view("(not UTF-8)")))));
  return std::min(n, kMost);
}

std::string to_text(const BuildError& e) {
  struct V {
    std::string operator()(const error::CompilerNotFound&) const {
      return "AOT build: system C compiler (`cc`) not found or not runnable";
    }
    std::string operator()(const error::CompilerFailed& f) const {
      return fmt::format("AOT build: `cc` returned {}\n--- stderr (first 4 KiB) ---\n{}", f.code, f.stderr_text);
    }
    std::string operator()(const error::Io& i) const { return fmt::format("AOT build: I/O error: {}", i.text); }
    std::string operator()(const error::CompilerTimedOut& t) const {
      return fmt::format(
          "AOT build: `cc` did not finish within {} ms and was stopped with its process group; the generated C may be "
          "too large for the compiler — raise the limit with KIVO_CC_TIMEOUT_MS",
          t.ms);
    }
  };
  // `std::visit` needs a call operator for each alternative, so a new kind of error does not
  // compile until `V` can take it.
  return std::visit(V{}, e);
}

// The `error_code` form is used because an exception leaving a destructor would end the program. A
// folder that cannot be removed is left behind silently.
TempDirGuard::~TempDirGuard() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// `limit` counts decoded characters, not bytes, so a multi-byte character is never cut in half. An
// invalid sequence becomes one U+FFFD and counts as one character: with a limit of 2, the bytes
// `a`, 0xFF, `b` give `a` and one replacement.
std::string lossy_prefix(std::string_view bytes, size_t limit) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < bytes.size() && chars < limit; ++chars) {
    const auto cp = kivo_core::text::decode_utf8(bytes, i);
    if (cp.valid) {
      out.append(bytes.substr(i, cp.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += cp.len;
  }
  return out;
}

// Creates `dir` if it is missing, then requires a real directory owned by the effective user that
// neither group nor others can write. Mode 0755 passes, 0775 is refused.
Result<void, BuildError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link in place of the folder fails the directory
  // test below, even when it points to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(io_errno(errno));
    const fs::path parent = dir.parent_path();
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) return err(io_ec(ec));
    }
    // EEXIST is accepted because another process may create the folder between the two calls. The
    // second `lstat` then examines whatever is there, so both cases meet the same test.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(io_errno(errno));
    if (::lstat(dir.c_str(), &st) != 0) return err(io_errno(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err(io(fmt::format("cache folder `{}` is not private to this user (owner or mode)", dir.string())));
  }
  return {};
}

// Reads from the descriptor's current position to the end, so the caller passes a freshly opened
// file. The descriptor stays the caller's to close. The result is 64 lowercase hex digits.
Result<std::string, std::string> sha256_fd(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // Freeing a null context is allowed, so this one call covers both a failed allocation and a
    // failed init.
    EVP_MD_CTX_free(ctx);
    return err(std::string("SHA-256 is not available"));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      EVP_MD_CTX_free(ctx);
      return err(fmt::format("{} (os error {})", std::strerror(e), e));
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// The writer in `seal_entry` and the comparison in `digest_matches` both use this form, so a
// change here makes existing entries fail the check and be rebuilt.
std::string digest_record(std::string_view sha256_hex) { return std::string(sha256_hex) + "\n"; }

bool marker_matches(const CachePaths& paths, const CacheKey& key) {
  const auto text = cache::read_whole(paths.marker_path);
  return text && *text == cache::marker_text(key);
}

// Hashes the library again and compares it with the record. A missing record or an unreadable
// library counts as no match, which leads to a rebuild instead of an error.
bool digest_matches(const CachePaths& paths) {
  const auto record = cache::read_whole(paths.digest_path);
  if (!record) return false;
  const int fd = ::open(paths.so_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto digest = sha256_fd(fd);
  ::close(fd);
  return digest && *record == digest_record(*digest);
}

// The provider named by `identity` wins if its file exists; otherwise the resolved path is tried.
// With no result the build goes on without the link define and without a provider on the command
// line.
std::optional<fs::path> resolve_linkable_props_lib() {
  if (const auto id = kivo_extern::providers::identity()) {
    if (auto p = existing_file(id->path)) return p;
  }
  const auto resolved = kivo_extern::providers::resolve_provider_library();
  if (resolved) return existing_file(*resolved);
  return std::nullopt;
}

std::vector<std::string> cc_single_args(const fs::path& c_path, const fs::path& so_path,
                                        const std::optional<fs::path>& provider_lib) {
  std::vector<std::string> a{"-O2", kExactFlags[0], kExactFlags[1], "-fPIC", "-shared", "-x", "c"};
  if (provider_lib) a.emplace_back("-DKIVO_AOT_LINK_PROPS");
  // `-x c` applies to the inputs after it, so `-x none` must come before the provider library is
  // added; otherwise `cc` would read that library as C source.
  a.insert(a.end(), {"-o", so_path.string(), c_path.string(), "-x", "none"});
  add_provider(a, provider_lib);
  a.emplace_back("-lm");
  return a;
}

std::vector<std::string> cc_object_args(const fs::path& source, const fs::path& object, const fs::path& include_dir,
                                        bool link_provider) {
  std::vector<std::string> a{"-O2", kExactFlags[0], kExactFlags[1], "-fPIC", "-c", "-I", include_dir.string()};
  if (link_provider) a.emplace_back("-DKIVO_AOT_LINK_PROPS");
  a.insert(a.end(), {"-x", "c", "-o", object.string(), source.string()});
  return a;
}

std::vector<std::string> cc_link_args(const std::vector<fs::path>& objects, const fs::path& output,
                                      const std::optional<fs::path>& provider_lib) {
  std::vector<std::string> a{"-shared", "-o", output.string()};
  for (const auto& o : objects) a.push_back(o.string());
  add_provider(a, provider_lib);
  // The math library goes last because a linker may resolve from a library only the symbols that
  // earlier inputs have asked for.
  a.emplace_back("-lm");
  return a;
}

Result<void, BuildError> run_cc(const fs::path& c_path, const fs::path& so_path,
                                const std::optional<fs::path>& provider_lib) {
  return run_compiler(cc_single_args(c_path, so_path, provider_lib));
}

Result<void, BuildError> run_cc_compile_obj(const fs::path& source, const fs::path& object,
                                            const fs::path& include_dir, bool link_provider) {
  return run_compiler(cc_object_args(source, object, include_dir, link_provider));
}

Result<void, BuildError> run_cc_link_shared(const std::vector<fs::path>& objects, const fs::path& output,
                                            const std::optional<fs::path>& provider_lib) {
  return run_compiler(cc_link_args(objects, output, provider_lib));
}

// Surrounding white space and one leading plus sign are allowed: " +4 " gives 4. "+", "++4", "4x",
// "0" and a number that overflows give nothing, so a returned count is at least 1.
std::optional<size_t> parse_jobs(std::string_view v) {
  const auto first = v.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return std::nullopt;
  v = v.substr(first, v.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(n, size_t{10}, &n) || __builtin_add_overflow(n, size_t(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  if (n == 0) return std::nullopt;
  return n;
}

// An unusable setting is passed over without an error. `hardware_concurrency` may return 0 when
// the count is unknown, and 4 stands in for it.
size_t parallel_job_count() {
  if (const char* v = std::getenv("CMAKE_BUILD_PARALLEL_LEVEL")) {
    if (cache::valid_utf8(v))
      if (auto n = parse_jobs(v)) return *n;
  }
  const unsigned cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 4 : cpus;
}

// Sixteen jobs give 5 workers for 5 units and 8 workers for 40. No units still gives one worker,
// which finds nothing to do and ends.
size_t worker_count(size_t jobs, size_t units) {
  return std::min({jobs, units == 0 ? size_t{1} : units, kMaxWorkers});
}

Result<CachePaths, BuildError> compile_to_so(std::string_view c_text, const CacheKey& key) {
  return compile_to_so_at(cache::default_cache_dir(), c_text, key);
}

Result<CachePaths, BuildError> compile_to_so_at(const fs::path& cache_dir, std::string_view c_text,
                                                const CacheKey& key) {
  CachePaths paths;
  KIVO_TRY_ASSIGN(auto reused, prepare_entry(cache_dir, key, paths));
  if (reused) return *reused;
  KIVO_TRY(write_atomic(paths.c_path, c_text));
  std::optional<fs::path> provider;
  if (c_text.find("KIVO_AOT_USES_PROPS") != std::string_view::npos) provider = resolve_linkable_props_lib();
  // `cc` writes to this name, so a failed or stopped compile leaves no partial library at the
  // final path. The C text written above stays in the entry.
  const fs::path tmp_so = temp_name(paths.so_path);
  auto built = run_cc(paths.c_path, tmp_so, provider);
  if (!built) {
    std::error_code ec;
    fs::remove(tmp_so, ec);
    return err(std::move(built).error());
  }
  KIVO_TRY(rename_into_place(tmp_so, paths.so_path));
  KIVO_TRY(seal_entry(paths, key));
  return paths;
}

namespace {

// Compiles every job on a few worker threads; the first failure stops new
// compiles and is the result.
Result<void, BuildError> compile_parallel(const std::vector<std::pair<fs::path, fs::path>>& jobs,
                                          const fs::path& include_dir, bool link_provider) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex slot_mutex;
  std::optional<BuildError> first_error;
  const size_t workers = worker_count(parallel_job_count(), jobs.size());
  auto work = [&] {
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      // Each index is handed out once, so no two workers compile the same unit or write the same
      // object file.
      const size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      auto r = run_cc_compile_obj(jobs[i].first, jobs[i].second, include_dir, link_provider);
      if (r) continue;
      // Compiles already running on other workers are not interrupted; those workers see the flag
      // before they take another job. Relaxed order is enough because the error itself is guarded
      // by the mutex.
      stop.store(true, std::memory_order_relaxed);
      const std::lock_guard lock(slot_mutex);
      if (!first_error) first_error = std::move(r).error();
      return;
    }
  };
  std::vector<std::thread> threads;
  // Reserved before the `try`, so growing the vector cannot fail once threads are running and
  // still have to be joined.
  threads.reserve(workers);
  try {
    for (size_t w = 0; w < workers; ++w) threads.emplace_back(work);
  } catch (const std::system_error& e) {
    // Fewer workers than asked: the ones started finish the jobs; with none
    // started the calling thread does the work.
    if (threads.empty()) work();
  }
  // After the joins no worker is left, so `first_error` can be read without the lock.
  for (auto& t : threads) t.join();
  if (first_error) return err(std::move(*first_error));
  return {};
}

}  // namespace

Result<CachePaths, BuildError> compile_program_to_so_at(const fs::path& cache_dir,
                                                        const c_emit::EmittedProgram& program, const CacheKey& key) {
  if (const auto* single = std::get_if<c_emit::Single>(&program)) return compile_to_so_at(cache_dir, single->text, key);
  const auto& sharded = std::get<c_emit::Sharded>(program);
  CachePaths paths;
  KIVO_TRY_ASSIGN(auto reused, prepare_entry(cache_dir, key, paths));
  if (reused) return *reused;
  std::optional<fs::path> provider;
  if (sharded.uses_props) provider = resolve_linkable_props_lib();
  // The work folder is placed beside the final library, so the rename at the end stays within one
  // file system.
  const fs::path parent = paths.so_path.has_parent_path() ? paths.so_path.parent_path() : fs::path(".");
  const uint64_t nanos = [] {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return d.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }();
  const fs::path tmp = parent / fmt::format(".kivo_aot_build.{:x}.{:x}.{:x}", static_cast<unsigned long>(::getpid()),
                                            nanos, TEMP_COUNTER.fetch_add(1));
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return err(io_ec(ec));
  // From here on each return, early or not, removes the work folder with its sources and objects.
  const TempDirGuard guard(tmp);
  // The header must be in place before the units are compiled, since this folder is their include
  // path.
  KIVO_TRY(write_atomic(tmp / sharded.header_name, sharded.header));
  std::vector<std::pair<fs::path, fs::path>> jobs;
  std::vector<fs::path> objects;
  for (size_t i = 0; i < sharded.units.size(); ++i) {
    const fs::path src = tmp / sharded.units[i].first;
    KIVO_TRY(write_atomic(src, sharded.units[i].second));
    jobs.emplace_back(src, tmp / fmt::format("unit_{}.o", i));
    // Objects are listed in unit order, so the link command does not depend on which compile
    // finishes first.
    objects.push_back(jobs.back().second);
  }
  // The define follows the library actually found, not `uses_props` alone, so units are compiled
  // for linking the provider only when the link step below receives it.
  KIVO_TRY(compile_parallel(jobs, tmp, provider.has_value()));
  const fs::path linked = tmp / "libkivo_aot.tmp.so";
  KIVO_TRY(run_cc_link_shared(objects, linked, provider));
  // Moves the library out of the work folder before the guard deletes that folder.
  KIVO_TRY(rename_into_place(linked, paths.so_path));
  KIVO_TRY(seal_entry(paths, key));
  return paths;
}

}  // namespace kivo_codegen::build
