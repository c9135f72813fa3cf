/*
 * Checks symbolic Jacobians from construction to evaluation, using central differences of the
 * causal residual as the numeric reference. A small three-unknown system feeds most tests, some
 * through `SymJac::build` and the reuse store and others straight through the forward and reverse
 * core builders, in tree and graph form. Profile counters show whether a call built a form or
 * found one, so those tests compare against counts taken beforehand. The remaining cases cover
 * error texts, rows too large to differentiate, the profile line and the structure report.
 */
#include "kivo_solve/solve/symbolic/symjac.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_solve/solve/symbolic/cache.hpp"
#include "kivo_solve/solve/symbolic/core.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::symbolic {
namespace {

using namespace kivo_structure::test_support;
using kivo_structure::causal::CausalBlock;
using kivo_structure::causal::CausalStep;
using kivo_structure::causal::CausalPlan;

// A counter that has not been bumped yet has no table entry and reads as 0.
uint64_t counter(std::string_view name) {
  for (const auto& [n, v] : kivo_core::profile::counter_table())
    if (n == name) return v;
  return 0;
}

// Three torn unknowns x (a state), y, z and one assignment w = y*z; rows
// with calls, powers, a quotient, a conditional and a time derivative.
struct System {
  Flat f;
  SymId x, y, z, w, p;
  CausalPlan plan;
  // `pv` is the value of parameter p. Passing a different one gives a system with the same
  // equations but another parameter hash, which the reuse test relies on.
  explicit System(double pv = 2.0) {
    x = var(f, "x", VarRole::State);
    y = var(f, "y");
    z = var(f, "z");
    w = var(f, "w");
    p = param(f, "p", pv);
    f.push_eq(RExpr::sub(RExpr::add(RExpr::der(x), RExpr::mul(S(x), S(w))), RExpr::call("sin", {S(z)})));
    f.push_eq(RExpr::sub(RExpr::add(RExpr::pow(S(y), C(3)), RExpr::div(RExpr::call("exp", {S(x)}),
                                                                        RExpr::add(C(1), RExpr::mul(S(z), S(z))))),
                         S(p)));
    f.push_eq(RExpr::add(RExpr::if_else(RExpr::call(">", {S(x), C(0)}), RExpr::mul(S(z), S(y)), RExpr::sub(S(z), S(y))),
                         RExpr::pow(S(z), S(x))));
    f.push_eq(eq(S(w), RExpr::mul(S(y), S(z))));
    // The first three steps carry no solution, so equations 0 to 2 remain residuals of the torn
    // block. The last one solves equation 3 for w, so w is replaced by y*z and does not become a
    // Jacobian column.
    plan.steps = {CausalStep{0, std::nullopt, std::nullopt, 0}, CausalStep{0, std::nullopt, std::nullopt, 1},
                  CausalStep{0, std::nullopt, std::nullopt, 2}, CausalStep{0, RExpr::mul(S(y), S(z)), w, 3}};
    plan.blocks = {CausalBlock{{0, 1, 2}, {x, y, z}}};
  }
};

// Central differences of the causal residual in each torn unknown.
std::vector<std::vector<double>> fd_jacobian(const System& s, const Causal& cf, std::span<const double> x,
                                             std::span<const double> base, const DerivApprox& approx) {
  // Column c comes from two residual evaluations that differ only in unknown c, at x[c] + h and
  // x[c] - h. The truncation error shrinks with h squared, so with h = 1e-6 the remaining error is
  // mostly rounding.
  const size_t n = x.size();
  std::vector<std::vector<double>> j(n, std::vector<double>(n, 0.0));
  for (size_t c = 0; c < n; ++c) {
    std::vector<double> hi(x.begin(), x.end()), lo(x.begin(), x.end());
    const double h = 1e-6;
    hi[c] += h;
    lo[c] -= h;
    // The state's previous values sit in its own slot of base-sized vectors;
    // moving x moves the BDF2 estimate through env_at.
    auto a = cf.eval(s.f, hi, base, approx, 0.0);
    auto b = cf.eval(s.f, lo, base, approx, 0.0);
    for (size_t r = 0; r < n; ++r) j[r][c] = (a->second[r] - b->second[r]) / (2 * h);
  }
  return j;
}

TEST(SymbolicJacobian, AgreesWithFiniteDifferencesInEveryMode) {
  System s;
  const Causal cf = Causal::of(s.f, s.plan);
  const std::vector<double> base{0, 0, 0, 0};
  const std::vector<double> prev{0.4, 0, 0, 0}, prev2{0.3, 0, 0, 0};
  // The BDF2 approximation makes der(x) depend on x, so the step's shift has to show up in entry
  // (0, 0). With nothing but zero-shift cases, a builder that dropped the shift would still pass.
  const DerivApprox bdf2 = DerivApprox::Bdf2{0.1, 0.2, prev, prev2};
  const std::vector<double> at{0.7, 1.3, 0.9};
  const auto fd = fd_jacobian(s, cf, at, base, bdf2);
  for (bool reverse : {false, true}) {
    for (bool dag : {false, true}) {
      SCOPED_TRACE(testing::Message() << "reverse=" << reverse << " dag=" << dag);
      // The parts and the core are made anew for each combination, and `SymJac` is filled in by
      // hand. That bypasses `SymJac::build`, which offers no way to choose the direction or the
      // form.
      SymJacParts parts = SymJacParts::of(s.f, cf);
      const size_t n = parts.unknowns.size();
      SymJacCore core = reverse ? build::build_symbolic_core_reverse_as(parts.rows, parts.unknowns, parts.incidence,
                                                                        n, bdf2.shift(), dag)
                                : build::build_symbolic_core_forward_as(parts.rows, parts.unknowns, parts.incidence,
                                                                        n, bdf2.shift(), dag);
      ASSERT_TRUE(core.ok);
      EXPECT_EQ(core.reverse_rows, reverse ? 2u : 0u);  // the conditional row falls back
      EXPECT_EQ(std::holds_alternative<build::JacForm::Dag>(core.form.v), dag);
      SymJac jac{bdf2, core.cols, std::make_shared<const build::JacForm>(std::move(core.form)), &s.f, &cf, base, 0.0,
                 true};
      auto m = jac.dense(at, 1.0, 0.0);
      ASSERT_TRUE(m.has_value() && m->ok());
      for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
          EXPECT_NEAR((**m)[r][c], fd[r][c], 1e-6) << "entry (" << r << ", " << c << ")";
      // The second evaluation uses a scale and a diagonal together. An entry of 2 becomes 0.5 * 2
      // + 1 = 2 on the diagonal and 0.5 * 2 = 1 elsewhere, which shows that the scale leaves the
      // diagonal term alone.
      auto t = jac.triplets(at, 0.5, 1.0);
      ASSERT_TRUE(t.has_value() && t->ok());
      std::vector<std::vector<double>> from_triplets(n, std::vector<double>(n, 0.0));
      for (const auto& [r, c, v] : **t) from_triplets[r][c] += v;
      for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c)
          EXPECT_NEAR(from_triplets[r][c], 0.5 * fd[r][c] + (r == c ? 1.0 : 0.0), 1e-6);
    }
  }
}

