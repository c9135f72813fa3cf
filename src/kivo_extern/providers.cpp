// Property-provider installation: mode switch, file search, the once-per-
// process install and warning, the identity and its hash.
#include "kivo_extern/providers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_core/text.hpp"

namespace kivo_extern::providers {

namespace fs = std::filesystem;
using kivo_core::err;
using Unit = kivo_core::Result<void, std::string>;

namespace {

// Decides whether a property provider is wanted, finds its library, opens it and registers it with
// the evaluator, at most once per process. The install functions lead to INIT, which keeps the
// result of a single run_install, so later calls see the same success or failure even if the
// environment has changed. run_install asks for the mode, resolves the path, opens the library,
// publishes the identity and registers the provider last. identity and identity_hash read what was
// published and never start an install.
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = kivo_core::text::decode_utf8(s, i);
    if (!cp.valid) return false;
    i += cp.len;
  }
  return true;
}

// An environment variable as text: absent when unset; `invalid` set when it
// is set but not valid UTF-8 (it then reads as absent).
std::optional<std::string> env_text(const char* name, bool* invalid = nullptr) {
  if (invalid) *invalid = false;
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  if (!valid_utf8(v)) {
    if (invalid) *invalid = true;
    return std::nullopt;
  }
  return std::string(v);
}

// KIVO_PROPS set, valid and not empty: the user chose a mode explicitly.
bool props_explicit() {
  // Refused values such as inproc count as explicit too, so a mistyped mode is reported to the
  // user instead of being passed over.
  auto v = env_text("KIVO_PROPS");
  return v && !v->empty();
}

bool is_regular(const fs::path& p) {
  // stat follows symbolic links, so a link to a regular file is accepted; a failing stat counts as
  // not found.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  // The error_code overload keeps a failed read from throwing; the search then has no program
  // folder to look in.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::once_flag IDENTITY_ONCE;
std::optional<ProviderIdentity>& IDENTITY() {
  static std::optional<ProviderIdentity> id;
  return id;
}

// Guards IDENTITY: it is written once before this flag is set and not changed afterwards, so
// readers that see true need no lock.
std::atomic<bool> IDENTITY_SET{false};

Unit run_install() {
  bool invalid = false;
  const auto raw = env_text("KIVO_PROPS", &invalid);
  auto mode = detail::props_mode(raw, invalid);
  if (!mode) return err(std::move(mode).error());
  // Off is a success that registers nothing and leaves the identity absent.
  if (!*mode) return {};
  auto path = resolve_provider_library();
  if (!path) return err(std::move(path).error());
  auto q = provider::QueryProvider::open(*path);
  if (!q) return err(render(q.error()));
  std::unique_ptr<provider::QueryProvider> qp = std::move(q).value();
  // Has to be taken before qp is moved into the Dylib below.
  ProviderIdentity id{*path, qp->content_hash(), qp->pack_tag(), qp->abi_version()};
  std::call_once(IDENTITY_ONCE, [&] {
    IDENTITY() = std::move(id);
    // Release pairs with the acquire load in identity, so a reader that sees true also sees the
    // finished identity.
    IDENTITY_SET.store(true, std::memory_order_release);
  });
  // Lives for the rest of the process: the evaluator keeps a reference.
  static Dylib* installed = new Dylib(std::move(qp));
  kivo_eval::registry::set_property_provider(*installed);
  return {};
}

const Unit& INIT() {
  // Initialising a local static is thread-safe: concurrent first callers wait for the one running
  // install. Nothing called from run_install may come back here, as re-entering the initialisation
  // is undefined.
  static const Unit result = run_install();
  return result;
}

}  // namespace

bool Dylib::is_property(std::string_view name) const { return q_->is_property(name); }

kivo_eval::registry::CallAnswer Dylib::call(std::string_view name, std::span<const double> args) const {
  return q_->query(name, args);
}

