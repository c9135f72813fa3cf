// Shared helpers of the differentiation tests: tree builders, fake external
// functions and property provider, central finite-difference checks.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/sym.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_eval/registry.hpp"

namespace kivo_flat::diff::testing {

using kivo_core::RExpr;
using kivo_core::SymId;
namespace reg = kivo_eval::registry;

inline RExpr C(double v) { return RExpr::constant(v); }
inline RExpr B(bool v) { return RExpr::boolean(v); }
inline RExpr neg(RExpr a) { return RExpr::neg(std::move(a)); }
inline RExpr add(RExpr a, RExpr b) { return RExpr::add(std::move(a), std::move(b)); }
inline RExpr sub(RExpr a, RExpr b) { return RExpr::sub(std::move(a), std::move(b)); }
inline RExpr mul(RExpr a, RExpr b) { return RExpr::mul(std::move(a), std::move(b)); }
inline RExpr div(RExpr a, RExpr b) { return RExpr::div(std::move(a), std::move(b)); }
inline RExpr pow(RExpr a, RExpr b) { return RExpr::pow(std::move(a), std::move(b)); }
inline RExpr call(std::string name, std::vector<RExpr> args) {
  return RExpr::call(std::move(name), std::move(args));
}
inline RExpr tanh_of(RExpr a) { return RExpr::call("tanh", {std::move(a)}); }
inline RExpr ite(RExpr c, RExpr a, RExpr b) {
  return RExpr::if_else(std::move(c), std::move(a), std::move(b));
}

// Symbols x, y, z, p, q, u, v, w (identifiers 0..7 in that order).
struct Syms {
  kivo_core::sym::Symbols table;
  SymId x, y, z, p, q, u, v, w;
  Syms() {
    x = table.intern("x");
    y = table.intern("y");
    z = table.intern("z");
    p = table.intern("p");
    q = table.intern("q");
    u = table.intern("u");
    v = table.intern("v");
    w = table.intern("w");
  }
  RExpr X() const { return RExpr::sym(x); }
  RExpr Y() const { return RExpr::sym(y); }
  RExpr Z() const { return RExpr::sym(z); }
  RExpr P() const { return RExpr::sym(p); }
  RExpr Q() const { return RExpr::sym(q); }
  RExpr U() const { return RExpr::sym(u); }
  RExpr V() const { return RExpr::sym(v); }
  RExpr W() const { return RExpr::sym(w); }
  std::string text(const RExpr& e) const { return e.render(table); }
  std::string text(const std::optional<RExpr>& e) const {
    return e ? e->render(table) : std::string("<absent>");
  }
  size_t size() const { return table.size(); }
};

// Fake external-function declarations, values and property functions. The
// registry keeps pointers for the life of the process, so one static object
// serves every test; install() puts it back in place (other test files of the
// binary may install their own) and clears its tables.
struct FakeExterns final : reg::ExternMetadata, reg::PropertyProvider {
  std::set<std::string, std::less<>> names;
  std::map<std::string, reg::ExternDeriv, std::less<>> derivs;
  std::map<std::string, std::string, std::less<>> first_order_symbols;
  std::set<std::string, std::less<>> properties;

