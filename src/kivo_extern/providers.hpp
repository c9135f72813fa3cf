// Installation of the property provider (at most once per process), its
// registration with the evaluator, and the provider identity and its hash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_extern/provider.hpp"

namespace kivo_extern::providers {

// The provider's library file name on this platform.
inline constexpr const char* PROVIDER_FILE = "libkivo_velmat_ffi.so";

struct ProviderIdentity {
  std::string path;
  std::string content_hash;
  std::optional<std::string> pack_tag;
  std::optional<uint32_t> abi_version;
};

// The installed provider as the evaluator sees it.
class Dylib final : public kivo_eval::registry::PropertyProvider {
 public:
  explicit Dylib(std::unique_ptr<provider::QueryProvider> q) : q_(std::move(q)) {}
  bool is_property(std::string_view name) const override;
  kivo_eval::registry::CallAnswer call(std::string_view name, std::span<const double> args) const override;

 private:
  std::unique_ptr<provider::QueryProvider> q_;
};

// Installs the provider unless KIVO_PROPS asks otherwise; runs at most once
// per process (the result is kept in INIT).
kivo_core::Result<void, std::string> install();
// Success, or the failure text; see the loader's use in pipeline.
kivo_core::Result<void, std::string> install_for_entry();
// Installs when nobody has; prints one "[props] " line at most once per
// process, and only when KIVO_PROPS is set and not empty.
void ensure_installed_or_warn();
// The provider file from KIVO_PROPS_LIB, else beside the program or in the
// parent of its folder.
kivo_core::Result<std::string, std::string> resolve_provider_library();

std::optional<ProviderIdentity> identity();
uint64_t hash_identity(const std::optional<ProviderIdentity>& id);
uint64_t identity_hash();

namespace detail {
// What a KIVO_PROPS value (absent when unset or not valid UTF-8) asks for:
// true to install, false for "off", or the refusal text. `raw_invalid` marks a
// value that was set but is not valid UTF-8.
kivo_core::Result<bool, std::string> props_mode(const std::optional<std::string>& raw, bool raw_invalid);
// resolve_provider_library over explicit inputs: the KIVO_PROPS_LIB value
// (absent when unset or not valid UTF-8) and the running program's path.
kivo_core::Result<std::string, std::string> resolve_from(const std::optional<std::string>& props_lib,
                                                        const std::optional<std::filesystem::path>& exe);
}  // namespace detail

}  // namespace kivo_extern::providers