TEST(SymbolicJacobian, ForwardEdgeCasesAndDiagonal) {
  const RExpr xx = RExpr::sub(RExpr::sym(SymId{0}), RExpr::sym(SymId{0}));
  const std::vector<SymId> unknowns{SymId{0}, SymId{1}};
  // Row 0: x - x gives the constant 0 entry; row 1's columns are out of
  // range; row 2 has no incidence list.
  const std::vector<std::vector<uint32_t>> inc{{0}, {2, 5}};
  auto core = build::build_symbolic_core_forward_as({xx, RExpr::sym(SymId{1}), RExpr::sym(SymId{1})}, unknowns, inc,
                                                    2, 0.0, false);
  EXPECT_TRUE(core.ok);
  const auto& t = std::get<build::JacForm::Trees>(core.form.v);
  // The number of entry rows follows the number of rows, 3, and not the number of incidence lists,
  // 2.
  ASSERT_EQ(t.entries.size(), 3u);
  ASSERT_EQ(t.entries[0].size(), 1u);
  // The zero derivative stays as an explicit entry, so the sparsity pattern follows the incidence
  // and not the values.
  EXPECT_EQ(t.entries[0][0].second, RExpr::constant(0.0));
  EXPECT_TRUE(t.entries[1].empty());
  auto rev = build::build_symbolic_core_reverse_as({xx}, unknowns, {{0}}, 2, 0.0, false);
  EXPECT_EQ(std::get<build::JacForm::Trees>(rev.form.v).entries[0][0].second, RExpr::constant(0.0));
  // An opaque derivative in an entry lowers ok, in both forms.
  const RExpr opaque = RExpr::mul(RExpr::sym(SymId{0}), RExpr::opaque_derivative("cp", {RExpr::sym(SymId{1})}, SymId{1}, 0));
  for (bool dag : {false, true}) {
    auto c = build::build_symbolic_core_forward_as({opaque}, unknowns, {{0}}, 2, 0.0, dag);
    EXPECT_FALSE(c.ok) << dag;
  }

  using L = std::vector<std::pair<uint32_t, double>>;
  // With row 1 the four cases are: a zero diagonal leaves the list as it is, an existing entry
  // grows from 3 to 3.5, a missing one is appended as 0.5, and a NaN diagonal does not count as
  // zero but lands in the row.
  EXPECT_EQ(build::add_diag(1, L{{0, 2.0}, {1, 3.0}}, 0.0), (L{{0, 2.0}, {1, 3.0}}));
  EXPECT_EQ(build::add_diag(1, L{{0, 2.0}, {1, 3.0}}, 0.5), (L{{0, 2.0}, {1, 3.5}}));
  EXPECT_EQ(build::add_diag(1, L{{0, 2.0}}, 0.5), (L{{0, 2.0}, {1, 0.5}}));
  EXPECT_TRUE(std::isnan(build::add_diag(0, L{}, std::nan(""))[0].second));
}

