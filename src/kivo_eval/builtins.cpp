// The built-in function table and the inline formulas of the tapes. Every
// formula is written once here, so the table and the tapes agree bit for bit.
#include "kivo_eval/builtins.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo_eval::tape {

namespace {

// The position in each name list is the numeric value of the operation, since lookups cast index
// to enum and name_of casts back. Reordering a list without its enum would silently swap
// functions. A name left out leaves an empty view at the end instead of a compile error.
constexpr std::array<std::string_view, BUILTIN1_COUNT> NAMES1 = {
    "sin",        "cos",          "tan",      "asin",       "acos",        "atan",
    "sinh",       "cosh",         "tanh",     "asinh",      "acosh",       "atanh",
    "exp",        "ln",           "log",      "log10",      "sqrt",        "abs",
    "floor",      "ceil",         "integer",  "sign",       "real",        "complex",
    "conj",       "imag",         "noEvent",  "hold",       "not",         "water_tsat",
    "d_water_tsat", "water_hf",   "d_water_hf", "water_hfg", "d_water_hfg", "water_rho_l",
    "d_water_rho_l", "water_rho_v", "d_water_rho_v",
};
// Symbol and word forms such as "<" and "lt" have separate codes, so name_of gives back the
// spelling that was used; apply2 evaluates both alike.
constexpr std::array<std::string_view, BUILTIN2_COUNT> NAMES2 = {
    "atan2", "mod", "min", "max", "homotopy", "<",  "<=", ">",  ">=", "==",
    "!=",    "lt",  "le",  "gt",  "ge",       "eq", "ne", "and", "or",
};
constexpr std::array<std::string_view, BUILTIN3_COUNT> NAMES3 = {
    "clamp", "sat", "mid", "ifelse", "relaxation",
};

// Open-addressing table of the inline names: per name its code in each of
// the three lists (-1 when absent). Names are at most 13 bytes, so the hash
// reads a few bytes only.
class InlineNames {
 public:
  struct Slot {
    std::string_view name;
    std::array<int8_t, 3> code{-1, -1, -1};
  };

  // The lists hold 63 names for 256 slots, so a free slot always remains and every probe loop
  // ends.
  InlineNames() {
    add(NAMES1, 0);
    add(NAMES2, 1);
    add(NAMES3, 2);
  }

  // An empty name is refused because the hash reads its first and last byte and because an empty
  // name marks a free slot. The longest entry, "d_water_rho_l", has 13 bytes; a longer one would
  // need this limit and the one in builtin_body raised.
  const Slot* find(std::string_view name) const {
    if (name.empty() || name.size() > 13) return nullptr;
    // Linear probing with wrap-around. Nothing is ever removed, so the first free slot proves the
    // name absent.
    for (size_t i = hash(name);; i = (i + 1) & (SLOTS - 1)) {
      const Slot& s = slots_[i];
      if (s.name.empty()) return nullptr;
      if (s.name == name) return &s;
    }
  }

 private:
  // Must stay a power of two, because SLOTS - 1 serves as a bit mask.
  static constexpr size_t SLOTS = 256;

  // Mixes length, first, last and middle byte. For "ln" that is 2*61 + 108*7 + 110*31 + 110*3 =
  // 4618, which masks to slot 10. The cast through unsigned char keeps bytes above 127 from
  // turning negative.
  static size_t hash(std::string_view n) {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(n[i])); };
    return (n.size() * 61 + b(0) * 7 + b(n.size() - 1) * 31 + b(n.size() / 2) * 3) & (SLOTS - 1);
  }

  // Probes just as find does, and reuses the slot of a name already present, so a name in several
  // lists would keep one code per list in a single slot.
  template <size_t N>
  void add(const std::array<std::string_view, N>& names, size_t list) {
    for (size_t code = 0; code < N; ++code) {
      size_t i = hash(names[code]);
      while (!slots_[i].name.empty() && slots_[i].name != names[code]) i = (i + 1) & (SLOTS - 1);
      slots_[i].name = names[code];
      slots_[i].code[list] = static_cast<int8_t>(code);
    }
  }

  std::array<Slot, SLOTS> slots_{};
};

// Built on the first call; C++ makes the initialisation of a local static thread-safe, and the
// table is read-only afterwards.
const InlineNames& inline_names() {
  static const InlineNames t;
  return t;
}