  bool is_extern(std::string_view name) const override { return names.count(name) != 0; }
  std::optional<reg::ExternDeriv> deriv(std::string_view name) const override {
    auto it = derivs.find(name);
    if (it == derivs.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> deriv_symbol(std::string_view name, uint32_t order) const override {
    auto it = first_order_symbols.find(name);
    if (order != 1 || it == first_order_symbols.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> declared_names() const override {
    return {names.begin(), names.end()};
  }
  bool all_deterministic() const override { return true; }
  bool is_property(std::string_view name) const override { return properties.count(name) != 0; }
  reg::CallAnswer call(std::string_view, std::span<const double>) const override {
    return std::optional<double>{};
  }

  static FakeExterns& instance() {
    static FakeExterns f;
    return f;
  }
  // Values of the fake external functions: ext2(a, b) = a^2 * b + sin(b),
  // ext1(a) = exp(0.5 a), and its registered derivative function.
  static reg::CallAnswer dispatch(std::string_view name, std::span<const double> a) {
    if (name == "ext2" && a.size() == 2) return std::optional<double>(a[0] * a[0] * a[1] + std::sin(a[1]));
    if (name == "ext1" && a.size() == 1) return std::optional<double>(std::exp(0.5 * a[0]));
    if (name == "__kivo_extern_d1_ext1" && a.size() == 1)
      return std::optional<double>(0.5 * std::exp(0.5 * a[0]));
    return std::optional<double>{};
  }
  static FakeExterns& install() {
    FakeExterns& f = instance();
    f.names.clear();
    f.derivs.clear();
    f.first_order_symbols.clear();
    f.properties.clear();
    reg::set_extern_metadata(f);
    reg::set_property_provider(f);
    reg::set_extern_dispatch(&FakeExterns::dispatch);
    return f;
  }
};

// A random point: values for every symbol of the table, drawn from [lo, hi].
inline std::vector<double> random_point(std::mt19937& rng, size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> out(n);
  for (double& v : out) v = d(rng);
  return out;
}

inline std::optional<double> value_at(const RExpr& e, std::span<const double> vals,
                                      std::span<const double> ders) {
  const kivo_eval::Env env = kivo_eval::Env::bare(vals, ders);
  auto r = kivo_eval::eval(e, env);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// Compares the symbolic derivative d (evaluated at vals, ders) with the
// central difference of f along the direction (dir, der_dir) of the value and
// derivative slots; the failure message shows both and their difference.
inline void expect_near_fd(const Syms& s, const RExpr& f, const RExpr& d,
                           std::span<const double> vals, std::span<const double> ders,
                           std::span<const double> dir, std::span<const double> der_dir,
                           double tol) {
  const std::optional<double> dv = value_at(d, vals, ders);
  ASSERT_TRUE(dv.has_value()) << "derivative does not evaluate: " << s.text(d);
  double scale = 0.0;
  for (double v : vals) scale = std::max(scale, std::abs(v));
  const double h = 1e-6 * std::max(1.0, scale);
  std::vector<double> vp(vals.begin(), vals.end()), vm(vals.begin(), vals.end());
  std::vector<double> dp(ders.begin(), ders.end()), dm(ders.begin(), ders.end());
  for (size_t i = 0; i < dir.size(); ++i) {
    vp[i] += h * dir[i];
    vm[i] -= h * dir[i];
  }
  for (size_t i = 0; i < der_dir.size(); ++i) {
    dp[i] += h * der_dir[i];
    dm[i] -= h * der_dir[i];
  }
  const std::optional<double> fp = value_at(f, vp, dp);
  const std::optional<double> fm = value_at(f, vm, dm);
  ASSERT_TRUE(fp && fm) << "function does not evaluate: " << s.text(f);
  const double fd = (*fp - *fm) / (2.0 * h);
  const double diff = std::abs(fd - *dv);
  EXPECT_LE(diff, tol * (1.0 + std::abs(fd)))
      << fmt::format("f = {}\nd = {}\nsymbolic {:.12g}, central difference {:.12g}, difference {:.3g}",
                     s.text(f), s.text(d), *dv, fd, diff);
}

// The partial by one symbol with derivative slots held fixed, or moved by
// der_coeff along with the symbol (the meaning of der_coeff).
inline void expect_partial_near_fd(const Syms& s, const RExpr& f, const RExpr& d, SymId sym,
                                   std::span<const double> vals, double tol,
                                   std::span<const double> ders = {}, double der_coeff = 0.0) {
  std::vector<double> dir(vals.size(), 0.0), der_dir(vals.size(), 0.0);
  dir[sym.index()] = 1.0;
  der_dir[sym.index()] = der_coeff;
  std::vector<double> fixed(vals.size(), 0.0);
  if (!ders.empty()) fixed.assign(ders.begin(), ders.end());
  expect_near_fd(s, f, d, vals, fixed, dir, der_dir, tol);
}

// A random expression over x, y, z and Der(x), Der(y) on which every rule of
// the partial derivative and of the row partials is exercised and which
// evaluates to finite values for arguments in [-2, 2]. With sparse_only the
// conditionals and symbolic powers that the single row pass does not take
// are left out.
inline RExpr random_expr(std::mt19937& rng, const Syms& s, int depth, bool sparse_only = false) {
  std::uniform_int_distribution<int> leaf_pick(0, 5);
  auto leaf = [&]() -> RExpr {
    switch (leaf_pick(rng)) {
      case 0: return s.X();
      case 1: return s.Y();
      case 2: return s.Z();
      case 3: return RExpr::der(s.x, 1);
      case 4: return RExpr::der(s.y, 1);
      default: return C(std::uniform_int_distribution<int>(-4, 4)(rng) * 0.5);
    }
  };
  if (depth <= 0) return leaf();
  auto sub_e = [&] { return random_expr(rng, s, depth - 1, sparse_only); };
  // A positive expression, safe as a divisor, a logarithm's argument or a
  // power's base.
  auto positive = [&] { RExpr a = sub_e(); return add(C(1.5), mul(a, a)); };
  switch (std::uniform_int_distribution<int>(0, 17)(rng)) {
    case 0: return leaf();
    case 1: return neg(sub_e());
    case 2: return add(sub_e(), sub_e());
    case 3: return sub(sub_e(), sub_e());
    case 4: case 5: return mul(sub_e(), sub_e());
    case 6: return div(sub_e(), positive());
    case 7: return pow(sub_e(), C(std::uniform_int_distribution<int>(2, 3)(rng)));
    case 8:
      if (sparse_only) return call("cos", {sub_e()});
      return pow(positive(), tanh_of(sub_e()));
    case 9: return call("sin", {sub_e()});
    case 10: return call("tanh", {sub_e()});
    case 11: return call("exp", {call("tanh", {sub_e()})});
    case 12: return call("log", {positive()});
    case 13: return call("sqrt", {positive()});
    case 14: return call("max", {sub_e(), sub_e()});
    case 15: return call("atan2", {sub_e(), positive()});
    case 16:
      if (sparse_only) return call("min", {sub_e(), call("foo", {sub_e()})});
      return ite(call("<", {sub_e(), sub_e()}), sub_e(), sub_e());
    default: return call("sum", {sub_e(), sub_e(), sub_e()});
  }
}

}  // namespace kivo_flat::diff::testing