TEST(SymbolicJacobian, ReuseStoreHitsMissesAndEvicts) {
  ASSERT_TRUE(cache::reuse_enabled());
  System s;
  const Causal cf = Causal::of(s.f, s.plan);
  const std::vector<double> base{0, 0, 0, 0};
  // The counters keep running across tests, so every later expectation is an offset from these
  // starting values.
  const uint64_t calls = counter("symjac_call"), builds = counter("symjac_build"), hits = counter("symjac_hit");
  const SymJac a = SymJac::build(s.f, cf, base, DerivApprox{}, 0.0);
  const SymJac b = SymJac::build(s.f, cf, base, DerivApprox{}, 0.0);
  EXPECT_EQ(counter("symjac_call"), calls + 2);
  EXPECT_EQ(counter("symjac_build"), builds + 1);
  EXPECT_EQ(counter("symjac_hit"), hits + 1);
  // Equal pointers prove that the second call shares the stored form instead of holding an equal
  // copy.
  EXPECT_EQ(a.form.get(), b.form.get());
  EXPECT_TRUE(b.ok);

  // A changed parameter misses; eight newer keys evict the first.
  for (int k = 0; k < 8; ++k) {
    // The values 10 to 17 give eight keys that differ from each other and from the first system,
    // whose p is 2. With the first build that makes 1 + 8 = 9 builds.
    System other(10.0 + k);
    const Causal co = Causal::of(other.f, other.plan);
    SymJac::build(other.f, co, base, DerivApprox{}, 0.0);
  }
  EXPECT_EQ(counter("symjac_build"), builds + 9);
  // The first key has been pushed out by now, so this call builds for the tenth time. `a` still
  // holds the old form, so its address cannot have been reused and the pointer comparison below is
  // meaningful.
  const SymJac again = SymJac::build(s.f, cf, base, DerivApprox{}, 0.0);
  EXPECT_EQ(counter("symjac_build"), builds + 10);
  EXPECT_NE(again.form.get(), a.form.get());

  // +0.0 and -0.0 shifts are different keys.
  cache::SymJacKey k1{{SymId{0}}, {{0}}, {1}, std::bit_cast<uint64_t>(0.0), 0, 0};
  cache::SymJacKey k2 = k1;
  // The two zeros compare equal as doubles but differ in the sign bit, so a key holding the bits
  // tells them apart.
  k2.alpha_bits = std::bit_cast<uint64_t>(-0.0);
  EXPECT_FALSE(cache::same_key(k1, k2));
  EXPECT_EQ(cache::params_hash(Flat{}), 0u);
}

