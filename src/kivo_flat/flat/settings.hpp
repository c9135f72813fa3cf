// Settings: the <set> overrides of parameter values, collected from the
// system and its instances before flattening (with unit conversion) and
// checked afterwards against what their owners declare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::flat::settings {

using types::Flat;
using types::FlatError;
using Status = kivo_core::Result<void, FlatError>;

// (owner instance path dotted from the system, target name or dotted path).
using SetKey = std::pair<std::string, std::string>;
struct SetKeyHash {
  size_t operator()(const SetKey& k) const noexcept {
    const size_t a = std::hash<std::string>{}(k.first);
    return a ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
// The settings map; inserting a present key replaces its value.
using SetsMap = types::OrderedMap<SetKey, double, SetKeyHash>;

// Evaluates every setting of `model` (instance path `scope`) and of its
// instances below into `map`, converting values written with a unit into
// the unit the target declares.
Status collect_sets(const kivo_hir::Hir& hir, const kivo_core::units::registry::Units& units,
                    const kivo_hir::Model& model, std::span<const std::string> scope, SetsMap& map);

// Refuses the first setting whose target names nothing its owner declares,
// and the first that targets a continuous (algebraic) variable.
Status check_unconsumed_sets(const kivo_hir::Hir& hir, const kivo_hir::Model& system, const SetsMap& map,
                             const Flat& flat);

// The instance names from `instance` down to the first instance, depth first
// in declaration order, whose model declares a parameter `name`.
std::optional<std::vector<std::string>> find_param_descendant(const kivo_hir::Hir& hir,
                                                              const kivo_hir::Instance& instance,
                                                              std::string_view name);

using ModelCache = std::unordered_map<std::string, const kivo_hir::Model*>;

// The model reached by a dotted owner path through the system's instances.
const kivo_hir::Model* model_at(const kivo_hir::Hir& hir,
                                const std::unordered_map<std::string_view, const kivo_hir::Instance*>& top,
                                std::string_view path, ModelCache& cache);

// "{name}_1" .. "{name}_n".
std::vector<std::string> expanded_elements(std::string_view name, uint64_t n);

}  // namespace kivo_flat::flat::settings
