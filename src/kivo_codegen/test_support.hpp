// Small flat models, a fixture property provider and a private cache folder
// for the code generation tests.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_codegen::test {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;

inline RExpr c(double v) { return RExpr::constant(v); }
inline RExpr s(uint32_t i) { return RExpr::sym(SymId(i)); }
inline RExpr call(std::string name, std::vector<RExpr> args) { return RExpr::call(std::move(name), std::move(args)); }

// A model of `slots` symbols "s0", "s1", ...; the unknowns are the given
// symbols in column order and the rows are used as folded rows.
inline Flat model(size_t slots, const std::vector<uint32_t>& unknowns, std::vector<RExpr> rows) {
  Flat f;
  for (size_t i = 0; i < slots; ++i) f.symbols.intern("s" + std::to_string(i));
  for (uint32_t u : unknowns) f.vars.push_back({SymId(u), kivo_flat::flat::types::VarRole::Algebraic, 0.0});
  f.eqs = rows;
  f.folded_eqs = std::move(rows);
  return f;
}

// n rows over n unknowns: row i is s_i * s_i - (i + 1), or exp/pow forms.
inline Flat chain_model(size_t n) {
  std::vector<RExpr> rows;
  std::vector<uint32_t> unknowns;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unknowns.push_back(static_cast<uint32_t>(i));
    const RExpr x = s(static_cast<uint32_t>(i));
    switch (i % 3) {
      case 0: rows.push_back(RExpr::sub(RExpr::mul(x, x), c(static_cast<double>(i + 1)))); break;
      case 1: rows.push_back(RExpr::sub(call("exp", {x}), RExpr::mul(c(0.5), s(static_cast<uint32_t>(i - 1))))); break;
      default: rows.push_back(RExpr::add(RExpr::pow(x, c(2.0)), RExpr::div(s(static_cast<uint32_t>(i - 1)), c(3.0)))); break;
    }
  }
  return model(n, unknowns, std::move(rows));
}

// Reports "rho" and "cp" as property functions: rho(a, b) = a * 2 + b,
// cp() = 4.5.
class FixtureProvider final : public kivo_eval::registry::PropertyProvider {
 public:
  bool is_property(std::string_view name) const override { return name == "rho" || name == "cp"; }
  kivo_eval::registry::CallAnswer call(std::string_view name, std::span<const double> a) const override {
    if (name == "rho" && a.size() == 2) return std::optional<double>(a[0] * 2.0 + a[1]);
    if (name == "cp" && a.empty()) return std::optional<double>(4.5);
    return std::optional<double>();
  }
};

inline void install_fixture_provider() {
  static const FixtureProvider provider;
  kivo_eval::registry::set_property_provider(provider);
}

// Runs `body` in a child process, so a provider installed there stays there.
template <class F>
void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A private folder (mode 0700) removed at the end, also set as
// KIVO_AOT_CACHE while it lives.
class TempCache {
 public:
  TempCache() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_codegen_test_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    ::setenv("KIVO_AOT_CACHE", dir_.c_str(), 1);
  }
  ~TempCache() {
    ::unsetenv("KIVO_AOT_CACHE");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kivo_codegen::test