TEST(SymbolicJacobian, DeclinesErrorsAndNaming) {
  System s;
  const Causal cf = Causal::of(s.f, s.plan);
  const std::vector<double> base{0, 0, 0, 0};
  SymJac off = SymJac::build(s.f, cf, base, DerivApprox{}, 0.0);
  // Clearing the flag on a usable form shows that `ok` alone decides; the intact form behind it is
  // not consulted.
  off.ok = false;
  EXPECT_FALSE(off.triplets(std::vector<double>{1, 1, 1}, 1, 0).has_value());
  EXPECT_FALSE(off.dense(std::vector<double>{1, 1, 1}, 1, 0).has_value());

  SymJac j = SymJac::build(s.f, cf, base, DerivApprox{}, 0.0);
  const SolveError e = j.entry_error(0, 3, kivo_eval::EvalError{kivo_eval::EvalError::Kind::BuiltinDomain, "x"});
  EXPECT_EQ(e.text(), "symbolic Jacobian entry (row 0, column 3 `#3`) failed to evaluate: builtin domain error: x");
  EXPECT_EQ(j.entry_error(1, 1, {}).get_if<SolveError::JacobianEval>()->column, "y");
  SymJac unnamed = j;
  // Interning an empty path gives a symbol with an empty dotted name, which exercises the second
  // way of reaching the numbered fallback.
  unnamed.cols[2] = s.f.symbols.intern(std::vector<std::string>{});
  EXPECT_EQ(unnamed.entry_error(0, 2, {}).get_if<SolveError::JacobianEval>()->column, "#2");

  // A failing call in an entry names the entry.
  Flat f;
  const SymId u = var(f, "m.u");
  f.push_eq(RExpr::call("nosuch", {S(u)}));
  CausalPlan plan;
  plan.steps = {CausalStep{std::nullopt, std::nullopt, u, 0}};
  const Causal one = Causal::of(f, plan);
  const RExpr failing = RExpr::mul(S(u), RExpr::call("nosuch", {S(u)}));
  symdag::SymDagTable table;
  // The same failing expression is placed by hand in a graph and in a tree form, so both
  // evaluation paths must produce an identical message. The builders are left out because the test
  // needs this exact entry.
  table.entries = {{{0, table.dag.intern_tree(failing)}}};
  const std::vector<std::shared_ptr<const build::JacForm>> forms = {
      std::make_shared<const build::JacForm>(build::JacForm{build::JacForm::Trees{{failing}, {{{0, failing}}}, 3}}),
      std::make_shared<const build::JacForm>(build::JacForm{build::JacForm::Dag{table, false, {failing}}}),
  };
  const std::vector<double> base1{0.0};
  for (const auto& form : forms) {
    SymJac bad{DerivApprox{}, {u}, form, &f, &one, base1, 0.0, true};
    auto t = bad.triplets(std::vector<double>{1.0}, 1, 0);
    ASSERT_TRUE(t.has_value());
    ASSERT_FALSE(t->ok());
    EXPECT_EQ(t->error().text(),
              "symbolic Jacobian entry (row 0, column 0 `m.u`) failed to evaluate: unknown function 'nosuch'");
  }

  // More rows than columns cannot form a square matrix.
  SymJac tall = j;
  // Three rows remain in the form while two columns are left, so `dense` must refuse before it
  // touches the diagonal cell of row 2.
  tall.cols.resize(2);
  auto d = tall.dense(std::vector<double>{1, 1, 1}, 1, 0);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->error().text(), "not square: 3 equations vs 2 unknowns");
}

