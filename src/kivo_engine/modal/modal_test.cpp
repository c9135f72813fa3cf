/*
 * Checks the modal analysis on small models whose matrix or spectrum can be worked out by hand,
 * and on models it has to refuse. The model tests build a Flat in code, use the same rows for
 * `eqs` and `folded_eqs`, and call `analyze`, through `analyze_ok` where success is expected.
 * `lu_solve`, `eq_env`, `residual_norm_inf` and the error texts are also exercised directly. One
 * test registers an external function and its metadata and does not undo this, so the registration
 * outlasts it.
 */
#include "kivo_engine/modal/modal.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_eval/registry.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_engine::modal::modal {
namespace {

using namespace kivo_structure::test_support;
using Kind = ModalError::Kind;

RExpr D(SymId s) { return RExpr::der(s); }
RExpr mul(RExpr a, RExpr b) { return RExpr::mul(std::move(a), std::move(b)); }
RExpr add(RExpr a, RExpr b) { return RExpr::add(std::move(a), std::move(b)); }

// A failure is recorded without ending the calling test, which then receives an empty result.
// Callers therefore have to ASSERT a size before they index into it.
ModalResult analyze_ok(const Flat& f) {
  auto r = analyze(f);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : ModalResult{};
}

// Der(x) + 2x = 0 has rate coefficient 1 and slope 2, so A = −2/1. The start value 1 plays no part
// in the expected numbers: the equilibrium is x = 0, where the residual is exactly 0.
TEST(Analyze, FirstOrderDecay) {
  Flat f;
  const SymId x = var(f, "plant.x", VarRole::State, 1.0);
  f.eqs = {add(D(x), mul(C(2.0), S(x)))};
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  ASSERT_EQ(r.a_matrix.size(), 1u);
  EXPECT_DOUBLE_EQ(r.a_matrix[0][0], -2.0);
  ASSERT_EQ(r.eigenvalues.size(), 1u);
  EXPECT_DOUBLE_EQ(r.eigenvalues[0].re, -2.0);
  EXPECT_EQ(r.eigenvalues[0].im, 0.0);
  // Damping is −re/|λ|, here 2/2.
  EXPECT_DOUBLE_EQ(r.eigenvalues[0].damping(), 1.0);
  EXPECT_TRUE(r.stable);
  EXPECT_DOUBLE_EQ(r.max_real, -2.0);
  EXPECT_EQ(r.method, "symjac");
  EXPECT_FALSE(r.method_reason.has_value());
  EXPECT_EQ(r.states, std::vector<std::string>{"plant.x"});
  EXPECT_TRUE(r.algebraic.empty());
  EXPECT_EQ(r.equilibrium_residual, 0.0);
  ASSERT_EQ(r.modes.size(), 1u);
  EXPECT_EQ(r.modes[0].v.size(), 1u);
}

// An RC circuit (R = 1 kΩ, C = 1 mF, τ = RC = 1 s) decays with λ = −1/(RC)
// whichever way its capacitor row is written; a row whose rate coefficient
// depends on the state is linearised at the equilibrium.
TEST(Analyze, EachDifferentialRowIsSolvedForItsRateWithItsOwnCoefficient) {
  struct Case {
    const char* name;
    std::function<RExpr(SymId vc, SymId i, SymId cap)> capacitor;
    double lambda;
  };
  // Moved to one side as left minus right, the first three rows have the rate coefficients 1e-3,
  // −1 and −1e-3. Assuming a coefficient of 1, or dropping its sign, would break at least one of
  // them, while dividing by the real one gives −1 each time.
  const std::vector<Case> cases = {
      {"C*Der(vc) = i", [](SymId vc, SymId i, SymId cap) { return eq(mul(S(cap), D(vc)), S(i)); }, -1.0},
      {"i/C = Der(vc)", [](SymId vc, SymId i, SymId cap) { return eq(RExpr::div(S(i), S(cap)), D(vc)); }, -1.0},
      {"-C*Der(vc) = -i",
       [](SymId vc, SymId i, SymId cap) { return eq(RExpr::neg(mul(S(cap), D(vc))), RExpr::neg(S(i))); }, -1.0},
      // (1 + vc²)·C·Der(vc) = (1 + vc²)·i: at vc = Vs = 2 the coefficient is
      // 5·C and the right side's slope 5·(−1/R), so λ is still −1/(RC).
      {"(1+vc^2)*C*Der(vc) = (1+vc^2)*i",
       [](SymId vc, SymId i, SymId cap) {
         // The factor depends on vc, so the product rule adds a term 2·vc·i on the right. It
         // vanishes because i = 0 at the equilibrium, leaving only the factor 5 on both sides.
         const RExpr g = add(C(1.0), mul(S(vc), S(vc)));
         return eq(mul(mul(g, S(cap)), D(vc)), mul(g, S(i)));
       },
       -1.0},
  };
  for (const Case& c : cases) {
    Flat f;
    const SymId cap = param(f, "C", 1e-3);
    const SymId res = param(f, "R", 1e3);
    const SymId vs = param(f, "Vs", 2.0);
    const SymId vc = var(f, "vc", VarRole::State, 0.5);
    const SymId i = var(f, "i", VarRole::Algebraic, 0.0);
    // The second row is i = (Vs − vc)/R. At rest i = 0, hence vc = Vs = 2, although the state
    // starts at 0.5.
    f.eqs = {c.capacitor(vc, i, cap), eq(S(i), RExpr::div(RExpr::sub(S(vs), S(vc)), S(res)))};
    f.folded_eqs = f.eqs;
    const ModalResult r = analyze_ok(f);
    // The case name is streamed into each check, since an ASSERT ends the whole loop and the
    // message alone must tell which row form failed.
    ASSERT_EQ(r.eigenvalues.size(), 1u) << c.name;
    EXPECT_NEAR(r.eigenvalues[0].re, c.lambda, 1e-12) << c.name;
    EXPECT_EQ(r.eigenvalues[0].im, 0.0) << c.name;
    EXPECT_TRUE(r.stable) << c.name;
    EXPECT_EQ(r.method, "symjac") << c.name;
  }
}

TEST(Analyze, RefusesARowThatDoesNotDefineItsRate) {
  struct Case {
    const char* name;
    std::function<RExpr(SymId x)> row;
    std::string text;
  };
  // The second row has the coefficient 2·Der(x) + 1, which is 1 at rate 0. It passes for a usable
  // number, so only the check for dependence on the rate can refuse it.
  const std::vector<Case> cases = {
      // x·Der(x) = −x: the equilibrium x = 0 leaves no coefficient on the rate.
      {"zero coefficient", [](SymId x) { return eq(mul(S(x), D(x)), RExpr::neg(S(x))); },
       "modal: a differential row does not define its state's rate: differential row 0: ∂F/∂Der(x) = 0 at the "
       "equilibrium, so the row does not define the rate of `x`"},
      {"coefficient varies with the rate",
       [](SymId x) { return add(add(mul(D(x), D(x)), D(x)), S(x)); },
       "modal: a differential row does not define its state's rate: differential row 0: ∂F/∂Der(x) is not "
       "constant: it varies with the rate itself, so the row does not define one linear ODE"},
  };
  for (const Case& c : cases) {
    Flat f;
    const SymId x = var(f, "x", VarRole::State, 0.0);
    f.eqs = {c.row(x)};
    f.folded_eqs = f.eqs;
    auto r = analyze(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, Kind::RateCoefficient) << c.name;
    // The whole message is compared, including row number, symbol name and printed coefficient.
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(Analyze, DampedOscillatorGivesAConjugatePairPositiveFirst) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.3);
  const SymId v = var(f, "v", VarRole::State, -0.1);
  // The matrix is (0, 1; −4, −0.4), so λ² + 0.4λ + 4 = 0. That gives a real part of −0.2, an
  // imaginary part of ±√(4 − 0.04) ≈ ±1.98997 and a damping of 0.2/2 = 0.1.
  f.eqs = {eq(D(x), S(v)), eq(D(v), add(mul(C(-4.0), S(x)), mul(C(-0.4), S(v))))};
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  ASSERT_EQ(r.eigenvalues.size(), 2u);
  EXPECT_NEAR(r.eigenvalues[0].re, -0.2, 1e-12);
  EXPECT_NEAR(r.eigenvalues[0].im, 1.9899748742, 1e-9);
  EXPECT_NEAR(r.eigenvalues[1].re, -0.2, 1e-12);
  EXPECT_NEAR(r.eigenvalues[1].im, -1.9899748742, 1e-9);
  EXPECT_NEAR(r.eigenvalues[0].damping(), 0.1, 1e-12);
  // The mode flags follow the eigenvalue order, in which the positive imaginary part comes first.
  EXPECT_FALSE(r.modes[0].conjugate);
  EXPECT_TRUE(r.modes[1].conjugate);
  EXPECT_TRUE(r.stable);
  // The state columns follow the free unknowns of the causal form.
  std::vector<std::string> names = r.states;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"v", "x"}));
  EXPECT_TRUE(r.algebraic.empty());
}

