// Lowering a flat model built from the transient-network component types
// into a netlist: parameters read and checked, switching events attached and
// every node checked for a path to ground.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_emt/netlist.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_emt::flat {

using kivo_core::Result;

// The largest node number a network may use: the solver's working storage
// grows with the node count.
inline constexpr std::uint64_t kMaxNode = 1'000'000;

// The netlist of the model, or the first error text.
Result<netlist::Netlist, std::string> lower_from_flat(const kivo_flat::flat::types::Flat& flat);

// The value of parameter `name` of the instance at `path`; `label` names
// the instance in messages.
Result<double, std::string> param_at(const kivo_flat::flat::types::Flat& flat, std::span<const std::string> path,
                                     std::string_view name, std::string_view label);

// A parameter that must hold a non-negative whole number (within 1e-9).
Result<std::uint64_t, std::string> node_id(const kivo_flat::flat::types::Flat& flat,
                                           std::span<const std::string> path, std::string_view name,
                                           std::string_view label);

}  // namespace kivo_emt::flat
