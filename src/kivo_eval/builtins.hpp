// The built-in function table: names a model may call without declaring them,
// their arity rules, values and domain errors, and the inline lists of the tapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kivo_eval/eval.hpp"

namespace kivo_eval::tape {

// Built-ins the tapes execute inline, by argument count; the code is the
// position in the list.
enum class Builtin1Op : uint8_t {
  Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh, Asinh, Acosh, Atanh, Exp, Ln, Log, Log10,
  Sqrt, Abs, Floor, Ceil, Integer, Sign, Real, Complex, Conj, Imag, NoEvent, Hold, Not,
  WaterTsat, DWaterTsat, WaterHf, DWaterHf, WaterHfg, DWaterHfg, WaterRhoL, DWaterRhoL,
  WaterRhoV, DWaterRhoV,
};
enum class Builtin2Op : uint8_t {
  Atan2, Mod, Min, Max, Homotopy, Lt, Le, Gt, Ge, Eq, Ne, LtName, LeName, GtName, GeName,
  EqName, NeName, And, Or,
};
enum class Builtin3Op : uint8_t { Clamp, Sat, Mid, IfElse, Relaxation };

inline constexpr size_t BUILTIN1_COUNT = 39;
inline constexpr size_t BUILTIN2_COUNT = 19;
inline constexpr size_t BUILTIN3_COUNT = 5;

// Builtin1Op::from_name and its siblings (an enum has no members in C++).
std::optional<Builtin1Op> builtin1_from_name(std::string_view name);
std::optional<Builtin2Op> builtin2_from_name(std::string_view name);
std::optional<Builtin3Op> builtin3_from_name(std::string_view name);
// The inline instruction a call of `name` with `argc` arguments runs as:
// form 1, 2 or 3 (the list) with the op's code, or form 0 when the call is
// not inline. One probe of a small hash table, no allocation.
struct InlineCall {
  uint8_t form = 0;
  uint8_t code = 0;
};
InlineCall inline_call(std::string_view name, size_t argc);

// The language name of each op.
std::string_view name_of(Builtin1Op op);
std::string_view name_of(Builtin2Op op);
std::string_view name_of(Builtin3Op op);

// The inline formulas, shared by the table and the tapes so both give
// identical doubles.
double apply1(Builtin1Op op, double a);
double apply2(Builtin2Op op, double a, double b);
// Only the clamp family can fail (inverted interval).
EvalResult<double> apply3(Builtin3Op op, double a, double b, double c);

}  // namespace kivo_eval::tape

namespace kivo_eval::builtins {

// The name is in one of the three inline lists.
bool is_inline_builtin_name(std::string_view name);

// A value; no value (not a table name, or not answered for this count);
// UnknownFunction (too few arguments) or BuiltinDomain (inverted clamp).
EvalResult<std::optional<double>> builtin_body(std::string_view name, std::span<const double> args);

// NaN inputs give NaN; lo > hi fails with BuiltinDomain naming `name`.
EvalResult<double> guarded_clamp(std::string_view name, double x, double lo, double hi);

// Largest value, NaN skipped, +0.0 above -0.0; empty -> -inf, only NaN -> NaN.
double max_n(std::span<const double> values);
// Mirror of max_n; empty -> +inf.
double min_n(std::span<const double> values);

// "lookup2d" over its whole argument list; absent for a count that is not
// t*t + 2t + 2 with an integer t >= 2.
std::optional<double> builtin_lookup2d(std::span<const double> args);

namespace water_props {
// (value, derivative with respect to pressure) at pressure p in pascals.
std::pair<double, double> water_tsat_and_deriv(double p);
std::pair<double, double> water_hf_and_deriv(double p);
std::pair<double, double> water_hfg_and_deriv(double p);
std::pair<double, double> water_rho_l_and_deriv(double p);
std::pair<double, double> water_rho_v_and_deriv(double p);
}  // namespace water_props

}  // namespace kivo_eval::builtins
