// The fixed tables of the unit system.
#include "kivo_core/units/table.hpp"

namespace kivo_core::units::table {
namespace {

// Each definition is evaluated against the base units and the rows before
// it, so the order matters (J needs N, W needs J, ...).
constexpr BuiltinUnit kBuiltinUnits[] = {
    {"g", "1e-3*kg", 0},
    {"L", "1e-3*m^3", 0},
    {"l", "1e-3*m^3", 0},
    {"min", "60*s", 0},
    {"h", "3600*s", 0},
    {"d", "86400*s", 0},
    {"rad", "1", 0},
    {"sr", "1", 0},
    {"%", "1e-2", 0},
    {"Hz", "1/s", 0},
    {"N", "kg*m/s^2", 0},
    {"J", "N*m", 0},
    {"W", "J/s", 0},
    {"Pa", "N/m^2", 0},
    {"C", "A*s", 0},
    {"V", "W/A", 0},
    {"ohm", "V/A", 0},
    {"S", "1/ohm", 0},
    {"T", "N/(A*m)", 0},
    {"H", "J/A^2", 0},
    {"F", "A^2*s^4/(kg*m^2)", 0},
    {"Wb", "kg*m^2/(A*s^2)", 0},
    {"lx", "cd/m^2", 0},
    {"lm", "cd", 0},
    {"Bq", "1/s", 0},
    {"Gy", "m^2/s^2", 0},
    {"Sv", "m^2/s^2", 0},
    {"kat", "mol/s", 0},
    {"bar", "1e5*Pa", 0},
    {"degC", "K", 273.15},
    // 459.67 * 5/9: zero degrees Fahrenheit in kelvin.
    {"degF", "5/9*K", 255.3722222222222},
};

constexpr SiPrefix kSiPrefixes[] = {
    {"da", 1e1},   {"y", 1e-24}, {"z", 1e-21}, {"a", 1e-18}, {"f", 1e-15}, {"p", 1e-12},
    {"n", 1e-9},   {"u", 1e-6},  {"m", 1e-3},  {"c", 1e-2},  {"d", 1e-1},  {"h", 1e2},
    {"k", 1e3},    {"M", 1e6},   {"G", 1e9},   {"T", 1e12},  {"P", 1e15},  {"E", 1e18},
    {"Z", 1e21},   {"Y", 1e24},
};

constexpr DimensionSymbol kDimensionSymbols[] = {
    {"M", "kg"},  {"L", "m"},   {"T", "s"},          {"Theta", "K"},
    {"N", "mol"}, {"J", "kg*m^2/s^2"}, {"P", "kg*m^2/s^3"},
};

}  // namespace

std::optional<size_t> base_slot_of(std::string_view symbol) {
  for (size_t i = 0; i < kBaseSymbols.size(); ++i)
    if (kBaseSymbols[i] == symbol) return i;
  return std::nullopt;
}

std::span<const BuiltinUnit> builtin_units() { return kBuiltinUnits; }
std::span<const SiPrefix> si_prefixes() { return kSiPrefixes; }
std::span<const DimensionSymbol> dimension_symbols() { return kDimensionSymbols; }

}  // namespace kivo_core::units::table
