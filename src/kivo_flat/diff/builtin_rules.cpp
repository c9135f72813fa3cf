// The derivative rule table of the built-in functions: for a call name(args)
// and an argument index k, the partial of the function by that argument.
#include "kivo_flat/diff/external.hpp"

#include <cstdint>

#include "kivo_flat/diff/shapes.hpp"

namespace kivo_flat::diff::external {

namespace {

enum class Fn : uint8_t {
  None,
  Sin, Cos, Tan, Exp, Log, Log10, Sqrt, Asin, Acos, Atan, Sinh, Cosh, Tanh,
  Asinh, Acosh, Atanh, Abs,
  Zero1,  // sign, floor, ceil, integer, imag
  One1,   // real, conj, complex, noEvent, hold
  WaterHf, WaterHfg, WaterTsat, WaterRhoL, WaterRhoV,
  Atan2, Max, Min, Mod, Homotopy, IfElseFn, Clamp, Mid, KfStep, SmoothUpwind, Sum, Mean,
  Logic2,  // comparisons, and, or
  Not,
};

struct Entry {
  std::string_view name;
  Fn fn;
};

// Buckets by name length, so a lookup is a switch and a few short compares.
constexpr Entry kLen1[] = {{"<", Fn::Logic2}, {">", Fn::Logic2}};
constexpr Entry kLen2[] = {{"ln", Fn::Log},     {"<=", Fn::Logic2}, {">=", Fn::Logic2},
                           {"==", Fn::Logic2},  {"!=", Fn::Logic2}, {"eq", Fn::Logic2},
                           {"ne", Fn::Logic2},  {"lt", Fn::Logic2}, {"le", Fn::Logic2},
                           {"gt", Fn::Logic2},  {"ge", Fn::Logic2}, {"or", Fn::Logic2}};
constexpr Entry kLen3[] = {{"sin", Fn::Sin}, {"cos", Fn::Cos},   {"tan", Fn::Tan},
                           {"exp", Fn::Exp}, {"log", Fn::Log},   {"abs", Fn::Abs},
                           {"max", Fn::Max}, {"min", Fn::Min},   {"mod", Fn::Mod},
                           {"sat", Fn::Clamp}, {"mid", Fn::Mid}, {"sum", Fn::Sum},
                           {"and", Fn::Logic2}, {"not", Fn::Not}};
constexpr Entry kLen4[] = {{"sqrt", Fn::Sqrt}, {"asin", Fn::Asin},  {"acos", Fn::Acos},
                           {"atan", Fn::Atan}, {"sinh", Fn::Sinh},  {"cosh", Fn::Cosh},
                           {"tanh", Fn::Tanh}, {"sign", Fn::Zero1}, {"ceil", Fn::Zero1},
                           {"imag", Fn::Zero1}, {"real", Fn::One1}, {"conj", Fn::One1},
                           {"hold", Fn::One1}, {"mean", Fn::Mean}};
constexpr Entry kLen5[] = {{"log10", Fn::Log10}, {"asinh", Fn::Asinh}, {"acosh", Fn::Acosh},
                           {"atanh", Fn::Atanh}, {"floor", Fn::Zero1}, {"atan2", Fn::Atan2},
                           {"clamp", Fn::Clamp}};
constexpr Entry kLen6[] = {{"ifelse", Fn::IfElseFn}};
constexpr Entry kLen7[] = {{"integer", Fn::Zero1}, {"complex", Fn::One1}, {"noEvent", Fn::One1},
                           {"KF_step", Fn::KfStep}, {"kf_step", Fn::KfStep}};
constexpr Entry kLen8[] = {{"homotopy", Fn::Homotopy}, {"water_hf", Fn::WaterHf}};
constexpr Entry kLen9[] = {{"water_hfg", Fn::WaterHfg}};
constexpr Entry kLen10[] = {{"water_tsat", Fn::WaterTsat}};
constexpr Entry kLen11[] = {{"water_rho_l", Fn::WaterRhoL}, {"water_rho_v", Fn::WaterRhoV}};
constexpr Entry kLen12[] = {{"smoothUpwind", Fn::SmoothUpwind}};

template <size_t N>
Fn find_in(const Entry (&bucket)[N], std::string_view name) {
  for (const Entry& e : bucket)
    if (e.name == name) return e.fn;
  return Fn::None;
}

Fn classify(std::string_view name) {
  switch (name.size()) {
    case 1: return find_in(kLen1, name);
    case 2: return find_in(kLen2, name);
    case 3: return find_in(kLen3, name);
    case 4: return find_in(kLen4, name);
    case 5: return find_in(kLen5, name);
    case 6: return find_in(kLen6, name);
    case 7: return find_in(kLen7, name);
    case 8: return find_in(kLen8, name);
    case 9: return find_in(kLen9, name);
    case 10: return find_in(kLen10, name);
    case 11: return find_in(kLen11, name);
    case 12: return find_in(kLen12, name);
    default: return Fn::None;
  }
}

RExpr num(double v) { return RExpr::constant(v); }
RExpr call1(const char* name, RExpr a) { return RExpr::call(name, {std::move(a)}); }
RExpr call2(const char* name, RExpr a, RExpr b) {
  return RExpr::call(name, {std::move(a), std::move(b)});
}

// The partial of a one-argument function at x.
std::optional<RExpr> unary_rule(Fn fn, const RExpr& x) {
  switch (fn) {
    case Fn::Sin: return call1("cos", x);
    case Fn::Cos: return RExpr::neg(call1("sin", x));
    case Fn::Tan: return RExpr::div(num(1.0), sq(call1("cos", x)));
    case Fn::Exp: return call1("exp", x);
    case Fn::Log: return RExpr::div(num(1.0), x);
    case Fn::Log10: return RExpr::div(num(1.0), RExpr::mul(x, call1("ln", num(10.0))));
    case Fn::Sqrt: return RExpr::div(num(0.5), sqrt_of(x));
    case Fn::Asin: return RExpr::div(num(1.0), sqrt_of(RExpr::sub(num(1.0), sq(x))));
    case Fn::Acos:
      return RExpr::neg(RExpr::div(num(1.0), sqrt_of(RExpr::sub(num(1.0), sq(x)))));
    case Fn::Atan: return RExpr::div(num(1.0), RExpr::add(num(1.0), sq(x)));
    case Fn::Sinh: return call1("cosh", x);
    case Fn::Cosh: return call1("sinh", x);
    case Fn::Tanh: return RExpr::sub(num(1.0), sq(call1("tanh", x)));
    case Fn::Asinh: return RExpr::div(num(1.0), sqrt_of(RExpr::add(num(1.0), sq(x))));
    case Fn::Acosh: return RExpr::div(num(1.0), sqrt_of(RExpr::sub(sq(x), num(1.0))));
    case Fn::Atanh: return RExpr::div(num(1.0), RExpr::sub(num(1.0), sq(x)));
    case Fn::Abs: return call1("sign", x);
    case Fn::Zero1: return num(0.0);
    case Fn::One1: return num(1.0);
    case Fn::WaterHf: return call1("d_water_hf", x);
    case Fn::WaterHfg: return call1("d_water_hfg", x);
    case Fn::WaterTsat: return call1("d_water_tsat", x);
    case Fn::WaterRhoL: return call1("d_water_rho_l", x);
    case Fn::WaterRhoV: return call1("d_water_rho_v", x);
    default: return std::nullopt;
  }
}

// P / (P + max(0.5 * P, 1e-12)), the gain of one Kalman filter step.
RExpr kf_gain(const RExpr& p) {
  return RExpr::div(p, RExpr::add(p, call2("max", RExpr::mul(num(0.5), p), num(1e-12))));
}

// mid(a, b, c) is c clamped into the interval spanned by a and b. Below the
// interval it equals min(a, b), above it max(a, b), so the partials by a and b
// are those of min or max there (with their tie rules) and 0 inside; the three
// partials always sum to 1, as mid(a + t, b + t, c + t) = mid(a, b, c) + t.
RExpr mid_bound_partial(const RExpr& a, const RExpr& b, const RExpr& c, size_t k) {
  RExpr below = k == 0 ? ind(call2("<=", a, b)) : ind(call2("<", b, a));
  RExpr above = k == 0 ? ind(call2(">=", a, b)) : ind(call2(">", b, a));
  return RExpr::if_else(call2("<", c, call2("min", a, b)), std::move(below),
                        RExpr::if_else(call2(">", c, call2("max", a, b)), std::move(above),
                                       num(0.0)));
}

std::optional<RExpr> smooth_upwind(std::span<const RExpr> args, size_t k) {
  const size_t n = args.size();
  if (n != 3 && n != 4) return std::nullopt;
  const RExpr& v = args[0];
  const RExpr& a = args[1];
  const RExpr& b = args[2];
  const RExpr eps = n == 4 ? args[3] : num(1e-4);
  auto r = [&] { return RExpr::div(v, eps); };
  auto t = [&] { return call1("tanh", r()); };
  // (0.5 * (1 - T * T)) / eps, the slope of the blend weight by v.
  auto slope = [&] {
    return RExpr::div(RExpr::mul(num(0.5), RExpr::sub(num(1.0), RExpr::mul(t(), t()))), eps);
  };
  auto weight = [&] { return RExpr::mul(num(0.5), RExpr::add(num(1.0), t())); };
  switch (k) {
    case 0: return RExpr::mul(slope(), RExpr::sub(a, b));
    case 1: return weight();
    case 2: return RExpr::sub(num(1.0), weight());
    default: return RExpr::neg(RExpr::mul(RExpr::mul(slope(), r()), RExpr::sub(a, b)));
  }
}

}  // namespace

std::optional<RExpr> builtin_partial(std::string_view name, std::span<const RExpr> args, size_t k) {
  const Fn fn = classify(name);
  const size_t n = args.size();
  switch (fn) {
    case Fn::None:
      return std::nullopt;
    case Fn::Atan2: {
      if (n != 2 || k > 1) return std::nullopt;
      const RExpr& y = args[0];
      const RExpr& x = args[1];
      RExpr den = RExpr::add(sq(x), sq(y));
      if (k == 0) return RExpr::div(x, std::move(den));
      return RExpr::neg(RExpr::div(y, std::move(den)));
    }
    case Fn::Max:
      if (n != 2 || k > 1) return std::nullopt;
      return k == 0 ? ind(call2(">=", args[0], args[1])) : ind(call2(">", args[1], args[0]));
    case Fn::Min:
      if (n != 2 || k > 1) return std::nullopt;
      return k == 0 ? ind(call2("<=", args[0], args[1])) : ind(call2("<", args[1], args[0]));
    case Fn::Mod:
      if (n != 2 || k > 1) return std::nullopt;
      if (k == 0) return num(1.0);
      return RExpr::neg(call1("floor", RExpr::div(args[0], args[1])));
    case Fn::Homotopy:
      if (n != 2 || k > 1) return std::nullopt;
      return num(k == 0 ? 1.0 : 0.0);
    case Fn::IfElseFn:
      if (n != 3 || k > 2) return std::nullopt;
      if (k == 0) return num(0.0);
      if (k == 1) return RExpr::if_else(args[0], num(1.0), num(0.0));
      return RExpr::if_else(args[0], num(0.0), num(1.0));
    case Fn::Clamp: {
      if (n != 3) return std::nullopt;
      const RExpr& x = args[0];
      const RExpr& lo = args[1];
      const RExpr& hi = args[2];
      // The value is lo below the interval and hi above it, so each bound has
      // the unit partial where it is active (and the three partials sum to 1).
      // Constant bounds never reach here: the chain rule skips arguments that
      // do not depend on the symbol.
      if (k == 0)
        return RExpr::if_else(call2("<", x, lo), num(0.0),
                              RExpr::if_else(call2(">", x, hi), num(0.0), num(1.0)));
      if (k == 1) return ind(call2("<", x, lo));
      if (k == 2) return RExpr::if_else(call2("<", x, lo), num(0.0), ind(call2(">", x, hi)));
      return num(0.0);
    }
    case Fn::Mid: {
      if (n != 3 || k > 2) return std::nullopt;
      const RExpr& a = args[0];
      const RExpr& b = args[1];
      const RExpr& c = args[2];
      if (k == 2)
        return ind(RExpr::if_else(call2(">=", c, call2("min", a, b)),
                                  ind(call2("<=", c, call2("max", a, b))), num(0.0)));
      return mid_bound_partial(a, b, c, k);
    }
    case Fn::KfStep:
      if (n != 4 || k > 3) return std::nullopt;
      if (k == 0) return kf_gain(args[2]);
      if (k == 1) return RExpr::sub(num(1.0), kf_gain(args[2]));
      return num(0.0);
    case Fn::SmoothUpwind:
      return smooth_upwind(args, k);
    case Fn::Sum:
      return num(1.0);
    case Fn::Mean:
      return num(1.0 / static_cast<double>(n));
    case Fn::Logic2:
      if (n != 2) return std::nullopt;
      return num(0.0);
    case Fn::Not:
      if (n != 1) return std::nullopt;
      return num(0.0);
    default:
      if (n != 1 || k != 0) return std::nullopt;
      return unary_rule(fn, args[0]);
  }
}

}  // namespace kivo_flat::diff::external
