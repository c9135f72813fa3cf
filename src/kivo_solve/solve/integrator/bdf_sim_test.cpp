/*
 * Builds small flat models in memory and drives the BDF entry, the preparation and the tape
 * functions over them. End values are compared with closed-form solutions or reference numbers,
 * structure with hand-worked patterns, and evaluated residuals and matrices with a second way of
 * computing them, usually bit for bit. The tests of the functions go in one order: prepare the
 * model, fill a base table from the start values, construct the functions, then set the discrete
 * values before evaluating a point. The functions refer to the model and the preparation, so both
 * are locals that outlive them. Only the high-index test touches global state, the installed
 * hand-over function.
 */
#include "kivo_solve/solve/integrator/bdf_sim.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::bdf_sim {
namespace {

using namespace kivo_structure::test_support;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;
using Vec = std::vector<double>;

BdfOptions tight(double abstol, double reltol) {
  BdfOptions o;
  o.abstol = abstol;
  o.reltol = reltol;
  return o;
}

void add_event(Flat& f, EventTrigger trigger, std::vector<EventAction> actions) {
  FlatEvent ev;
  ev.trigger = std::move(trigger);
  ev.actions = std::move(actions);
  f.events.push_back(std::move(ev));
}

// x' = −k·x with a discrete k, and a time symbol.
struct DecayModel {
  // The constructor declares x before k, so a full trajectory row or start vector is {x, k}. The
  // symbol t enters the symbol table but not `vars`, and takes no place in such a row.
  Flat f;
  SymId t, x, k;
  DecayModel(double k_start = 1.0) {
    t = f.symbols.intern("t");
    f.time = t;
    x = var(f, "x", VarRole::State, 1.0);
    k = var(f, "k", VarRole::Discrete, k_start);
    // A row is a residual that the solver drives to zero, here x' + k·x = 0, so x(t) =
    // x(0)·e^(−k·t) while k holds.
    f.push_eq(RExpr::add(RExpr::der(x), RExpr::mul(S(k), S(x))));
  }
};

TEST(SimulateBdf, DecayThroughTheEntry) {
  DecayModel m(2.0);
  auto r = simulate_bdf_with_stats(m.f, 0.0, 1.0, tight(1e-8, 1e-8), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  // Only x is integrated, yet a stored row covers every unknown of the lowered model, so the
  // discrete k is there as the second value.
  ASSERT_EQ(tr.y.front().size(), 2u);
  for (const Vec& row : tr.y) EXPECT_EQ(row[1], 2.0);  // the discrete unknown keeps its start
  EXPECT_NEAR(tr.y.back()[0], std::exp(-2.0), 1e-6);
  EXPECT_EQ(tr.steps, r->second.steps);

  // A start vector over the unknowns is used; one of another length is ignored.
  const Vec start = {0.5, 1.0};
  // The given vector replaces the discrete start as well as the state: k becomes 1 instead of the
  // declared 2, so the expected end is 0.5·e^−1 and not 0.5·e^−2.
  auto given = simulate_bdf(m.f, 0.0, 1.0, tight(1e-8, 1e-8), std::span<const double>(start));
  ASSERT_TRUE(given.ok());
  EXPECT_NEAR(given->y.back()[0], 0.5 * std::exp(-1.0), 1e-6);
  const Vec wrong = {0.5};
  // One value for two unknowns is no error. The run falls back to the declared starts x = 1 and k
  // = 2 and ends at e^−2.
  auto ignored = simulate_bdf(m.f, 0.0, 1.0, tight(1e-8, 1e-8), std::span<const double>(wrong));
  ASSERT_TRUE(ignored.ok());
  EXPECT_NEAR(ignored->y.back()[0], std::exp(-2.0), 1e-6);

  // The same model with x' = −x: x(1) = e^−1.
  DecayModel unit;
  auto e1 = simulate_bdf(unit.f, 0.0, 1.0, tight(1e-8, 1e-8), std::nullopt);
  ASSERT_TRUE(e1.ok());
  EXPECT_NEAR(e1->y.back()[0], 0.36787944, 1e-6);
}

TEST(SimulateBdf, EntryFailures) {
  DecayModel m;
  struct Case {
    double t0, t1;
  };
  // An empty span and a reversed one are both refused with the same text, since the end has to lie
  // strictly after the start.
  for (const Case c : {Case{1.0, 1.0}, Case{2.0, 1.0}}) {
    auto r = simulate_bdf(m.f, c.t0, c.t1, BdfOptions{}, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "structural: simulate_bdf: tspan end must exceed start");
  }
  // Nothing continuous to integrate.
  Flat discrete;
  // A discrete unknown is not counted among the unknowns to integrate, so a model with nothing
  // else is reported with 0 equations and 0 unknowns.
  var(discrete, "d", VarRole::Discrete, 1.0);
  auto r = simulate_bdf(discrete, 0.0, 1.0, BdfOptions{}, std::nullopt);
  ASSERT_FALSE(r.ok());
  const auto* ns = r.error().get_if<SolveError::NotSquare>();
  ASSERT_NE(ns, nullptr) << r.error().text();
  EXPECT_EQ(ns->eqs, 0u);
  EXPECT_EQ(ns->unknowns, 0u);
}

TEST(PrepareBdf, PatternColoursAndDerivativeOnlyColumns) {
  // Row 0 names z only under a derivative... of x: x' − z; row 1: z − x·x; row 2: w − 1.
  Flat f;
  SymId x = var(f, "x", VarRole::State, 1.0);
  SymId d = var(f, "d", VarRole::Discrete, 0.0);
  SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  SymId w = var(f, "w", VarRole::State, 0.0);
  f.push_eq(eq(RExpr::der(x), S(z)));
  f.push_eq(eq(S(z), RExpr::mul(S(x), S(d))));
  f.push_eq(eq(RExpr::der(w), C(1.0)));
  const BdfPrepared p = prepare_bdf(f);
  // The unknowns are declared as x, d, z, w. Dropping the discrete d at position 1 leaves
  // positions 0, 2 and 3, and from here on a column number means a place in this list: x is 0, z
  // is 1 and w is 2.
  EXPECT_EQ(p.continuous, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(p.slots, (std::vector<std::size_t>{x.index(), z.index(), w.index()}));
  EXPECT_TRUE(p.is_diff()[0]);
  EXPECT_FALSE(p.is_diff()[1]);
  EXPECT_TRUE(p.is_diff()[2]);
  // A derivative counts as a dependency on its state's column: (0, 0) and (2, 2) come from x' and
  // w' alone. The factor d in the second row is discrete and adds no column there.
  EXPECT_EQ(p.pattern, (std::vector<Position>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 2}}));
  // Columns 0 and 1 share rows; column 2 joins colour 0.
  EXPECT_EQ(p.color_groups, (std::vector<std::vector<std::size_t>>{{0, 2}, {1}}));
  // Columns of one colour share no row, so each row appears at most once in a colour's entries.
  // That is what lets a single perturbed residual be split into separate matrix entries.
  EXPECT_EQ(p.color_entries[0], (std::vector<Position>{{0, 0}, {1, 0}, {2, 2}}));
  EXPECT_EQ(p.tapes.size(), 3u);
}

TEST(PrepareBdf, FixedRowCoefficients) {
  Flat f;
  SymId x = var(f, "x", VarRole::State, 1.0);
  SymId z = var(f, "z", VarRole::Algebraic, 0.0);
  SymId d = var(f, "d", VarRole::Discrete, 0.0);
  SymId c = param(f, "C", 4.0);
  const std::size_t nsyms = f.symbols.size();
  // Two continuous unknowns make n = 2, and an index of n or more means "no continuous unknown".
  // Filling with 2 therefore marks d and C before x and z get their columns.
  std::vector<std::size_t> column_of(nsyms, 2);
  column_of[x.index()] = 0;
  column_of[z.index()] = 1;
  const bool is_diff[] = {true, false};
  // A plain bool array is used because std::vector<bool> packs its bits and cannot be viewed as a
  // span of bool.
  std::unique_ptr<bool[]> is_param = std::make_unique<bool[]>(nsyms);
  std::vector<double> values(nsyms, 0.0);
  is_param[c.index()] = true;
  values[c.index()] = 4.0;
  using Coeffs = std::vector<std::tuple<std::size_t, double, double>>;
  struct Case {
    const char* what;
    RExpr row;
    std::optional<Coeffs> want;
  };
  // The second case, with C = 4, traces as follows: x gets 1/4 − 2 = −1.75, z gets −1/4, and the
  // constant −2 belongs to no column and is dropped. In the last case the divisor C − 4 is built
  // from constants only but evaluates to 0, so the row yields no coefficients at all.
  const Case cases[] = {
      {"C·x' = z", eq(RExpr::mul(S(c), RExpr::der(x)), S(z)), Coeffs{{0, 0.0, 4.0}, {1, -1.0, 0.0}}},
      {"(x − z)/C − 2·(x + 1) merged per column",
       RExpr::sub(RExpr::div(RExpr::sub(S(x), S(z)), S(c)), RExpr::mul(C(2.0), RExpr::add(S(x), C(1.0)))),
       Coeffs{{0, -1.75, 0.0}, {1, -0.25, 0.0}}},
      {"a derivative of an algebraic unknown reads 0", eq(RExpr::der(z), S(x)), Coeffs{{0, -1.0, 0.0}}},
      {"a product of unknowns", RExpr::mul(S(x), S(z)), std::nullopt},
      {"a discrete unknown", RExpr::mul(S(d), S(x)), std::nullopt},
      {"a call", RExpr::call("sin", {S(x)}), std::nullopt},
      {"a division by an unknown", RExpr::div(C(1.0), S(z)), std::nullopt},
      {"a division by zero", RExpr::div(S(x), RExpr::sub(S(c), C(4.0))), std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = fixed_row_coefficients(k.row, column_of, is_diff, {is_param.get(), nsyms}, values);
    ASSERT_EQ(got.has_value(), k.want.has_value());
    if (!got) continue;
    Coeffs flat;
    for (const RowCoefficient& e : *got) flat.emplace_back(e.col, e.dy, e.dyp);
    // Exact comparison works because quarters and small integers have exact binary forms. The
    // columns must also come in ascending order, as the vectors are compared element by element.
    EXPECT_EQ(flat, *k.want);
  }
}

TEST(PrepareBdf, FixedRowsLeaveTheColouringAndKeepTheMatrix) {
  // A node row joining every branch flow: alone it would need one colour
  // per branch. With its fixed coefficients taken once, the branch laws
  // (i_k, v_k and the shared u) need three colours, and the matrix agrees
  // with the one of the full colouring.
  constexpr std::size_t kBranches = 6;
  Flat f;
  SymId c = param(f, "C", 2.0);
  std::vector<SymId> v, i;
  for (std::size_t k = 0; k < kBranches; ++k) {
    v.push_back(var(f, "v" + std::to_string(k), VarRole::State, 0.1 * double(k + 1)));
    i.push_back(var(f, "i" + std::to_string(k), VarRole::Algebraic, 0.0));
  }
  SymId u = var(f, "u", VarRole::Algebraic, 0.3);
  // The node row i0 + … + i5 = 0 touches all six flow columns, so no two of them can share a
  // colour while this row takes part in the colouring.
  RExpr sum = S(i[0]);
  for (std::size_t k = 1; k < kBranches; ++k) sum = RExpr::add(std::move(sum), S(i[k]));
  for (std::size_t k = 0; k < kBranches; ++k) {
    f.push_eq(eq(RExpr::mul(S(c), RExpr::der(v[k])), S(i[k])));
    // A nonlinear branch law: i = v³ − u.
    f.push_eq(eq(S(i[k]), RExpr::sub(RExpr::pow(S(v[k]), C(3.0)), S(u))));
  }
  f.push_eq(std::move(sum));
  const BdfPrepared p = prepare_bdf(f);
  // The six flows need a colour each, and u meets every flow in some branch law, so it needs a
  // seventh. The full colouring therefore has more than six groups.
  EXPECT_GT(p.color_groups.size(), kBranches);
  // Only the cubic branch laws remain to be coloured. Each joins its own i and v with u, and
  // different branches meet only in u, so all the i, all the v and u make three groups.
  EXPECT_EQ(p.quotient_groups.size(), 3u);
  // Each of the six rows C·v' = i gives two fixed entries, one for v and one for i, and the node
  // row gives six more: 12 + 6 = 18.
  EXPECT_EQ(p.fixed.size(), 2 * kBranches + kBranches);

  const std::size_t n = p.continuous.size();
  std::vector<double> y(n), yp(n);
  for (std::size_t j = 0; j < n; ++j) {
    y[j] = 0.2 + 0.1 * double(j);
    yp[j] = p.is_diff()[j] ? 0.5 - 0.05 * double(j) : 0.0;
  }
  // The model has no discrete unknowns, so zeros can be passed for x. The table still receives the
  // parameter C = 2, which the rows read.
  const std::vector<double> base = bdf_base_table(f, std::vector<double>(f.vars.size(), 0.0));
  std::vector<double> values(base.size()), derivs(base.size()), y_work(n), yp_work(n);
  auto matrix = [&](auto&& groups, auto&& entries, std::span<const bdf::FixedEntry> fixed) {
    auto t = bdf::assemble_bdf_colored_jacobian({}, 0.0, y, yp, 3.0, base, p.slots, p.is_diff(), p.time_slot, p.tapes,
                                                groups, entries, p.pattern.size(), values, derivs, y_work, yp_work,
                                                fixed);
    EXPECT_TRUE(t.ok());
    std::map<std::pair<std::size_t, std::size_t>, double> m;
    // Entries are keyed by row and column because the two assemblies may emit them in different
    // orders.
    for (const auto& e : *t) m[{e.row, e.col}] = e.value;
    return m;
  };
  const auto full = matrix(p.color_groups, p.color_entries, {});
  const auto split = matrix(p.quotient_groups, p.quotient_entries, p.fixed);
  ASSERT_EQ(full.size(), split.size());
  // Unlike the tests further down, this one cannot ask for equal bits: one side takes every entry
  // from difference quotients, the other puts exact coefficients in the fixed rows. The tolerance
  // is relative for entries above 1 in size and absolute below that.
  for (const auto& [at, value] : full) {
    ASSERT_TRUE(split.count(at)) << at.first << "," << at.second;
    EXPECT_NEAR(split.at(at), value, 1e-6 * std::fmax(1.0, std::fabs(value))) << at.first << "," << at.second;
  }
}

// A point of a model with a discrete k: time, k, y and y'.
struct KPoint {
  double t, k;
  Vec y, yp;
};

// Two sets of functions over one model give, point after point with k set
// in both, the same residuals and matrices bit for bit.
void expect_same_functions(BdfTapeFunctions& a, BdfTapeFunctions& b, SymId k, const std::vector<KPoint>& points) {
  // Each k is set in both objects before anything is evaluated, as k reaches the rows through the
  // base table and not through y. Comparing bit patterns is stricter than ==, since it also tells
  // −0 from +0. A failed ASSERT leaves only this helper, and the calling test goes on.
  for (const KPoint& q : points) {
    SCOPED_TRACE(testing::Message() << "t = " << q.t << ", k = " << q.k);
    a.set_base(k.index(), q.k);
    b.set_base(k.index(), q.k);
    Vec fa, fb;
    ASSERT_TRUE(a.into.residual(q.t, q.y, q.yp, fa).ok());
    ASSERT_TRUE(b.into.residual(q.t, q.y, q.yp, fb).ok());
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) EXPECT_EQ(std::bit_cast<uint64_t>(fa[i]), std::bit_cast<uint64_t>(fb[i]));
    std::vector<bdf::Triplet> ja, jb;
    ASSERT_TRUE(a.into.jacobian(q.t, q.y, q.yp, 4.0, ja).ok());
    ASSERT_TRUE(b.into.jacobian(q.t, q.y, q.yp, 4.0, jb).ok());
    ASSERT_EQ(ja.size(), jb.size());
    for (std::size_t e = 0; e < ja.size(); ++e) {
      EXPECT_EQ(ja[e].row, jb[e].row);
      EXPECT_EQ(ja[e].col, jb[e].col);
      EXPECT_EQ(std::bit_cast<uint64_t>(ja[e].value), std::bit_cast<uint64_t>(jb[e].value));
    }
  }
}

TEST(BdfTapeFunctions, ReusedTablesFollowEveryPointAndTheBaseTable) {
  // Residuals and matrices of one object, point after point with the base
  // table changed between them, equal those of fresh tables bit for bit, in
  // the into forms and the plain ones.
  DecayModel m(2.0);
  const SymId w = var(m.f, "w", VarRole::State, 0.5);
  // w' = t·k − w: reads the time, the discrete k and a second state.
  m.f.push_eq(RExpr::add(RExpr::sub(RExpr::der(w), RExpr::mul(S(m.t), S(m.k))), S(w)));
  const BdfPrepared p = prepare_bdf(m.f);
  // The program must hold every row, so that the comparison below sets the joined program against
  // the tapes run one by one.
  ASSERT_EQ(p.program.rows(), p.tapes.size());
  const std::size_t n = p.continuous.size();
  ASSERT_EQ(n, 2u);
  std::vector<double> x(m.f.vars.size());
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = m.f.vars[j].start;
  BdfTapeFunctions fns(m.f, p, bdf_base_table(m.f, x));
  struct Point {
    double t, k;
    Vec y, yp;
  };
  // The second and third points differ only in k, 2 against 5, so a stale discrete value would
  // show there: the first residual is −1.4 + 2·0.7 = 0 and then −1.4 + 5·0.7 = 2.1.
  const std::vector<Point> points = {
      {0.0, 2.0, {1.0, 0.5}, {-2.0, 0.1}}, {0.3, 2.0, {0.7, 0.6}, {-1.4, 0.2}}, {0.3, 5.0, {0.7, 0.6}, {-1.4, 0.2}},
      {1.1, -1.0, {0.2, 1.5}, {0.3, -0.4}},
  };
  auto same_bits = [](const Vec& a, const Vec& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::bit_cast<uint64_t>(a[i]), std::bit_cast<uint64_t>(b[i]));
  };
  for (const Point& q : points) {
    SCOPED_TRACE(testing::Message() << "t = " << q.t << ", k = " << q.k);
    fns.set_base(m.k.index(), q.k);
    // The reference gets new tables at each point, so nothing can carry over from the point
    // before, while `fns` reuses its own tables throughout.
    Vec values(fns.base().size()), derivs(fns.base().size()), yw(n), ypw(n);
    auto want_f = bdf::eval_bdf_tapes({}, q.t, q.y, q.yp, fns.base(), p.slots, p.is_diff(), p.time_slot, p.tapes,
                                      values, derivs);
    ASSERT_TRUE(want_f.ok());
    // Ties the reference itself to the formula x' + k·x. Otherwise both sides could agree bit for
    // bit on a wrong value.
    EXPECT_NEAR((*want_f)[0], q.yp[0] + q.k * q.y[0], 1e-15);
    auto want_j = bdf::assemble_bdf_colored_jacobian({}, q.t, q.y, q.yp, 4.0, fns.base(), p.slots, p.is_diff(),
                                                     p.time_slot, p.tapes, p.quotient_groups, p.quotient_entries,
                                                     p.pattern.size(), values, derivs, yw, ypw, p.fixed);
    ASSERT_TRUE(want_j.ok());
    Vec f;
    ASSERT_TRUE(fns.into.residual(q.t, q.y, q.yp, f).ok());
    same_bits(f, *want_f);
    auto plain_f = fns.residual(q.t, q.y, q.yp);
    ASSERT_TRUE(plain_f.ok());
    same_bits(*plain_f, *want_f);
    std::vector<bdf::Triplet> j;
    ASSERT_TRUE(fns.into.jacobian(q.t, q.y, q.yp, 4.0, j).ok());
    auto plain_j = fns.jacobian(q.t, q.y, q.yp, 4.0);
    ASSERT_TRUE(plain_j.ok());
    for (const std::vector<bdf::Triplet>* got : {&j, &*plain_j}) {
      ASSERT_EQ(got->size(), want_j->size());
      for (std::size_t e = 0; e < got->size(); ++e) {
        EXPECT_EQ((*got)[e].row, (*want_j)[e].row);
        EXPECT_EQ((*got)[e].col, (*want_j)[e].col);
        EXPECT_EQ(std::bit_cast<uint64_t>((*got)[e].value), std::bit_cast<uint64_t>((*want_j)[e].value));
      }
    }
  }
}