// Four masses in a chain fixed at both ends: m·v_i' = k·(x_(i−1) − 2x_i +
// x_(i+1)) − c·v_i. The modes are known: ω_j² = (2k/m)(1 − cos(jπ/5)) and
// λ = −c/2 ± i·√(ω_j² − c²/4) for m = 1.
TEST(Analyze, SpringChainHasItsKnownSpectrumAndModes) {
  // With these numbers the smallest ω² is 100·(1 − cos 36°) ≈ 19.1, far above c²/4 = 0.0225. Each
  // of the four modes therefore oscillates and contributes a conjugate pair, eight eigenvalues in
  // all.
  const double k = 50.0, c = 0.3;
  const std::size_t masses = 4;
  Flat f;
  std::vector<SymId> x(masses), v(masses);
  for (std::size_t i = 0; i < masses; ++i) {
    x[i] = var(f, "m" + std::to_string(i) + ".x", VarRole::State, 0.01 * static_cast<double>(i));
    v[i] = var(f, "m" + std::to_string(i) + ".v", VarRole::State, 0.0);
  }
  for (std::size_t i = 0; i < masses; ++i) {
    f.eqs.push_back(eq(D(x[i]), S(v[i])));
    // An end mass simply lacks one neighbour term: the wall there does not move, so its
    // displacement is 0, while the −2x of the mass itself stays.
    RExpr spring = mul(C(-2.0), S(x[i]));
    if (i > 0) spring = add(spring, S(x[i - 1]));
    if (i + 1 < masses) spring = add(spring, S(x[i + 1]));
    f.eqs.push_back(eq(D(v[i]), add(mul(C(k), spring), mul(C(-c), S(v[i])))));
  }
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  ASSERT_EQ(r.eigenvalues.size(), 2 * masses);
  std::vector<double> want_im;
  for (std::size_t j = 1; j <= masses; ++j) {
    const double w2 = 2.0 * k * (1.0 - std::cos(static_cast<double>(j) * std::numbers::pi / 5.0));
    // Both signs are listed, because each mode appears as a pair.
    want_im.push_back(std::sqrt(w2 - c * c / 4.0));
    want_im.push_back(-want_im.back());
  }
  std::vector<double> got_im;
  for (const Eigenvalue& e : r.eigenvalues) {
    EXPECT_NEAR(e.re, -c / 2.0, 1e-10);
    EXPECT_NEAR(e.damping(), (c / 2.0) / e.magnitude(), 1e-12);
    got_im.push_back(e.im);
  }
  // The real parts are equal only up to rounding, so the order `analyze` returns can depend on
  // their last bits. Sorting both lists makes the comparison independent of that.
  std::sort(want_im.begin(), want_im.end());
  std::sort(got_im.begin(), got_im.end());
  for (std::size_t i = 0; i < want_im.size(); ++i) EXPECT_NEAR(got_im[i], want_im[i], 1e-10);
  EXPECT_TRUE(r.stable);
  for (std::size_t t = 0; t < r.modes.size(); ++t) {
    const Mode& m = r.modes[t];
    // The streamed dereference is evaluated only when the check fails, which is exactly when the
    // optional holds a value.
    EXPECT_FALSE(m.degenerate.has_value()) << *m.degenerate;
    // Each mode carries one complex entry in `p` per state, and these add up to 1 + 0i.
    ASSERT_EQ(m.p.size(), 2 * masses);
    double sum_re = 0.0, sum_im = 0.0;
    for (const Complex& p : m.p) {
      sum_re += p.re;
      sum_im += p.im;
    }
    EXPECT_NEAR(sum_re, 1.0, 1e-10);
    EXPECT_NEAR(sum_im, 0.0, 1e-10);
    // modes[t] belongs to eigenvalues[t]; the member of the pair with the negative imaginary part
    // is the one marked as conjugate.
    EXPECT_EQ(m.conjugate, r.eigenvalues[t].im < 0.0);
  }
}