template <class Op>
std::optional<Op> find_in(std::string_view name, size_t list) {
  const InlineNames::Slot* s = inline_names().find(name);
  if (s == nullptr || s->code[list] < 0) return std::nullopt;
  return static_cast<Op>(s->code[list]);
}

}  // namespace

std::optional<Builtin1Op> builtin1_from_name(std::string_view name) { return find_in<Builtin1Op>(name, 0); }
std::optional<Builtin2Op> builtin2_from_name(std::string_view name) { return find_in<Builtin2Op>(name, 1); }
std::optional<Builtin3Op> builtin3_from_name(std::string_view name) { return find_in<Builtin3Op>(name, 2); }

// The argument count picks the list, so a name counts as inline only with its exact number of
// arguments. "mid" with 3 gives {3, 2}, while "min" with 3 gives the empty result, although
// builtin_body can evaluate it. The range test also keeps argc - 1 from wrapping at zero.
InlineCall inline_call(std::string_view name, size_t argc) {
  if (argc < 1 || argc > 3) return {};
  const InlineNames::Slot* s = inline_names().find(name);
  if (s == nullptr || s->code[argc - 1] < 0) return {};
  return {static_cast<uint8_t>(argc), static_cast<uint8_t>(s->code[argc - 1])};
}

std::string_view name_of(Builtin1Op op) { return NAMES1[static_cast<size_t>(op)]; }
std::string_view name_of(Builtin2Op op) { return NAMES2[static_cast<size_t>(op)]; }
std::string_view name_of(Builtin3Op op) { return NAMES3[static_cast<size_t>(op)]; }

namespace {

inline double truth(bool b) { return b ? 1.0 : 0.0; }

// a strictly above b in the order of max_n: +0.0 above -0.0.
inline bool above(double a, double b) {
  // The plain comparison sees both zeros as equal, so the sign bit has to decide between them.
  return a > b || (a == b && a == 0.0 && std::signbit(b) && !std::signbit(a));
}

// Two NaNs give the quiet NaN of max_n and min_n, not either operand's.
inline double max2(double a, double b) {
  // A single NaN is skipped in favour of the other operand.
  if (std::isnan(a)) return std::isnan(b) ? std::numeric_limits<double>::quiet_NaN() : b;
  if (std::isnan(b)) return a;
  return above(b, a) ? b : a;
}

// Mirror of max2: b wins only when a is strictly above it, so min2(0.0, -0.0) is -0.0.
inline double min2(double a, double b) {
  if (std::isnan(a)) return std::isnan(b) ? std::numeric_limits<double>::quiet_NaN() : b;
  if (std::isnan(b)) return a;
  return above(a, b) ? b : a;
}

}  // namespace