namespace detail {

kivo_core::Result<bool, std::string> props_mode(const std::optional<std::string>& raw, bool raw_invalid) {
  // Tested first because an invalid value arrives with raw absent, which the next line would take
  // as the default and install.
  if (raw_invalid) return err(std::string("KIVO_PROPS 不是合法 UTF-8"));
  if (!raw || raw->empty() || *raw == "extern") return true;
  if (*raw == "off") return false;
  if (*raw == "inproc")
    return err(std::string(
        "`KIVO_PROPS=inproc` 已移除（S4-B）：引擎不再链接 kivo-velmat；测试请装夹具 provider，出货请用 "
        "extern，不装 provider 请用 off"));
  return err(fmt::format("KIVO_PROPS 只接受 `extern|off`（`inproc` 已移除），实际 {}",
                         kivo_core::text::debug_quoted(*raw)));
}

kivo_core::Result<std::string, std::string> resolve_from(const std::optional<std::string>& props_lib,
                                                        const std::optional<fs::path>& exe) {
  // An explicit setting is final: when it names neither the file nor a folder holding it, the
  // result is an error and the program's folders are not tried.
  if (props_lib) {
    const fs::path v(*props_lib);
    if (is_regular(v)) return *props_lib;
    if (is_dir(v) && is_regular(v / PROVIDER_FILE)) return (v / PROVIDER_FILE).string();
    return err(fmt::format("KIVO_PROPS_LIB 指向的 provider 不存在（文件或目录内无 {}）: {}", PROVIDER_FILE,
                           *props_lib));
  }
  std::vector<std::string> searched;
  if (exe) {
    const fs::path dir = exe->parent_path();
    // For /a/bin/kivo this tries /a/bin, then /a. A bare file name has an empty parent, which is
    // skipped.
    for (const fs::path& d : {dir, dir.parent_path()}) {
      if (d.empty() || !is_dir(d)) continue;
      // Recorded before the file test, so the error lists the existing folders that were looked
      // in.
      searched.push_back(d.string());
      if (is_regular(d / PROVIDER_FILE)) return (d / PROVIDER_FILE).string();
    }
  }
  return err(fmt::format(
      "找不到物性 provider `{}`（查过 {}）。修法：`cmake --build <build> --target kivo_velmat_ffi` "
      "后把库放到 kivo 同目录，或设 KIVO_PROPS_LIB=<path>；不装 provider 就设 KIVO_PROPS=off（物性调用会响亮失败，不会静默回退）",
      PROVIDER_FILE, fmt::join(searched, ", ")));
}

}  // namespace detail

kivo_core::Result<std::string, std::string> resolve_provider_library() {
  return detail::resolve_from(env_text("KIVO_PROPS_LIB"), current_exe());
}

Unit install() { return INIT(); }

Unit install_for_entry() {
  if (props_explicit()) {
    // A provider registered by someone else is kept, and no install is run.
    if (kivo_eval::registry::has_property_provider()) return {};
    return INIT();
  }
  // Without an explicit mode a failed install does not stop the entry: success is returned.
  ensure_installed_or_warn();
  return {};
}

void ensure_installed_or_warn() {
  if (kivo_eval::registry::has_property_provider()) return;
  const Unit& r = INIT();
  // Success includes the off mode, so nothing is printed although no provider is registered.
  if (r) return;
  if (!props_explicit()) return;
  static std::once_flag WARNED;
  std::call_once(WARNED, [&] { kivo_core::sink::linef("[props] {}", r.error()); });
}

std::optional<ProviderIdentity> identity() {
  if (!IDENTITY_SET.load(std::memory_order_acquire)) return std::nullopt;
  return IDENTITY();
}

uint64_t hash_identity(const std::optional<ProviderIdentity>& id) {
  // No provider has a fixed value of its own, apart from the mixing below.
  if (!id) return 0x229e9d2bedae31feULL;
  constexpr uint64_t prime = 0x100000001b3ULL;
  uint64_t h = 0xada04b2bf524a99cULL;
  // The FNV-1a step: xor the byte in, then multiply, so the order of the fields matters.
  auto mix = [&](uint8_t b) { h = (h ^ b) * prime; };
  auto mix_text = [&](std::string_view s) {
    for (char c : s) mix(static_cast<uint8_t>(c));
  };
  // The path's text form: invalid UTF-8 bytes become U+FFFD.
  std::string path_text;
  for (size_t i = 0; i < id->path.size();) {
    const auto cp = kivo_core::text::decode_utf8(id->path, i);
    if (cp.valid) {
      path_text.append(id->path, i, cp.len);
      i += cp.len;
    } else {
      path_text += "\xEF\xBF\xBD";
      // Moves one byte only, so decoding resumes at the very next byte and two bad bytes give two
      // marks.
      i += 1;
    }
  }
  mix_text(path_text);
  // The separator keeps neighbouring fields apart: "ab" then "c" must not hash like "a" then "bc".
  mix(0x1f);
  mix_text(id->content_hash);
  mix(0x1f);
  const uint32_t v = id->abi_version.value_or(0);
  // Low byte first whatever the host's byte order: version 1 mixes 1, 0, 0, 0. An absent version
  // hashes like 0.
  for (int k = 0; k < 4; ++k) mix(static_cast<uint8_t>(v >> (8 * k)));
  mix(0x1f);
  // An absent tag hashes like the tag "embedded"; an empty tag adds no bytes and so differs from
  // it.
  mix_text(id->pack_tag ? std::string_view(*id->pack_tag) : std::string_view("embedded"));
  return h;
}

// Gives the no-provider value until an install has succeeded, so a caller that wants the provider
// counted must install first.
uint64_t identity_hash() { return hash_identity(identity()); }

}  // namespace kivo_extern::providers