TEST(SymbolicJacobian, OversizedRowsAreNotDifferentiated) {
  Flat f;
  std::vector<SymId> xs{var(f, "x0")};
  CausalPlan plan;
  for (int i = 1; i <= 60; ++i) {
    xs.push_back(var(f, "x" + std::to_string(i)));
    // Each variable is the square of the one before it, so x60 written out in x0 alone has 2^60
    // occurrences of x0. Forming that row has to be refused by size, since it could not finish.
    const RExpr sol = RExpr::mul(S(xs[i - 1]), S(xs[i - 1]));
    f.push_eq(eq(S(xs[i]), sol));
    plan.steps.push_back(CausalStep{std::nullopt, sol, xs[i], static_cast<uint32_t>(i - 1)});
  }
  f.push_eq(eq(S(xs.back()), C(1)));
  // The last equation, number 60, is the block's single residual, and x0 is its single torn
  // unknown.
  plan.blocks = {CausalBlock{{60}, {xs[0]}}};
  const Causal cf = Causal::of(f, plan);
  const std::vector<double> base(61, 1.0);
  const SymJac j = SymJac::build(f, cf, base, DerivApprox{}, 0.0);
  EXPECT_FALSE(j.ok);
  EXPECT_FALSE(j.triplets(std::vector<double>{1.0}, 1, 0).has_value());
  EXPECT_FALSE(symbolic_jacobian_structure(f, cf, DerivApprox{}).ok);
}

TEST(SymbolicJacobian, BuildProfileLine) {
  const RExpr row = RExpr::mul(S(SymId{0}), S(SymId{1}));
  const std::vector<SymId> unknowns{SymId{0}, SymId{1}};
  auto trees = build::build_symbolic_core_forward_as({row}, unknowns, {{0, 1}}, 2, 0.0, false);
  auto graph = build::build_symbolic_core_forward_as({row}, unknowns, {{0, 1}}, 2, 0.0, true);
  kivo_core::sink::Capture cap;
  // This call comes before the variable is set and must print nothing: three calls, but two
  // expected lines.
  note_build_profile(trees.form, 2);
  // An empty value is enough to turn the profile line on. The variable belongs to the whole
  // process, so it is unset again before the expectation.
  setenv("KIVO_PROFILE", "", 1);
  note_build_profile(trees.form, 2);
  note_build_profile(graph.form, 2);
  unsetenv("KIVO_PROFILE");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "[prof] symjac rows=1 row_sym_occurrences=2 entries=2 table_nodes=2 "
                             "entry_sym_occurrences=2 entry_node_occurrences=2",
                             "[prof] symjac rows=1 row_sym_occurrences=2 entries=2 table_nodes=2 dag_nodes=2 "
                             "dag_entry_nodes=2",
                         }));
}

TEST(SymbolicJacobian, StructureKeepsZeroEntries) {
  System s;
  const Causal cf = Causal::of(s.f, s.plan);
  const SymJacStructure st = symbolic_jacobian_structure(s.f, cf, DerivApprox{});
  EXPECT_TRUE(st.ok);
  EXPECT_EQ(st.rows.size(), 3u);
  EXPECT_EQ(st.cols, (std::vector<SymId>{s.x, s.y, s.z}));
  ASSERT_EQ(st.entries.size(), 3u);
  // Row 0 depends on all three unknowns, because its w stands for y*z: the derivative in y is x*z,
  // though y does not appear in the equation as written.
  EXPECT_EQ(st.entries[0].size(), 3u);
}

}  // namespace
}  // namespace kivo_solve::solve::symbolic