TEST(Analyze, EliminatesTheAlgebraicBlock) {
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 1.0);
  const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
  // Substituting y = 2x into x' = −x + y gives x' = x, so A = 1. The differential row taken alone
  // would give −1 and look stable, so the sign of the result shows that the elimination took
  // place.
  f.eqs = {eq(D(x), add(RExpr::neg(S(x)), S(y))), eq(S(y), mul(C(2.0), S(x)))};
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  ASSERT_EQ(r.a_matrix.size(), 1u);
  EXPECT_NEAR(r.a_matrix[0][0], 1.0, 1e-12);
  EXPECT_FALSE(r.stable);
  EXPECT_NEAR(r.max_real, 1.0, 1e-12);
  EXPECT_EQ(r.algebraic, std::vector<std::string>{"y"});
  EXPECT_EQ(r.states, std::vector<std::string>{"x"});
}

TEST(Analyze, ARealPartOfZeroIsNotStable) {
  // x' = v, v' = -x: eigenvalues exactly ±i with zero real parts.
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  const SymId v = var(f, "v", VarRole::State, 0.0);
  f.eqs = {eq(D(x), S(v)), eq(D(v), RExpr::neg(S(x)))};
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  ASSERT_EQ(r.eigenvalues.size(), 2u);
  EXPECT_EQ(r.eigenvalues[0].re, 0.0);
  EXPECT_EQ(r.eigenvalues[0].im, 1.0);
  EXPECT_EQ(r.eigenvalues[1].im, -1.0);
  EXPECT_EQ(r.eigenvalues[0].damping(), 0.0);
  // Undamped motion neither grows nor decays. `analyze` asks for a real part strictly below 0, and
  // relaxing that to `<=` would fail here.
  EXPECT_FALSE(r.stable);
}