TEST(BdfTapeFunctions, ReleasedBaseTableChangesNoValue) {
  // Functions whose base table is freed give, point after point with the
  // discrete k changed between them, the residuals and matrices of
  // functions that keep it, bit for bit. Setting a symbol no row reads (u,
  // just before the discrete c in symbol order) changes nothing.
  DecayModel m(2.0);
  const SymId u = var(m.f, "u", VarRole::Discrete, 0.0);
  const SymId c = var(m.f, "c", VarRole::Discrete, 3.0);
  const SymId w = var(m.f, "w", VarRole::State, 0.5);
  m.f.push_eq(RExpr::add(RExpr::sub(RExpr::der(w), RExpr::mul(S(m.t), S(m.k))), RExpr::mul(S(c), S(w))));
  const BdfPrepared p = prepare_bdf(m.f);
  std::vector<double> x(m.f.vars.size());
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = m.f.vars[j].start;
  BdfTapeFunctions kept(m.f, p, bdf_base_table(m.f, x));
  BdfTapeFunctions freed(m.f, p, bdf_base_table(m.f, x));
  // A true result also shows that the functions run on a gathered copy. Had they read the base
  // table itself, the call would have changed nothing and returned false.
  ASSERT_TRUE(freed.release_base());
  EXPECT_TRUE(freed.base().empty());
  const std::vector<KPoint> points = {{0.0, 2.0, {1.0, 0.5}, {-2.0, 0.1}}, {0.3, 5.0, {0.7, 0.6}, {-1.4, 0.2}},
                                      {1.1, -1.0, {0.2, 1.5}, {0.3, -0.4}}};
  expect_same_functions(kept, freed, m.k, points);
  for (const KPoint& q : points) {
    freed.set_base(m.k.index(), q.k);
    // No row reads u, so it has no entry in the gathered tables. If its lookup settled on the next
    // symbol, c would become 1e6 and the second residual would jump. It has to stay w' − t·k +
    // 3·w, which at the second point is 0.2 − 1.5 + 1.8 = 0.5.
    freed.set_base(u.index(), 1e6);
    Vec ff;
    ASSERT_TRUE(freed.into.residual(q.t, q.y, q.yp, ff).ok());
    ASSERT_EQ(ff.size(), 2u);
    EXPECT_NEAR(ff[0], q.yp[0] + q.k * q.y[0], 1e-15);
    EXPECT_NEAR(ff[1], q.yp[1] - q.t * q.k + 3.0 * q.y[1], 1e-15);
  }
}

