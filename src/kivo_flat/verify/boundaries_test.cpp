// Tests of the boundary verifiers, the core-layer checks and the cache-key
// check, including rows at and beyond the depth guard.
#include "kivo_flat/verify/boundaries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_flat/flat/thread_counts_test_support.hpp"
#include "kivo_flat/verify/code_layer.hpp"
#include "kivo_flat/verify/core_layer.hpp"
#include "kivo_flat/verify/verify_test_support.hpp"

namespace kivo_flat::verify {
namespace {

using namespace testing_support;
using kivo_core::units::Dim;
using kivo_syntax::ast::FunctionKind;

using kivo_flat::flat::test_support::for_thread_counts;

TEST(VerifyExprDepth, Measures) {
  Model m;
  struct Case {
    const char* name;
    RExpr e;
    std::size_t expected;
  };
  const Case cases[] = {
      {"symbol", Model::S(m.x), 1},
      {"(a + b) * c", RExpr::mul(RExpr::add(Model::S(m.x), Model::S(m.y)), Model::S(m.z)), 3},
      {"if-else third branch", RExpr::if_else(RExpr::boolean(true), RExpr::constant(1), RExpr::neg(Model::S(m.x))), 3},
      {"at the guard", deep_row(m.x, core_layer::kDepthGuard), core_layer::kDepthGuard},
      {"stops one past the guard", deep_row(m.x, core_layer::kDepthGuard + 2), core_layer::kDepthGuard + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core_layer::expr_depth(c.e), c.expected);
  }
}

TEST(VerifyCoreLayer, Findings) {
  kivo_hir::Hir hir;
  add_function(hir, "pf", FunctionKind::Pure);
  add_function(hir, "ef", FunctionKind::External);
  Model m = balanced();
  m.flat.push_eq(RExpr::add(RExpr::call("pf", {Model::S(m.x)}), RExpr::call("qf", {RExpr::call("pf", {})})));
  m.flat.push_eq(RExpr::call("ef", {RExpr::call("sin", {Model::S(m.x)})}));
  // Row 300 is too deep; it lies outside the simplification sample but not
  // outside the depth check.
  while (m.flat.eqs.size() < 300) m.flat.push_eq(Model::S(m.y));
  m.flat.push_eq(deep_row(m.x, core_layer::kDepthGuard + 1));

  const auto got = core_layer::check_core(hir, m.flat);
  EXPECT_EQ(codes_at(got), (std::vector<std::string>{"I12@equation 3", "I15@equation 300"}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].count, 2u);
  EXPECT_EQ(got[0].message, "pure function `pf` was not inlined");
  EXPECT_EQ(got[1].message, "expression exceeds the depth guard (1000000)");
}

// Enough rows for the rows to be checked in runs on several threads, with
// findings near the edges of the runs of every thread count and a row
// giving two: each count reports them in row order, as one thread does.
TEST(VerifyCoreLayer, RunsReportInRowOrder) {
  kivo_hir::Hir hir;
  add_function(hir, "pf", FunctionKind::Pure);
  Model m = balanced();
  const std::size_t n = 20000;
  std::vector<std::string> want;
  while (m.flat.eqs.size() < n) {
    const std::size_t i = m.flat.eqs.size();
    if (i == 12345) {
      m.flat.push_eq(RExpr::add(RExpr::call("pf", {}), deep_row(m.x, core_layer::kDepthGuard + 1)));
      want.push_back("I12@equation 12345");
      want.push_back("I15@equation 12345");
    } else if (i % 499 == 0 && i > 0) {
      m.flat.push_eq(RExpr::call("pf", {Model::S(m.x)}));
      want.push_back(fmt::format("I12@equation {}", i));
    } else {
      m.flat.push_eq(Model::S(m.y));
    }
  }
  for_thread_counts([&] { EXPECT_EQ(codes_at(core_layer::check_core(hir, m.flat)), want); });
}

// Rows enough to be read in runs, naming undeclared symbols first met in
// different runs, again in later ones, and beyond the symbol table: every
// thread count gives the set one pass gives, filled in the same order.
TEST(VerifyBoundaries, UndeclaredReferencedInRuns) {
  Model m = balanced();
  std::vector<SymId> ghosts;
  for (int k = 0; k < 6; ++k) ghosts.push_back(m.sym(fmt::format("ghost{}", k)));
  const SymId beyond{static_cast<uint32_t>(m.flat.symbols.size() + 50)};
  const std::size_t n = 20000;
  while (m.flat.eqs.size() < n) {
    const std::size_t i = m.flat.eqs.size();
    RExpr row = RExpr::sub(Model::S(m.x), Model::S(m.p));
    if (i % 3001 == 7) row = RExpr::add(row, Model::S(ghosts[(i / 3001) % ghosts.size()]));
    if (i == 15000) row = RExpr::add(Model::S(beyond), row);
    if (i == 19999) row = RExpr::add(Model::S(ghosts[5]), Model::S(ghosts[0]));
    m.flat.push_eq(std::move(row));
  }
  flat::types::FlatEvent ev;
  ev.trigger = flat::types::EventTrigger::Condition{Model::S(m.sym("late"))};
  m.flat.events.push_back(ev);
  std::vector<SymId> one;
  for_thread_counts([&] {
    const boundaries::SymSet got = boundaries::undeclared_referenced(m.flat);
    const std::vector<SymId> order(got.begin(), got.end());
    if (one.empty()) one = order;
    EXPECT_EQ(order, one);
  });
  std::vector<SymId> sorted = one;
  std::sort(sorted.begin(), sorted.end());
  std::vector<SymId> want = ghosts;
  want.push_back(m.sym("late"));
  want.push_back(beyond);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted, want);
}

TEST(VerifyBoundaries, DepthGuardSamplesFirstRows) {
  Model m = balanced();
  m.flat.push_eq(deep_row(m.x, core_layer::kDepthGuard + 1));
  while (m.flat.eqs.size() < 300) m.flat.push_eq(Model::S(m.y));
  m.flat.push_eq(deep_row(m.x, core_layer::kDepthGuard + 1));  // row 300: not sampled
  const auto got = boundaries::verify_expr_depth_guard(m.flat);
  EXPECT_EQ(codes_at(got), std::vector<std::string>{"I15@equation 3"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "expression exceeds the depth guard (1000000, measured=1000001)");
  EXPECT_TRUE(boundaries::verify_simplify_idempotent(m.flat).empty());
}

TEST(VerifyBoundaries, Undeclared) {
  Model m = balanced();
  const SymId scoped = m.flat.symbols.intern({"a", "b", "w"});
  m.flat.register_scope(std::vector<std::string>{"a", "b"}, "Inner");
  const SymId gen = m.sym("__mncp_sa_1");
  const SymId plain = m.sym("q");
  m.flat.push_eq(RExpr::add(Model::S(plain), RExpr::add(Model::S(gen), Model::S(plain))));
  flat::types::FlatEvent ev;
  ev.trigger = flat::types::EventTrigger::Compare{Model::S(scoped), flat::types::CmpOp::Gt, RExpr::der(plain)};
  m.flat.events.push_back(ev);

  const auto [known, referenced] = boundaries::collect_known_and_referenced(m.flat);
  EXPECT_TRUE(known.count(m.t) && known.count(m.p) && known.count(m.x));
  const auto got = boundaries::verify_undeclared_with(m.flat, known, referenced);
  EXPECT_EQ(codes_at(got), (std::vector<std::string>{"I26@symbol `w` in scope `a.b`", "I26@symbol `q`"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].count, 1u);
  EXPECT_EQ(got[0].message, "referenced by a residual or event but never declared");
}

// The flag-table form names the same symbols as the two sets, also for an
// identifier beyond the symbol table and for event targets and pre-values.
TEST(VerifyBoundaries, UndeclaredFromFlagsMatchesTheSets) {
  Model m = balanced();
  const SymId scoped = m.flat.symbols.intern({"a", "b", "w"});
  m.flat.register_scope(std::vector<std::string>{"a", "b"}, "Inner");
  const SymId plain = m.sym("q");
  const SymId target = m.sym("r");
  const SymId beyond(static_cast<uint32_t>(m.flat.symbols.size() + 5));
  m.flat.push_eq(RExpr::add(Model::S(plain), RExpr::add(Model::S(m.x), Model::S(plain))));
  flat::types::FlatEvent ev;
  ev.trigger = flat::types::EventTrigger::Condition{RExpr::sub(Model::S(scoped), Model::S(beyond))};
  ev.actions.push_back({target, Model::S(m.p)});
  ev.pre_values.push_back({m.x, Model::S(m.t)});
  m.flat.events.push_back(ev);

  const auto [known, referenced] = boundaries::collect_known_and_referenced(m.flat);
  const auto from_sets = boundaries::verify_undeclared_with(m.flat, known, referenced);
  const auto flagged = boundaries::undeclared_referenced(m.flat);
  EXPECT_EQ(flagged, (boundaries::SymSet{scoped, plain, target, beyond}));
  const auto from_flags = boundaries::verify_undeclared_with(m.flat, {}, flagged);
  EXPECT_EQ(codes_at(from_flags), codes_at(from_sets));
  EXPECT_EQ(codes_at(from_flags), (std::vector<std::string>{"I26@symbol `w` in scope `a.b`", "I26@symbol `q`",
                                                            "I26@symbol `r`",
                                                            fmt::format("I26@symbol `#{}`", beyond.value)}));
}

// Two readings the row check must not count as disagreements: the rate of
// a dimensionless state measured per second, and a constant of the rows
// that carries a length (a grid spacing). The same rows with a rate or a
// constant that fits neither reading still disagree.
TEST(VerifyBoundaries, DimensionsOfRatesAndGridLengths) {
  using kivo_core::units::registry::Unit;
  struct Case {
    const char* name;
    bool spacing_listed;
    std::vector<std::string> messages;
  };
  const std::string mismatch = "the two sides of this residual disagree in dimension: ";
  const Case cases[] = {
      {"spacing listed", true, {mismatch + "1 vs m"}},
      {"spacing a plain number", false, {mismatch + "m vs 1", mismatch + "1 vs m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    // x dimensionless, y in seconds, a.b.z in metres.
    m.flat.declared_units.emplace(m.x, Unit{1.0, 0.0, Dim::dimensionless()});
    m.flat.declared_units.emplace(m.y, Unit{1.0, 0.0, *Dim::base("s")});
    m.flat.declared_units.emplace(m.z, Unit{1.0, 0.0, *Dim::base("m")});
    const RExpr spacing = RExpr::constant(0.25);
    if (c.spacing_listed) m.flat.const_lengths.add(spacing, 1);
    m.flat.push_eq(RExpr::sub(RExpr::der(m.x), RExpr::div(RExpr::sub(RExpr::constant(1), Model::S(m.x)), Model::S(m.y))));
    m.flat.push_eq(RExpr::sub(Model::S(m.z), spacing));
    m.flat.push_eq(RExpr::sub(RExpr::der(m.x), Model::S(m.z)));  // neither 1 nor 1/s
    const auto got = boundaries::verify_dimensions(m.flat, hir_with_units());
    std::vector<std::string> messages;
    for (const auto& f : got) messages.push_back(f.message);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(VerifyBoundaries, Dimensions) {
  using kivo_core::units::registry::Unit;
  Model m;
  m.flat.declared_units.emplace(m.x, Unit{1.0, 0.0, *Dim::base("m")});
  m.flat.declared_units.emplace(m.y, Unit{1.0, 0.0, *Dim::base("s")});
  m.flat.push_eq(RExpr::sub(Model::S(m.x), Model::S(m.x)));
  m.flat.push_eq(RExpr::sub(Model::S(m.x), Model::S(m.y)));                   // mismatch
  m.flat.push_eq(RExpr::call("no_such_call", {Model::S(m.x), Model::S(m.y)}));  // other error

  const auto with_units = boundaries::verify_dimensions(m.flat, hir_with_units());
  const std::string loc = fmt::format("equation 1 [fp:{:016x}]", m.flat.eqs[1].fingerprint_content(m.flat.symbols));
  EXPECT_EQ(codes_at(with_units), std::vector<std::string>{"I27@" + loc});
  ASSERT_EQ(with_units.size(), 1u);
  EXPECT_EQ(with_units[0].location.size(), std::string("equation 1 [fp:]").size() + 16);
  // Both sides are declared: the warning names the two dimensions, and
  // declaring a unit is not the remedy.
  EXPECT_EQ(with_units[0].message, "the two sides of this residual disagree in dimension: m vs s");
  EXPECT_EQ(with_units[0].advice,
            "every symbol of the row has a declared unit; check the equation's terms against the units they are "
            "declared with");

  // Without a `<units>` block the units of the variables still count: the
  // rows are checked, and nothing claims that the analysis was skipped.
  const auto no_block = boundaries::verify_dimensions(m.flat, kivo_hir::Hir{});
  EXPECT_EQ(codes_at(no_block), std::vector<std::string>{"I27@" + loc});
  // With no unit anywhere the analysis is skipped, and says so.
  m.flat.declared_units.clear();
  const auto none = boundaries::verify_dimensions(m.flat, kivo_hir::Hir{});
  EXPECT_EQ(codes_at(none), std::vector<std::string>{"I27@<units>"});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].message, "the document declares no units; dimensional analysis is skipped for every residual");
}

TEST(VerifyBoundaries, NumericFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {1.0, std::nan(""), inf, -inf, std::numeric_limits<double>::max()};
  const auto got = boundaries::verify_numeric_finite(values);
  EXPECT_EQ(codes_at(got), (std::vector<std::string>{"I29@unknown #1", "I29@unknown #2", "I29@unknown #3"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message, "solution contains non-finite value (NaN)");
  EXPECT_EQ(got[1].message, "solution contains non-finite value (inf)");
  EXPECT_EQ(got[2].message, "solution contains non-finite value (-inf)");
}

TEST(VerifyCodeCacheKey, RequiredFields) {
  const Flat flat;
  const kivo_hir::Hir hir;
  EXPECT_TRUE(code_layer::verify_code_cache_key(flat, hir, code_layer::CacheKeyFields::all_participating()).empty());
  EXPECT_EQ(code_layer::CacheKeyFields::all_participating().fields.size(), 26u);

  auto fields = code_layer::CacheKeyFields::all_participating();
  fields.fields.erase("tuning_hash");
  fields.fields["line_search_trials"] = false;  // participates, not required
  auto got = code_layer::verify_code_cache_key(flat, hir, fields);
  EXPECT_EQ(codes_at(got), std::vector<std::string>{"I30@cache_key[tuning_hash]"});

  fields.fields["par_threads"] = false;
  got = code_layer::verify_code_cache_key(flat, hir, fields);
  EXPECT_EQ(codes_at(got), (std::vector<std::string>{"I30@cache_key[tuning_hash]", "I30@cache_key[par_threads]"}));

  got = code_layer::verify_code_cache_key(flat, hir, code_layer::CacheKeyFields{});
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().location, "cache_key[extern_decl_hash]");
  EXPECT_EQ(got.front().message,
            "AOT cache key is missing field `extern_decl_hash` — a change to it would silently "
            "produce wrong answers from a stale cache");
}

}  // namespace
}  // namespace kivo_flat::verify