// An external function whose declared derivative cannot be evaluated: the
// rows evaluate, the symbolic entry does not, so the Jacobian falls back to
// finite differences.
class ProbeMetadata : public kivo_eval::registry::ExternMetadata {
 public:
  bool is_extern(std::string_view name) const override { return name == "modal_test_probe"; }
  // Declares one input with a first-order derivative, so that a symbolic Jacobian entry can be
  // formed for the call.
  std::optional<kivo_eval::registry::ExternDeriv> deriv(std::string_view name) const override {
    if (name != "modal_test_probe") return std::nullopt;
    kivo_eval::registry::ExternDeriv d;
    d.inputs = {"u"};
    d.symbol_orders = {1};
    return d;
  }
  // Names a derivative function that this test does not register. The entry therefore exists as an
  // expression but fails once it is evaluated.
  std::optional<std::string> deriv_symbol(std::string_view name, uint32_t order) const override {
    if (name == "modal_test_probe" && order == 1) return std::string("modal_test_probe_d1");
    return std::nullopt;
  }
  std::vector<std::string> declared_names() const override { return {"modal_test_probe"}; }
  bool all_deterministic() const override { return true; }
};

TEST(Analyze, UnevaluableSymbolicEntrySwitchesToFiniteDifferences) {
  // Static storage keeps the metadata object alive after the test body returns, as the
  // registration is not taken back.
  static const ProbeMetadata metadata;
  kivo_eval::registry::set_extern_metadata(metadata);
  // The function is 3·u, so the row below is Der(x) + 3x and the expected A is −3.
  kivo_eval::registry::register_builtin("modal_test_probe", [](std::span<const double> args) {
    return kivo_eval::registry::CallAnswer(std::optional<double>(3.0 * args[0]));
  });
  Flat f;
  const SymId x = var(f, "x", VarRole::State, 0.0);
  f.eqs = {add(D(x), RExpr::call("modal_test_probe", {S(x)}))};
  f.folded_eqs = f.eqs;
  const ModalResult r = analyze_ok(f);
  EXPECT_EQ(r.method, "fd");
  ASSERT_TRUE(r.method_reason.has_value());
  // rfind with position 0 tests for a prefix. Only the part written by `analyze` is pinned down;
  // the evaluator's own wording after it is left open.
  EXPECT_EQ(r.method_reason->rfind("symbolic entry evaluation failed: row 0 column 0: ", 0), 0u) << *r.method_reason;
  ASSERT_EQ(r.a_matrix.size(), 1u);
  // The tolerance is wider than in the symbolic cases, because a difference quotient with a step
  // of 1e-6 carries more rounding error.
  EXPECT_NEAR(r.a_matrix[0][0], -3.0, 1e-8);
}