TEST(BdfTapeFunctions, ReleasedRowsAndATakenProgramChangeNoValue) {
  // A preparation that lets the rows' trees go as their tapes are made, and
  // functions whose gathered program is made from that preparation's own,
  // give the tables, residuals and matrices of the preparation and
  // functions that keep and copy everything, bit for bit.
  DecayModel m(2.0);
  const SymId w = var(m.f, "w", VarRole::State, 0.5);
  const SymId z = var(m.f, "z", VarRole::Algebraic, 0.0);
  m.f.push_eq(RExpr::add(RExpr::sub(RExpr::der(w), RExpr::mul(S(m.t), S(m.k))), S(w)));
  m.f.push_eq(eq(S(z), RExpr::mul(S(w), S(w))));
  const BdfPrepared kept_prep = prepare_bdf(m.f);
  // The releasing preparation empties the model's equations, so it works on a copy and m.f keeps
  // its rows.
  Flat owned = m.f;
  BdfPrepared taken_prep = prepare_bdf_releasing_rows(owned);
  EXPECT_TRUE(owned.eqs.empty());
  EXPECT_TRUE(owned.folded_eqs.empty());
  EXPECT_TRUE(taken_prep.tapes.empty());
  EXPECT_TRUE(taken_prep.tapes_in_program);
  EXPECT_TRUE(taken_prep.whole_program());
  EXPECT_EQ(taken_prep.program.rows(), kept_prep.tapes.size());
  EXPECT_EQ(taken_prep.pattern, kept_prep.pattern);
  EXPECT_EQ(taken_prep.quotient_groups, kept_prep.quotient_groups);
  EXPECT_EQ(taken_prep.quotient_entries, kept_prep.quotient_entries);
  ASSERT_EQ(taken_prep.fixed.size(), kept_prep.fixed.size());
  for (std::size_t e = 0; e < kept_prep.fixed.size(); ++e) {
    EXPECT_EQ(taken_prep.fixed[e].row, kept_prep.fixed[e].row);
    EXPECT_EQ(taken_prep.fixed[e].col, kept_prep.fixed[e].col);
    EXPECT_EQ(std::bit_cast<uint64_t>(taken_prep.fixed[e].dy), std::bit_cast<uint64_t>(kept_prep.fixed[e].dy));
    EXPECT_EQ(std::bit_cast<uint64_t>(taken_prep.fixed[e].dyp), std::bit_cast<uint64_t>(kept_prep.fixed[e].dyp));
  }

  std::vector<double> x(m.f.vars.size());
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = m.f.vars[j].start;
  BdfTapeFunctions kept(m.f, kept_prep, bdf_base_table(m.f, x));
  BdfTapeFunctions taken(owned, taken_prep, bdf_base_table(owned, x), BdfTapeFunctions::TakeProgram{});
  EXPECT_FALSE(taken.reads_prepared_rows());
  // The program has moved out of the preparation into the functions. With the tapes gone too,
  // `taken_prep` has no rows left from which to construct another set of functions.
  EXPECT_EQ(taken_prep.program.rows(), 0u);
  expect_same_functions(kept, taken, m.k,
                        {{0.0, 2.0, {1.0, 0.5, 0.2}, {-2.0, 0.1, 0.0}}, {0.3, 5.0, {0.7, 0.6, 0.36}, {-1.4, 0.2, 0.0}}});
}