double apply1(Builtin1Op op, double a) {
  namespace wp = kivo_eval::builtins::water_props;
  switch (op) {
    case Builtin1Op::Sin: return std::sin(a);
    case Builtin1Op::Cos: return std::cos(a);
    case Builtin1Op::Tan: return std::tan(a);
    case Builtin1Op::Asin: return std::asin(a);
    case Builtin1Op::Acos: return std::acos(a);
    case Builtin1Op::Atan: return std::atan(a);
    case Builtin1Op::Sinh: return std::sinh(a);
    case Builtin1Op::Cosh: return std::cosh(a);
    case Builtin1Op::Tanh: return std::tanh(a);
    case Builtin1Op::Asinh: return std::asinh(a);
    case Builtin1Op::Acosh: return std::acosh(a);
    // The ends come out as infinities: a = 1 gives log1p(inf) = inf, and a = -1 gives log1p(-1) =
    // -inf. Beyond them the result is NaN.
    case Builtin1Op::Atanh: return 0.5 * std::log1p(2.0 * a / (1.0 - a));
    case Builtin1Op::Exp: return std::exp(a);
    case Builtin1Op::Ln:
    case Builtin1Op::Log: return std::log(a);
    case Builtin1Op::Log10: return std::log10(a);
    case Builtin1Op::Sqrt: return std::sqrt(a);
    case Builtin1Op::Abs: return std::fabs(a);
    case Builtin1Op::Floor: return std::floor(a);
    case Builtin1Op::Ceil: return std::ceil(a);
    // Rounds toward zero: -2.7 becomes -2, where floor gives -3.
    case Builtin1Op::Integer: return std::trunc(a);
    case Builtin1Op::Sign:
      // Without this test NaN would fail both comparisons below and come out as 0.
      if (std::isnan(a)) return a;
      return a > 0.0 ? 1.0 : (a < 0.0 ? -1.0 : 0.0);
    case Builtin1Op::Real:
    case Builtin1Op::Complex:
    case Builtin1Op::Conj:
    case Builtin1Op::NoEvent:
    case Builtin1Op::Hold: return a;
    case Builtin1Op::Imag: return 0.0;
    // NaN is not equal to zero, so it counts as true and its negation is 0, in line with "and" and
    // "or".
    case Builtin1Op::Not: return truth(a == 0.0);
    // Each water function computes value and derivative together and one half is dropped here, so
    // the two always come from the same formula.
    case Builtin1Op::WaterTsat: return wp::water_tsat_and_deriv(a).first;
    case Builtin1Op::DWaterTsat: return wp::water_tsat_and_deriv(a).second;
    case Builtin1Op::WaterHf: return wp::water_hf_and_deriv(a).first;
    case Builtin1Op::DWaterHf: return wp::water_hf_and_deriv(a).second;
    case Builtin1Op::WaterHfg: return wp::water_hfg_and_deriv(a).first;
    case Builtin1Op::DWaterHfg: return wp::water_hfg_and_deriv(a).second;
    case Builtin1Op::WaterRhoL: return wp::water_rho_l_and_deriv(a).first;
    case Builtin1Op::DWaterRhoL: return wp::water_rho_l_and_deriv(a).second;
    case Builtin1Op::WaterRhoV: return wp::water_rho_v_and_deriv(a).first;
    case Builtin1Op::DWaterRhoV: return wp::water_rho_v_and_deriv(a).second;
  }
  // Reached only by a code that matches no case.
  return std::numeric_limits<double>::quiet_NaN();
}