TEST(Analyze, RefusesModelsItCannotLinearise) {
  struct Case {
    const char* name;
    std::function<void(Flat&)> build;
    Kind kind;
    std::string text_prefix;  // of the display text
  };
  // Each model is shaped to pass the earlier checks of `analyze` and stop at one particular later
  // one, so their order matters to the expected kinds.
  const std::vector<Case> cases = {
      {"only algebraic unknowns",
       [](Flat& f) {
         const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
         f.eqs = {eq(S(y), C(1.0))};
       },
       Kind::NoStates, ModalError{Kind::NoStates, {}}.text()},
      {"index two",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 0.0);
         const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
         // The second row fixes x = 1 without mentioning y. Only its time derivative would
         // determine y through Der(x) = y, which is what calls for index reduction.
         f.eqs = {eq(D(x), S(y)), eq(S(x), C(1.0))};
       },
       Kind::IndexReduction, "modal: the model needs index reduction (Pantelides / dummy derivatives)"},
      {"no real equilibrium",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 0.0);
         // At rest this needs x² + 1 = 0, which no real x satisfies.
         f.eqs = {add(D(x), add(mul(S(x), S(x)), C(1.0)))};
       },
       Kind::Steady, "modal: steady-state equilibrium failed: "},
      {"two derivatives in one row",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 0.0);
         const SymId z = var(f, "z", VarRole::State, 0.0);
         // Two differential rows face two states, so the count check passes. The refusal comes
         // from the later check that each row carries a single distinct derivative.
         f.eqs = {add(add(D(x), D(z)), S(x)), add(add(D(x), D(z)), mul(C(2.0), S(z)))};
       },
       Kind::Partition, "modal: state/algebraic partition is not square: differential row "},
      {"singular algebraic block",
       [](Flat& f) {
         const SymId x = var(f, "x", VarRole::State, 0.0);
         const SymId y = var(f, "y", VarRole::Algebraic, 0.0);
         // At rest y = 0 and hence x = 1. The slope of x − 1 + y² by y is 2y = 0 there, so the
         // block is singular at this point, although y does occur in the row.
         f.eqs = {eq(D(x), S(y)), add(add(S(x), C(-1.0)), mul(S(y), S(y)))};
       },
       Kind::SingularAlgebraic,
       "modal: singular algebraic block ∂F/∂y at the equilibrium: the 1×1 algebraic block is singular at the "
       "equilibrium (algebraic variables: y)"},
  };
  for (const Case& c : cases) {
    Flat f;
    c.build(f);
    f.folded_eqs = f.eqs;
    auto r = analyze(f);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
    // Again a prefix test, since some details include text from the solver or from lowering.
    EXPECT_EQ(r.error().text().rfind(c.text_prefix, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(ModalError, DisplayTexts) {
  // One row for each kind. The detail "T" shows where the message places it, and NoStates has
  // none.
  const std::vector<std::pair<ModalError, std::string>> rows = {
      {{Kind::NoStates, {}},
       "modal: the model has no state variables (`role=\"state\"`) — a DAE with no differential states has no A "
       "matrix; add a state or use `kivo solve`"},
      {{Kind::IndexReduction, "T"},
       "modal: the model needs index reduction (Pantelides / dummy derivatives) — the MVP supports index-1 RMS "
       "models only; the reduced variable order would not match the flat equations (T)"},
      {{Kind::Partition, "T"}, "modal: state/algebraic partition is not square: T"},
      {{Kind::SingularAlgebraic, "T"}, "modal: singular algebraic block ∂F/∂y at the equilibrium: T"},
      {{Kind::Steady, "T"}, "modal: steady-state equilibrium failed: T"},
      {{Kind::Eval, "T"}, "modal: Jacobian evaluation failed: T"},
      {{Kind::Eigen, "T"}, "modal: eigenvalue computation failed: T"},
      {{Kind::Mode, "T"}, "modal: mode shape computation failed: T"},
      {{Kind::RateCoefficient, "T"}, "modal: a differential row does not define its state's rate: T"},
  };
  // The fmt formatter has to print the same text as `text()`, so both paths are checked against
  // one string.
  for (const auto& [e, text] : rows) {
    EXPECT_EQ(e.text(), text);
    EXPECT_EQ(fmt::format("{}", e), text);
  }
}

TEST(LuSolve, SolvesAndRefusesSingularOrMisshapenSystems) {
  // The zero in the leading position forces a row swap, and the two right-hand columns show that
  // both are solved and swapped along. The first column is (2, 1): 2·1 = 2 and 4·2 + 1 = 9.
  auto x = lu_solve({{0.0, 2.0}, {4.0, 1.0}}, {{2.0, 0.0}, {9.0, 4.0}});
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0][0], 2.0, 1e-15);
  EXPECT_NEAR((*x)[1][0], 1.0, 1e-15);
  EXPECT_NEAR((*x)[0][1], 1.0, 1e-15);
  EXPECT_NEAR((*x)[1][1], 0.0, 1e-15);
  EXPECT_TRUE(lu_solve({}, {})->empty());
  // The second row is twice the first, so elimination leaves a pivot of exactly 0.
  EXPECT_FALSE(lu_solve({{1.0, 2.0}, {2.0, 4.0}}, {{1.0}, {1.0}}).has_value());
  // The pivot threshold follows the largest entry: 1e-15 alone is singular.
  EXPECT_FALSE(lu_solve({{1e-15}}, {{1.0}}).has_value());
  // With a largest entry below 1 the threshold is 1e-14, which 2e-14 just exceeds.
  EXPECT_TRUE(lu_solve({{2e-14}}, {{1.0}}).has_value());
  // One row with two columns is not square; the next case has two right-hand rows for a single
  // equation.
  EXPECT_FALSE(lu_solve({{1.0, 0.0}}, {{1.0}}).has_value());
  EXPECT_FALSE(lu_solve({{1.0}}, {{1.0}, {2.0}}).has_value());
}

TEST(EqEnv, UnknownsOverrideParametersAndTimeIsZero) {
  Flat f;
  f.time = f.symbols.intern("t");
  const SymId k = param(f, "k", 5.0);
  const SymId x = var(f, "x", VarRole::State, 0.0);
  // x is entered as a parameter as well as an unknown. Its value must come out as the 1.5 from the
  // solution vector, not as 9.
  f.params.insert_or_assign(x, 9.0);
  const auto [values, derivs] = eq_env(f, {1.5});
  EXPECT_EQ(values[k.index()], 5.0);
  EXPECT_EQ(values[x.index()], 1.5);
  EXPECT_EQ(values[f.time->index()], 0.0);
  for (double d : derivs) EXPECT_EQ(d, 0.0);

  // The first row evaluates to |1.5 − 1| = 0.5, but the second calls a function that does not
  // exist. One failing row is enough to make the whole norm infinite, and removing it brings back
  // the 0.5.
  f.eqs = {eq(S(x), C(1.0)), RExpr::call("no_such_function", {S(x)})};
  EXPECT_EQ(residual_norm_inf(f, {1.5}), std::numeric_limits<double>::infinity());
  f.eqs.pop_back();
  EXPECT_EQ(residual_norm_inf(f, {1.5}), 0.5);
}

}  // namespace
}  // namespace kivo_engine::modal::modal