TEST(BdfTapeFunctions, RowsLetGoInBatchesKeepWhatLaterRowsShare) {
  // Rows enough for their trees to be let go in several batches while the
  // tapes are made: every row shares one subtree and names the row before's
  // unknown, and each folded row is the tree of a row compiled much later.
  // The preparation that lets them go gives the residuals and matrices of
  // one that keeps them, bit for bit.
  constexpr std::size_t kRows = 3 * 4096 + 7;
  auto build = [&](DecayModel& m) {
    const SymId w = var(m.f, "w", VarRole::State, 0.5);
    m.f.push_eq(RExpr::add(RExpr::der(w), S(w)));
    const RExpr shared = RExpr::mul(S(w), S(w));
    SymId before = w;
    for (std::size_t i = 0; i < kRows; ++i) {
      const SymId z = var(m.f, "z" + std::to_string(i), VarRole::Algebraic, 0.0);
      // The rows form a chain: z0 = w² + 0.5·w, then z1 = w² + 0.5·z0, and so on. The product w·w
      // is built once outside the loop and used in each row, so it must survive until the last row
      // is compiled.
      m.f.push_eq(eq(S(z), RExpr::add(shared, RExpr::mul(C(0.5), S(before)))));
      before = z;
    }
    const std::size_t n = m.f.eqs.size();
    // The folded rows are the equations in reverse, so the first folded row is the last equation.
    // Letting go of both trees of an early row must not take away a tree that a much later row
    // still needs.
    for (std::size_t r = 0; r < n; ++r) m.f.folded_eqs[r] = m.f.eqs[n - 1 - r];
  };
  DecayModel kept_model(2.0), taken_model(2.0);
  build(kept_model);
  build(taken_model);
  const BdfPrepared kept_prep = prepare_bdf(kept_model.f);
  BdfPrepared taken_prep = prepare_bdf_releasing_rows(taken_model.f);
  EXPECT_TRUE(taken_model.f.eqs.empty());
  EXPECT_EQ(taken_prep.pattern, kept_prep.pattern);

  std::vector<double> x(kept_model.f.vars.size());
  for (std::size_t j = 0; j < x.size(); ++j) x[j] = kept_model.f.vars[j].start;
  BdfTapeFunctions kept(kept_model.f, kept_prep, bdf_base_table(kept_model.f, x));
  BdfTapeFunctions taken(taken_model.f, taken_prep, bdf_base_table(taken_model.f, x), BdfTapeFunctions::TakeProgram{});
  const std::size_t n = kept_prep.continuous.size();
  // The continuous unknowns are x, w and the kRows chained ones. The discrete k is not among them.
  ASSERT_EQ(n, kRows + 2);
  KPoint q{0.4, 3.0, Vec(n), Vec(n)};
  for (std::size_t i = 0; i < n; ++i) {
    // The periods 97 and 13 have no common factor, so the pairs of y and y' repeat only after 1261
    // unknowns and a mix-up between nearby slots is likely to change a residual.
    q.y[i] = 0.25 + 0.001 * static_cast<double>(i % 97);
    q.yp[i] = -0.5 + 0.002 * static_cast<double>(i % 13);
  }
  // One symbol serves both objects because the two models were built by identical steps, which
  // gives k the same index in each.
  expect_same_functions(kept, taken, kept_model.k, {q});
}

