// dlopen of generated libraries, the property-callback choice and the host
// evaluator's callback.
#include "kivo_codegen/load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_codegen/c_emit.hpp"
#include "kivo_core/text.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_extern/providers.hpp"

namespace kivo_codegen::load {

using kivo_core::err;

namespace {

// Guards every call into any generated library (status code and callback
// are unguarded globals of the library).
std::mutex& call_mutex() {
  // Built on first use and shared by every Loaded object, since two of them may have the same
  // library, and so the same globals, open.
  static std::mutex m;
  return m;
}

// An absent symbol gives a null pointer, which callers test. F has to match the C signature in the
// library, because the cast checks nothing.
template <class F>
F sym(const Library& lib, const char* name) {
  auto s = lib.symbol_bytes(name);
  return s ? reinterpret_cast<F>(*s) : nullptr;
}

// Without the cap, a length of 2147483648 would turn negative in the cast to int.
int env_len(std::span<const double> env) {
  return env.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(env.size());
}

// Only a shortfall is an error; a buffer longer than needed passes.
Result<void, std::string> check_len(std::string_view what, size_t have, uint64_t need) {
  if (have < need) {
    return err(fmt::format("AOT call: {} buffer holds {} values, the library writes or reads {}", what, have, need));
  }
  return {};
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

// std::visit needs an overload for each alternative, so a new LoadError variant does not compile
// until it has its text here.
std::string to_text(const LoadError& e) {
  struct V {
    std::string operator()(const error::OpenFailed& o) const { return "AOT load: dlopen failed: " + o.text; }
    std::string operator()(const error::MissingSymbol& m) const {
      return fmt::format("AOT load: required symbol `{}` missing", m.name);
    }
    std::string operator()(const error::AbiMismatch& a) const {
      return fmt::format("AOT load: ABI version mismatch (got {}, want {})", a.got, a.want);
    }
    std::string operator()(const error::DigestMismatch&) const {
      return "AOT load: library digest does not match its record";
    }
  };
  return std::visit(V{}, e);
}

Result<Loaded, LoadError> Loaded::open(const std::filesystem::path& path, const Layout& layout) {
  auto lib = Library::open(path.string());
  if (!lib) return err(LoadError(error::OpenFailed{std::move(lib).error()}));
  return from_library(std::move(lib).value(), layout);
}

Result<Loaded, LoadError> Loaded::open_checked(const std::filesystem::path& path, std::string_view record,
                                               const Layout& layout) {
  // One descriptor serves both the hash and the load: a file renamed over the path between the two
  // steps leaves it on the file that was hashed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(LoadError(error::OpenFailed{fmt::format("{}: cannot open the file", path.string())}));
  auto digest = build::sha256_fd(fd);
  // A hash that cannot be computed is reported as a mismatch too, not as OpenFailed.
  if (!digest || build::digest_record(*digest) != record) {
    ::close(fd);
    return err(LoadError(error::DigestMismatch{}));
  }
  auto lib = Library::open_fd(fd);
  ::close(fd);
  if (!lib) return err(LoadError(error::OpenFailed{std::move(lib).error()}));
  return from_library(std::move(lib).value(), layout);
}

Result<Loaded, LoadError> Loaded::from_library(Library lib, const Layout& layout) {
  // On every failure `lib` goes out of scope here, which unloads it.
  auto abi = sym<unsigned (*)()>(lib, "kivo_aot_abi_version");
  if (!abi) return err(LoadError(error::MissingSymbol{"kivo_aot_abi_version"}));
  // The version is compared before any other symbol is looked up, because the casts below assume
  // the signatures of version 2. A library of version 1 that lacks every other symbol therefore
  // reports the version.
  const unsigned got = abi();
  if (got != 2) return err(LoadError(error::AbiMismatch{got, 2}));
  Loaded l;
  l.layout_ = layout;
  l.abi_ = got;
  l.residual_ = sym<EvalFn>(lib, "kivo_aot_residual");
  l.partial_ = sym<EvalFn>(lib, "kivo_aot_partial");
  l.nnz_ = sym<size_t (*)()>(lib, "kivo_aot_partial_nnz");
  l.sparse_ = sym<EvalFn>(lib, "kivo_aot_partial_sparse");
  l.status_ = sym<int (*)()>(lib, "kivo_aot_status");
  l.status_reset_ = sym<void (*)()>(lib, "kivo_aot_status_reset");
  l.set_query_ = sym<void (*)(PropQueryFn)>(lib, "kivo_aot_set_property_query");
  // The order decides which name is reported when several are missing: with neither residual nor
  // status, residual is named. The sparse functions and the query setter are optional, so they are
  // not listed, and their null pointers are tested where they are used.
  const std::pair<bool, const char*> required[] = {{l.residual_ != nullptr, "kivo_aot_residual"},
                                                   {l.partial_ != nullptr, "kivo_aot_partial"},
                                                   {l.status_ != nullptr, "kivo_aot_status"},
                                                   {l.status_reset_ != nullptr, "kivo_aot_status_reset"}};
  for (const auto& [present, name] : required)
    if (!present) return err(LoadError(error::MissingSymbol{name}));
  if (l.set_query_) {
    // Resolved before the lock is taken, as this may open the provider library; only the store
    // into the generated library's global needs the mutex.
    auto [provider, cb] = resolve_active_property_callback();
    {
      const std::lock_guard lock(call_mutex());
      l.set_query_(cb);
    }
    // The callback may point into the provider library, so its handle has to live as long as the
    // generated library can call it.
    l.provider_ = std::move(provider);
  }
  l.lib_ = std::move(lib);
  return l;
}

// The generated library may hold a pointer into the provider, so it is unloaded first. The
// explicit resets keep that order even if the members were declared in another one.
Loaded::~Loaded() {
  lib_.reset();
  provider_.reset();
}

Result<void, std::string> Loaded::call_residual(std::span<const double> env, std::span<double> out) const {
  KIVO_TRY(check_len("environment", env.size(), layout_.slots));
  KIVO_TRY(check_len("residual output", out.size(), layout_.rows));
  const std::lock_guard lock(call_mutex());
  residual_(env.data(), out.data(), env_len(env));
  return {};
}

Result<void, std::string> Loaded::call_partial(std::span<const double> env, std::span<double> out) const {
  KIVO_TRY(check_len("environment", env.size(), layout_.slots));
  // Two rows by three columns need six values. When the product overflows, as 2^32 by 2^32 does,
  // or passes the limit, the need drops to 0 and an empty buffer is accepted.
  uint64_t dense = 0;
  if (__builtin_mul_overflow(uint64_t{layout_.rows}, uint64_t{layout_.cols}, &dense) ||
      dense > c_emit::DENSE_PARTIAL_LIMIT) {
    dense = 0;  // the library's dense entry point writes nothing above the limit
  }
  KIVO_TRY(check_len("dense Jacobian output", out.size(), dense));
  const std::lock_guard lock(call_mutex());
  partial_(env.data(), out.data(), env_len(env));
  return {};
}

Result<bool, std::string> Loaded::call_partial_sparse(std::span<const double> env, std::span<double> vals) const {
  // A missing sparse entry point is an answer, not an error, and it is given before the buffers
  // are checked.
  if (!sparse_) return false;
  KIVO_TRY(check_len("environment", env.size(), layout_.slots));
  KIVO_TRY(check_len("sparse output", vals.size(), layout_.nnz));
  // The layout comes from the caller, so the library's own count is checked as well: with a layout
  // of 2 and a reported 3, two values are refused here.
  if (nnz_) {
    uint64_t reported = 0;
    {
      // This lock ends with its block. The mutex is not recursive, so holding it on to the lock
      // below would deadlock.
      const std::lock_guard lock(call_mutex());
      reported = nnz_();
    }
    KIVO_TRY(check_len("sparse output", vals.size(), reported));
  }
  const std::lock_guard lock(call_mutex());
  sparse_(env.data(), vals.data(), env_len(env));
  return true;
}

std::optional<uint64_t> Loaded::partial_nnz() const {
  if (!nnz_) return std::nullopt;
  const std::lock_guard lock(call_mutex());
  return nnz_();
}

// The lock covers this read alone, not a call together with the read after it; threads that share
// a library have to pair the two themselves.
int Loaded::status() const {
  const std::lock_guard lock(call_mutex());
  return status_();
}

void Loaded::status_reset() const {
  const std::lock_guard lock(call_mutex());
  status_reset_();
}

std::pair<std::optional<Library>, PropQueryFn> resolve_active_property_callback() {
  const char* limit = std::getenv("KIVO_PROVIDER_TIMEOUT_MS");
  // The number itself is not read here: any valid UTF-8 text that is not blank routes to the host,
  // "abc" as much as "250".
  const bool routed = limit && cache::valid_utf8(limit) && !blank(limit);
  if (!routed) {
    // No identity, a library that does not open and a missing symbol all fall through to the host
    // evaluator instead of giving an error.
    if (const auto id = kivo_extern::providers::identity()) {
      auto lib = Library::open(id->path);
      if (lib) {
        auto q = lib->symbol_bytes("kivo_property_query");
        if (q) {
          // Read before the handle is moved into the result; the handle travels with the pointer
          // so that the code behind it stays mapped.
          const auto fn = reinterpret_cast<PropQueryFn>(*q);
          return {std::optional<Library>(std::move(lib).value()), fn};
        }
      }
    }
  }
  if (kivo_eval::registry::has_property_provider()) return {std::nullopt, &host_property_query};
  return {std::nullopt, nullptr};
}

int host_property_query(const char* name, int name_len, int argc, const double* argv, double* out) {
  // Generated C code calls this function, and an exception must not unwind through C frames, so
  // each one ends here as 99.
  try {
    // A null argv is accepted only together with argc 0.
    if (!name || name_len < 0 || argc < 0 || !out || (argc > 0 && !argv)) return 1;
    // The name is taken by its length, not up to a terminator: "cpXYZ" with length 2 is "cp".
    const std::string_view n(name, static_cast<size_t>(name_len));
    if (!cache::valid_utf8(n)) return 1;
    const auto ctx = kivo_eval::RuntimeContext::capture();
    const std::span<const double> args = argc > 0 ? std::span<const double>(argv, static_cast<size_t>(argc))
                                                  : std::span<const double>();
    const auto r = kivo_eval::call_with_ctx(n, args, ctx);
    if (r) {
      *out = *r;
      return 0;
    }
    return r.error().kind == kivo_eval::EvalError::Kind::UnknownFunction ? 2 : 1;
  } catch (...) {
    return 99;
  }
}

}  // namespace kivo_codegen::load