double apply2(Builtin2Op op, double a, double b) {
  switch (op) {
    case Builtin2Op::Atan2: return std::atan2(a, b);
    // Floored remainder, which takes the sign of b: mod(-7, 3) = -7 - (-3)*3 = 2, and mod(7, -3) =
    // -2. A zero b gives NaN.
    case Builtin2Op::Mod: return a - std::floor(a / b) * b;
    case Builtin2Op::Min: return min2(a, b);
    case Builtin2Op::Max: return max2(a, b);
    // The second argument has no influence on the value.
    case Builtin2Op::Homotopy: return a;
    // With a NaN operand every comparison yields 0, except the two "not equal" forms, which yield
    // 1.
    case Builtin2Op::Lt:
    case Builtin2Op::LtName: return truth(a < b);
    case Builtin2Op::Le:
    case Builtin2Op::LeName: return truth(a <= b);
    case Builtin2Op::Gt:
    case Builtin2Op::GtName: return truth(a > b);
    case Builtin2Op::Ge:
    case Builtin2Op::GeName: return truth(a >= b);
    case Builtin2Op::Eq:
    case Builtin2Op::EqName: return truth(a == b);
    case Builtin2Op::Ne:
    case Builtin2Op::NeName: return truth(a != b);
    // Any value other than zero, NaN included, is true.
    case Builtin2Op::And: return truth(a != 0.0 && b != 0.0);
    case Builtin2Op::Or: return truth(a != 0.0 || b != 0.0);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// Rises from about 0 at x = 0 to 1 at x = l for positive n, and is 1 outside that range, so it
// jumps at x = 0. With l = 2, n = 1 and x = 1 it is (e^-0.25 - 0.6065) / 0.3935, about 0.438. The
// early return also covers l <= 0 for x >= 0, so the division never meets l = 0.
double relaxation(double x, double l, double n) {
  if (x < 0.0 || x >= l) return 1.0;
  // e^(-1/2) and 1 - e^(-1/2) as doubles.
  return (std::exp(-0.5 * std::pow(1.0 - x / l, n)) - 0.6065306597126334) / 0.3934693402873666;
}

// The first two arguments are bounds in either order and the third is the value limited: mid(5, 1,
// 9) is 5. The bounds are sorted first, so the lo > hi error cannot occur. With one NaN bound both
// ends become the other one, so mid(NaN, 4, 9) is 4.
EvalResult<double> mid(double a, double b, double c) {
  // min2/max2 skip a NaN bound and order signed zeros, which is the lo/hi rule.
  return kivo_eval::builtins::guarded_clamp("mid", c, min2(a, b), max2(a, b));
}

}  // namespace

EvalResult<double> apply3(Builtin3Op op, double a, double b, double c) {
  switch (op) {
    case Builtin3Op::Clamp: return kivo_eval::builtins::guarded_clamp("clamp", a, b, c);
    case Builtin3Op::Sat: return kivo_eval::builtins::guarded_clamp("sat", a, b, c);
    case Builtin3Op::Mid: return mid(a, b, c);
    // A NaN condition selects b, as any nonzero value does. Both branches have been evaluated by
    // the time they arrive here.
    case Builtin3Op::IfElse: return a != 0.0 ? b : c;
    case Builtin3Op::Relaxation: return relaxation(a, b, c);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kivo_eval::tape

namespace kivo_eval::builtins {

using tape::Builtin1Op;
using tape::Builtin2Op;
using tape::Builtin3Op;

namespace water_props {

namespace {

// Added under the square roots below, it keeps them at 0.05 or more, so the quotients u / s2 and b
// / c never divide by zero.
constexpr double EPS = 0.0025000000000000005;  // 0.05 * 0.05 as a double

// Smooth positive part of p, in megapascals, and its derivative.
struct Pressure {
  // s1 is the square root that pm is built from, kept because the derivative in
  // water_tsat_and_deriv needs it again.
  double s1, pm, dpm;
};
// Stands in for max(p, 0) without a kink. At p = 0, s1 is 100 and pm is 5e-5 instead of 0, which
// keeps the logarithm taken of it finite.
Pressure pressure(double p) {
  const double s1 = std::sqrt(p * p + 10000.0);
  const double q = 0.5 * (p + s1);
  return {s1, q * 1e-6, 0.5 * 1e-6 * (p / s1 + 1.0)};
}

// e, the smoothed root of the distance to the critical pressure, and de/dp.
std::pair<double, double> critical_distance(double p) {
  const double s1 = std::sqrt(p * p + 10000.0);
  const double b = -0.5 * (p + s1) * 1e-6 + 22.064;
  const double c = std::sqrt(b * b + EPS);
  const double e = std::sqrt(0.5 * (b + c));
  const double de = 1e-6 * 0.5 * (p / s1 + 1.0) * (-0.5) * (b / c + 1.0) / (2.0 * e);
  return {e, de};
}

}  // namespace

// v is about 1 + max(u, 0), so the division by v stays away from zero. For p = 101325, u is about
// 10.677, v about 11.677 and the result about 373.15. The minus signs from the logarithm and from
// 1 / v cancel, which is why d has none.
std::pair<double, double> water_tsat_and_deriv(double p) {
  const Pressure pr = pressure(p);
  const double u = 9.3876 - std::log(pr.pm) - 1.0;
  const double s2 = std::sqrt(u * u + EPS);
  const double v = 0.5 * (u + s2) + 1.0;
  const double tsat = 3826.36 / v + 45.47;
  const double d = (0.5 * 1e-6 * (p / pr.s1 + 1.0) / pr.pm) * (0.5 * 3826.36 * (u / s2 + 1.0) / (v * v));
  return {tsat, d};
}

// A cubic in th, the temperature above 273.15 in hundreds of degrees. At 373.15, th is 1 and the
// value 1000 * (417.5 - 10 + 6.5) = 414000. In the derivative, 0.01 is dth/dT and dtsat carries it
// on to p.
std::pair<double, double> water_hf_and_deriv(double p) {
  const auto [tsat, dtsat] = water_tsat_and_deriv(p);
  const double th = (tsat - 273.15) * 0.01;
  const double hf = 1000.0 * ((417.5 * th - 10.0 * (th * th)) + 6.5 * (th * th * th));
  const double d = 1000.0 * (417.5 - 20.0 * th + 19.5 * (th * th)) * 0.01 * dtsat;
  return {hf, d};
}

// A quadratic in e without a constant term, so it fades towards zero as e does at high pressure.
// At p = 101325, e is about 4.686 and the value about 2.249e6.
std::pair<double, double> water_hfg_and_deriv(double p) {
  const auto [e, de] = critical_distance(p);
  return {1000.0 * (64.0 * (e * e) + 180.0 * e), 1000.0 * (128.0 * e + 180.0) * de};
}

// Tends to 322 as e shrinks; at p = 101325 it is about 951.
std::pair<double, double> water_rho_l_and_deriv(double p) {
  const auto [e, de] = critical_distance(p);
  return {10.5 * (e * e) + (85.0 * e + 322.0), (21.0 * e + 85.0) * de};
}

// A cubic in the smoothed pressure without a constant term; the derivative in pm is multiplied by
// dpm to give the one in p.
std::pair<double, double> water_rho_v_and_deriv(double p) {
  const Pressure pr = pressure(p);
  const double pm = pr.pm;
  const double rho = (5.05 * pm + 0.025 * (pm * pm)) + 0.0045 * (pm * pm * pm);
  const double d = (0.0135 * (pm * pm) + (0.05 * pm + 5.05)) * pr.dpm;
  return {rho, d};
}

}  // namespace water_props

// Names known only to the table below, such as "sum" or "lookup1d", give false.
bool is_inline_builtin_name(std::string_view name) {
  return tape::builtin1_from_name(name) || tape::builtin2_from_name(name) || tape::builtin3_from_name(name);
}

// The NaN test comes first: a NaN bound would fail every later comparison and let x through
// unlimited. It also means that a NaN argument gives NaN, not an error, even when lo > hi. Equal
// bounds are allowed and give that bound.
EvalResult<double> guarded_clamp(std::string_view name, double x, double lo, double hi) {
  if (std::isnan(x) || std::isnan(lo) || std::isnan(hi)) return std::numeric_limits<double>::quiet_NaN();
  if (lo > hi)
    return kivo_core::err(EvalError{EvalError::Kind::BuiltinDomain,
                                    fmt::format("{}: lo = {} > hi = {}：钳位区间要求 lo ≤ hi", name,
                                                kivo_core::text::debug_number(lo),
                                                kivo_core::text::debug_number(hi))});
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// NaN entries are skipped. `seen` tells a list of nothing but NaN, which gives NaN, from an empty
// one, which gives the starting -infinity.
double max_n(std::span<const double> values) {
  double acc = -std::numeric_limits<double>::infinity();
  bool seen = false;
  for (double v : values) {
    if (std::isnan(v)) continue;
    acc = seen ? tape::apply2(Builtin2Op::Max, acc, v) : v;
    seen = true;
  }
  if (!seen && !values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return acc;
}

// As max_n, except that an empty list gives +infinity.
double min_n(std::span<const double> values) {
  double acc = std::numeric_limits<double>::infinity();
  bool seen = false;
  for (double v : values) {
    if (std::isnan(v)) continue;
    acc = seen ? tape::apply2(Builtin2Op::Min, acc, v) : v;
    seen = true;
  }
  if (!seen && !values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return acc;
}

namespace {

// xc limited to [lo, hi]; a NaN end leaves it unchanged.
inline double limit(double x, double lo, double hi) {
  double xc = x < lo ? lo : x;
  return xc > hi ? hi : xc;
}

// Index k of the interval [axis[k], axis[k+1]] that holds xc.
size_t interval(std::span<const double> axis, double xc) {
  // Needs at least two points, since n - 2 would wrap otherwise. At a repeated inner point the
  // first match wins: on {0, 1, 1, 2}, xc = 1 gives interval 0, so the value left of the jump is
  // used.
  const size_t n = axis.size();
  if (xc >= axis[n - 1]) return n - 2;
  for (size_t k = 0; k + 1 < n; ++k)
    if (axis[k] <= xc && xc <= axis[k + 1]) return k;
  return 0;  // unsorted table
}

// The arguments are x, then n axis points, then n values, so the count is odd and at least 5;
// other counts give nullopt. lookup1d(1.5, 1, 2, 10, 20) is 10 + 10 * 0.5 / 1 = 15. Outside the
// axis the end value holds.
std::optional<double> lookup1d(std::span<const double> args) {
  if (args.size() < 5 || args.size() % 2 == 0) return std::nullopt;
  const size_t n = (args.size() - 1) / 2;
  const double x = args[0];
  if (std::isnan(x)) return x;
  auto xs = args.subspan(1, n);
  auto ys = args.subspan(1 + n, n);
  const double xc = limit(x, xs[0], xs[n - 1]);
  const size_t k = interval(xs, xc);
  const double dx = xs[k + 1] - xs[k];
  // A zero-width interval is chosen when the repeated points lie at an end of the axis, as for {0,
  // 1, 1} at 1; the mean of both values avoids 0 / 0.
  if (dx == 0.0) return (ys[k] + ys[k + 1]) * 0.5;
  return ys[k] + (ys[k + 1] - ys[k]) * (xc - xs[k]) / dx;
}

// Blends from args[2] for very negative args[0] to args[1] for very positive, with the plain mean
// at 0. The caller must supply at least three arguments.
double smooth_upwind(std::span<const double> args) {
  double width = 1e-4;
  if (args.size() >= 4) {
    const double w = std::fabs(args[3]);
    // The sign of the width is ignored, and a NaN or tiny one is raised to 1e-12, so the division
    // below never has a zero divisor.
    width = (std::isnan(w) || w < 1e-12) ? 1e-12 : w;
  }
  const double w = 0.5 * (1.0 + std::tanh(args[0] / width));
  return w * args[1] + (1.0 - w) * args[2];
}

enum class Special : uint8_t { Sum, Product, Imag, Min, Max, SmoothUpwind, Lookup1d, Lookup2d };

// `form` decides which enum `code` is cast back to.
struct Entry {
  enum class Form : uint8_t { One, Two, Three, Special } form;
  uint8_t code;
};

const std::unordered_map<std::string_view, Entry>& table() {
  static const std::unordered_map<std::string_view, Entry> t = [] {
    std::unordered_map<std::string_view, Entry> m;
    for (size_t i = 0; i < tape::BUILTIN1_COUNT; ++i)
      m[tape::name_of(static_cast<Builtin1Op>(i))] = {Entry::Form::One, static_cast<uint8_t>(i)};
    for (size_t i = 0; i < tape::BUILTIN2_COUNT; ++i)
      m[tape::name_of(static_cast<Builtin2Op>(i))] = {Entry::Form::Two, static_cast<uint8_t>(i)};
    for (size_t i = 0; i < tape::BUILTIN3_COUNT; ++i)
      m[tape::name_of(static_cast<Builtin3Op>(i))] = {Entry::Form::Three, static_cast<uint8_t>(i)};
    // Runs after the loops on purpose: "imag", "min" and "max" are already entered with fixed
    // argument counts, and these assignments replace them. That is how min and max take any number
    // of arguments here.
    auto special = [&](std::string_view n, Special s) { m[n] = {Entry::Form::Special, static_cast<uint8_t>(s)}; };
    special("sum", Special::Sum);
    special("sigma", Special::Sum);
    special("product", Special::Product);
    special("imag", Special::Imag);
    special("min", Special::Min);
    special("max", Special::Max);
    special("smoothUpwind", Special::SmoothUpwind);
    special("lookup1d", Special::Lookup1d);
    special("lookup2d", Special::Lookup2d);
    return m;
  }();
  return t;
}

}  // namespace

// The arguments are x, y, t points of each axis and t * t values, 2 + 2t + t^2 in all; 10
// arguments mean t = 2 and 17 mean t = 3. Other counts give nullopt. The two loops above the final
// test correct a root that floating-point rounding left one off.
std::optional<double> builtin_lookup2d(std::span<const double> args) {
  const size_t count = args.size();
  if (count < 10) return std::nullopt;
  // count - 1 = (t + 1)^2.
  size_t r = static_cast<size_t>(std::sqrt(static_cast<double>(count - 1)));
  while (r * r > count - 1) --r;
  while ((r + 1) * (r + 1) <= count - 1) ++r;
  if (r * r != count - 1 || r < 3) return std::nullopt;
  const size_t t = r - 1;
  const double x = args[0], y = args[1];
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  auto xs = args.subspan(2, t);
  auto ys = args.subspan(2 + t, t);
  auto z = args.subspan(2 + 2 * t, t * t);
  const double xc = limit(x, xs[0], xs[t - 1]);
  const double yc = limit(y, ys[0], ys[t - 1]);
  const size_t i = interval(xs, xc);
  const size_t j = interval(ys, yc);
  const double dx = xs[i + 1] - xs[i];
  const double dy = ys[j + 1] - ys[j];
  // The values are stored row by row, with x choosing the row and y the column.
  const double z00 = z[i * t + j], z10 = z[(i + 1) * t + j];
  const double z01 = z[i * t + j + 1], z11 = z[(i + 1) * t + j + 1];
  // A zero-width interval drops its axis from the interpolation: the mean of the four corners if
  // both are flat, otherwise a line along the other axis at the lower index.
  if (dx == 0.0 && dy == 0.0) return (((z00 + z10) + z01) + z11) * 0.25;
  if (dx == 0.0) return z00 + (z01 - z00) * (yc - ys[j]) / dy;
  if (dy == 0.0) return z00 + (z10 - z00) * (xc - xs[i]) / dx;
  const double tx = (xc - xs[i]) / dx;
  const double ty = (yc - ys[j]) / dy;
  // Interpolates along x at both y ends, then along y. On unit axes with z = {0, 10, 20, 30}, the
  // centre gives r0 = 10, r1 = 20 and the result 15.
  const double r0 = z00 + tx * (z10 - z00);
  const double r1 = z01 + tx * (z11 - z01);
  return r0 + ty * (r1 - r0);
}

// There are three outcomes: a value, an empty optional for an unknown name or an argument count
// the function does not take, and an error for too few arguments or a failed clamp. Surplus
// arguments to the fixed-count forms are ignored, except for "mid".
EvalResult<std::optional<double>> builtin_body(std::string_view name, std::span<const double> args) {
  using R = EvalResult<std::optional<double>>;
  if (name.size() > 13) return std::optional<double>{};
  const auto& t = table();
  auto it = t.find(name);
  if (it == t.end()) return std::optional<double>{};
  const Entry e = it->second;
  const size_t n = args.size();
  auto too_few = [&]() -> R { return kivo_core::err(not_applicable(name)); };
  switch (e.form) {
    case Entry::Form::One:
      if (n < 1) return too_few();
      return std::optional<double>(tape::apply1(static_cast<Builtin1Op>(e.code), args[0]));
    case Entry::Form::Two: {
      const auto op = static_cast<Builtin2Op>(e.code);
      // Handled ahead of the count test for two, because a single argument is enough.
      if (op == Builtin2Op::Homotopy) {
        if (n < 1) return too_few();
        return std::optional<double>(args[0]);
      }
      if (n < 2) return too_few();
      return std::optional<double>(tape::apply2(op, args[0], args[1]));
    }
    case Entry::Form::Three: {
      const auto op = static_cast<Builtin3Op>(e.code);
      // A wrong count for "mid" is reported as no match, not as an error.
      if (op == Builtin3Op::Mid && n != 3) return std::optional<double>{};
      if (n < 3) return too_few();
      if (op == Builtin3Op::Clamp || op == Builtin3Op::Sat) {
        // The message names the function as called.
        auto r = guarded_clamp(name, args[0], args[1], args[2]);
        if (!r.ok()) return kivo_core::err(std::move(r).error());
        return std::optional<double>(*r);
      }
      auto r = tape::apply3(op, args[0], args[1], args[2]);
      if (!r.ok()) return kivo_core::err(std::move(r).error());
      return std::optional<double>(*r);
    }
    case Entry::Form::Special:
      switch (static_cast<Special>(e.code)) {
        case Special::Sum: {
          if (n == 0) return std::optional<double>{};
          // Starting from -0.0 keeps a sum of negative zeros at -0.0; a start of +0.0 would turn
          // it into +0.0.
          double acc = -0.0;
          for (double v : args) acc += v;
          return std::optional<double>(acc);
        }
        case Special::Product: {
          if (n == 0) return std::optional<double>{};
          double acc = 1.0;
          for (double v : args) acc *= v;
          return std::optional<double>(acc);
        }
        case Special::Imag: return std::optional<double>(0.0);
        case Special::Min: return std::optional<double>(min_n(args));
        case Special::Max: return std::optional<double>(max_n(args));
        case Special::SmoothUpwind:
          if (n < 3) return too_few();
          return std::optional<double>(smooth_upwind(args));
        case Special::Lookup1d: return lookup1d(args);
        case Special::Lookup2d: return builtin_lookup2d(args);
      }
  }
  return std::optional<double>{};
}

}  // namespace kivo_eval::builtins