TEST(SimulateBdf, RobertsonWithAnAlgebraicConservationRow) {
  Flat f;
  SymId y1 = var(f, "y1", VarRole::State, 1.0);
  SymId y2 = var(f, "y2", VarRole::State, 0.0);
  SymId y3 = var(f, "y3", VarRole::Algebraic, 0.0);
  const RExpr r1 = RExpr::mul(C(0.04), S(y1));
  const RExpr r2 = RExpr::mul(C(1e4), RExpr::mul(S(y2), S(y3)));
  const RExpr r3 = RExpr::mul(C(3e7), RExpr::mul(S(y2), S(y2)));
  f.push_eq(eq(RExpr::der(y1), RExpr::sub(r2, r1)));
  f.push_eq(eq(RExpr::der(y2), RExpr::sub(RExpr::sub(r1, r2), r3)));
  // The declared starts 1, 0 and 0 already satisfy this row. It stands in place of a differential
  // equation for y3, which makes the system differential-algebraic.
  f.push_eq(eq(RExpr::add(RExpr::add(S(y1), S(y2)), S(y3)), C(1.0)));
  auto r = simulate_bdf_with_stats(f, 0.0, 40.0, tight(1e-10, 1e-8), std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Vec& y = r->first.y.back();
  EXPECT_NEAR(y[0], 0.7158270687, 1e-6);
  // y2 is about 1e-5, so it is checked to one part in a thousand of its own size. The 1e-6 used
  // for the other two would allow an error of over a tenth of its value.
  EXPECT_NEAR(y[1], 9.185534765e-6, 9.185534765e-9);
  EXPECT_NEAR(y[2], 0.2841637457, 1e-6);
}

// h' = v, v' = −9.81 from h = 10, and h < 0 reverses v with a loss.
struct BouncingBall {
  Flat f;
  SymId t, h, v;
  BouncingBall() {
    t = f.symbols.intern("t");
    f.time = t;
    h = var(f, "h", VarRole::State, 10.0);
    v = var(f, "v", VarRole::State, 0.0);
    f.push_eq(eq(RExpr::der(h), S(v)));
    f.push_eq(eq(RExpr::der(v), C(-9.81)));
    // The new velocity is computed from the velocity at impact. The fall from 10 ends at
    // √(20/9.81) ≈ 1.428 with speed 14.01, and the rebound at 11.21 lasts 2·11.21/9.81 ≈ 2.285,
    // which puts the second impact near 3.712.
    add_event(f, EventTrigger::Compare{S(h), CmpOp::Lt, C(0.0)},
              {EventAction{v, RExpr::mul(C(-0.8), S(v)), ActionKind::Reinit}});
  }
};

TEST(SimulateBdfWithEvents, BouncingBallImpacts) {
  BouncingBall m;
  BdfOptions o;
  o.hmax = 0.01;
  auto r = simulate_bdf_with_stats(m.f, 0.0, 6.0, o, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  const BdfStats& st = r->second;
  EXPECT_EQ(tr.t.back(), 6.0);
  // An impact stores no second point at the same time, so there is one more point than there are
  // steps, and the times below can be required to increase strictly.
  EXPECT_EQ(tr.steps, tr.t.size() - 1);
  EXPECT_EQ(st.steps, tr.steps);
  // Three impacts fit into 6 s, as the next flight would end near 7.0. All three counters stand at
  // 3 here, whereas the time event in the next test leaves the middle one at 0.
  EXPECT_EQ(st.event_counters, (std::array<std::size_t, 3>{3, 3, 3}));
  // The velocity turns upward at one point per impact, on the ground.
  std::vector<double> turns;
  for (std::size_t i = 1; i < tr.t.size(); ++i) {
    // The stored impact point carries the velocity after the event, so the sign change lies
    // between two neighbouring points and the later one is the impact.
    if (tr.y[i - 1][1] < 0.0 && tr.y[i][1] > 0.0) {
      turns.push_back(tr.t[i]);
      EXPECT_NEAR(tr.y[i][0], 0.0, 1e-3);
    }
  }
  const double impacts[] = {1.4278431229, 3.7123921196, 5.5400313170};
  ASSERT_EQ(turns.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(turns[j], impacts[j], 1e-4);
  for (std::size_t i = 1; i < tr.t.size(); ++i) EXPECT_GT(tr.t[i], tr.t[i - 1]);
}

TEST(SimulateBdfWithEvents, TimeEventEndsAStepExactly) {
  // x' = k with k switching from 0 to 1 at t = 0.35.
  Flat f;
  SymId t = f.symbols.intern("t");
  f.time = t;
  SymId x = var(f, "x", VarRole::State, 0.0);
  SymId k = var(f, "k", VarRole::Discrete, 0.0);
  f.push_eq(eq(RExpr::der(x), S(k)));
  add_event(f, EventTrigger::Time{0.35, std::nullopt}, {EventAction{k, C(1.0), ActionKind::Assign}});
  auto r = simulate_bdf_with_stats(f, 0.0, 1.0, BdfOptions{}, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  std::size_t at = tr.t.size();
  // Exact equality is intended: the step is clamped to end on the event time itself. If no point
  // matches, `at` keeps the size of the list and the assertion below fails.
  for (std::size_t i = 0; i < tr.t.size(); ++i)
    if (tr.t[i] == 0.35) at = i;
  ASSERT_LT(at, tr.t.size());
  // The point at 0.35 already holds the value after the event, so k is 1 from that point on and 0
  // strictly before it.
  for (std::size_t i = 0; i < tr.t.size(); ++i) EXPECT_EQ(tr.y[i][1], i >= at ? 1.0 : 0.0) << tr.t[i];
  // x stays at 0 until the switch and then rises with slope 1 for 1 − 0.35 = 0.65.
  EXPECT_NEAR(tr.y.back()[0], 0.65, 1e-8);
  EXPECT_EQ(r->second.event_counters, (std::array<std::size_t, 3>{1, 0, 1}));
}

TEST(SimulateBdfWithEvents, InitialEventsActBeforeTheFirstPoint) {
  // An event due at t0 sets k = 3 before the start is recorded; a span
  // within 1e-15 of t1 then gives that start point alone.
  DecayModel m(1.0);
  add_event(m.f, EventTrigger::Time{0.0, std::nullopt}, {EventAction{m.k, C(3.0), ActionKind::Assign}});
  auto tiny = simulate_bdf_with_stats(m.f, 0.0, 1e-16, BdfOptions{}, std::nullopt);
  ASSERT_TRUE(tiny.ok()) << tiny.error().text();
  EXPECT_EQ(tiny->first.t, (Vec{0.0}));
  // The first row shows k = 3 rather than its declared 1, while x keeps its start.
  EXPECT_EQ(tiny->first.y[0], (Vec{1.0, 3.0}));
  EXPECT_EQ(tiny->first.steps, 0u);

  auto run = simulate_bdf(m.f, 0.0, 1.0, tight(1e-8, 1e-8), std::nullopt);
  ASSERT_TRUE(run.ok());
  EXPECT_NEAR(run->y.back()[0], std::exp(-3.0), 1e-6);
}

TEST(SimulateBdfWithEvents, ChatteringCrossingsStopTheRun) {
  // x rises fast through 0.5 and is put back just below it each time, so
  // the next crossing follows within 1e-15 s.
  Flat f;
  SymId x = var(f, "x", VarRole::State, 0.0);
  f.push_eq(eq(RExpr::der(x), C(1e4)));
  // The threshold is reached at 0.5/1e4 = 5e-5 s. Each reset leaves a gap of 1e-11, which x closes
  // in 1e-11/1e4 = 1e-15 s, so all the crossings fall well within the time tolerance checked
  // below.
  add_event(f, EventTrigger::Compare{S(x), CmpOp::Gt, C(0.5)},
            {EventAction{x, C(0.5 - 1e-11), ActionKind::Reinit}});
  auto r = simulate_bdf(f, 0.0, 1.0, BdfOptions{}, std::nullopt);
  ASSERT_FALSE(r.ok());
  const auto* z = r.error().get_if<SolveError::Zeno>();
  ASSERT_NE(z, nullptr) << r.error().text();
  // The run gives up with the count at 16 instead of creeping forward in steps of 1e-15 s.
  EXPECT_EQ(z->count, 16u);
  EXPECT_NEAR(z->t, 5e-5, 1e-11);
}

std::optional<BdfRun> fake_high_index(const Flat& flat, double t0, double, const BdfOptions&,
                                      std::optional<std::span<const double>>, IndexScreen&) {
  // Returning nothing declines the model, and the entry then goes on with its usual path. For two
  // unknowns it answers at once with a single point of 42s, a value the real solution never takes.
  if (flat.vars.size() != 2) return std::nullopt;
  Trajectory tr;
  tr.push(t0, {42.0, 42.0});
  return BdfRun(std::pair<Trajectory, BdfStats>(std::move(tr), BdfStats{}));
}

TEST(SimulateBdf, HighIndexHandOverOnlyForEventFreeModelsWithAlgebraics) {
  set_high_index_bdf(&fake_high_index);
  Flat alg;
  SymId x = var(alg, "x", VarRole::State, 1.0);
  SymId z = var(alg, "z", VarRole::Algebraic, 0.0);
  alg.push_eq(eq(RExpr::der(x), S(z)));
  alg.push_eq(eq(S(z), RExpr::neg(S(x))));
  auto handed = simulate_bdf(alg, 0.0, 1.0, BdfOptions{}, std::nullopt);
  // The copy has the same two unknowns, so the installed function would answer for it too if it
  // were asked. Only the added event can keep the model on the normal path.
  Flat with_event = alg;
  add_event(with_event, EventTrigger::Time{0.5, std::nullopt}, {EventAction{x, C(1.0), ActionKind::Reinit}});
  auto kept = simulate_bdf(with_event, 0.0, 1.0, BdfOptions{}, std::nullopt);
  // The hook is global, so it is cleared before the first ASSERT. A failure there returns from the
  // test at once and would leave the hook installed for later tests.
  set_high_index_bdf(nullptr);
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed->y.front(), (Vec{42.0, 42.0}));
  ASSERT_TRUE(kept.ok()) << kept.error().text();
  EXPECT_EQ(kept->t.back(), 1.0);
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf_sim
