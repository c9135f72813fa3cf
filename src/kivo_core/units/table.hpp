// The fixed tables of the unit system: base-unit slots, built-in units, SI
// prefixes and the dimension symbols accepted as declaration bases.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kivo_core::units::table {

// Base-unit symbols in slot order.
inline constexpr std::array<std::string_view, 7> kBaseSymbols = {"kg", "m",   "s", "A",
                                                                 "K",  "mol", "cd"};

// The slot of a base-unit symbol (exact, case-sensitive match), or nothing.
std::optional<size_t> base_slot_of(std::string_view symbol);

// A built-in unit: its definition is a unit text over the units before it.
struct BuiltinUnit {
  std::string_view name;
  std::string_view definition;
  double offset;
};
std::span<const BuiltinUnit> builtin_units();

struct SiPrefix {
  std::string_view symbol;
  double factor;
};
// In the order they are tried: "da" comes before "d" so that "dam" is ten
// metres; micro is the ASCII "u".
std::span<const SiPrefix> si_prefixes();

// A dimension symbol usable as a declaration's whole base text, and the unit
// text it stands for ("T" is time, not the tesla).
struct DimensionSymbol {
  std::string_view symbol;
  std::string_view expansion;
};
std::span<const DimensionSymbol> dimension_symbols();

}  // namespace kivo_core::units::table
