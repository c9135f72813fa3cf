#include "kivo_solve/solve/full_problem.hpp"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kivo_eval/eval.hpp"
#include "kivo_flat/diff/row.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::full_problem {
namespace {

using namespace kivo_structure::test_support;

// x, a discrete d (also a parameter), y; rows x*y - d, y - p*x, with the
// folded rows carrying p's value.
struct Model {
  Flat f;
  SymId x, d, y, p;
  Model() {
    x = var(f, "x", VarRole::Algebraic, 1.0);
    d = var(f, "d", VarRole::Discrete, 4.0);
    y = var(f, "y", VarRole::State, 2.0);
    p = param(f, "p", 3.0);
    f.params.insert_or_assign(d, 100.0);
    f.eqs = {RExpr::sub(RExpr::mul(S(x), S(y)), S(d)), RExpr::add(RExpr::sub(S(y), RExpr::mul(S(p), S(x))), RExpr::der(y))};
    f.folded_eqs = {f.eqs[0], RExpr::add(RExpr::sub(S(y), RExpr::mul(C(3.0), S(x))), RExpr::der(y))};
  }
};

TEST(FullProblem, BuildsEvaluatesAndScatters) {
  Model m;
  auto built = FullProblem::build(m.f, false, false);
  ASSERT_TRUE(built.ok());
  const FullProblem& p = *built;
  EXPECT_EQ(p.unknowns, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(p.incidence.lists(), (std::vector<std::vector<uint32_t>>{{0, 1}, {0, 1}}));
  EXPECT_EQ(p.x0, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(p.sym_ok);
  EXPECT_EQ(p.nnz, 4u);
  std::vector<double> scratch(3, 9.0);
  const std::vector<double> x{2.0, 5.0, 99.0};  // values beyond n are not read
  auto r = p.eval_residual(m.f, x, scratch);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<double>{10.0 - 4.0, 5.0 - 6.0}));  // d reads its start value, Der reads 0
  EXPECT_EQ(scratch.size(), m.f.symbols.size());
  auto t = p.eval_triplets(m.f, x, 1.0, 0.0, scratch);
  ASSERT_TRUE(t.has_value() && t->ok());
  EXPECT_EQ(**t, (std::vector<Triplet>{{0, 0, 5.0}, {0, 1, 2.0}, {1, 0, -3.0}, {1, 1, 1.0}}));
  auto shifted = p.eval_triplets(m.f, x, 2.0, 0.25, scratch);
  EXPECT_EQ(**shifted, (std::vector<Triplet>{{0, 0, 10.25}, {0, 1, 4.0}, {1, 0, -6.0}, {1, 1, 2.25}}));
  auto s = p.scatter_solution(m.f, x);
  EXPECT_EQ(*s, (std::vector<double>{2.0, 4.0, 5.0}));
  // Fewer values than unknowns is refused, naming both lengths.
  const std::vector<double> shortx{1.0};
  EXPECT_EQ(p.eval_residual(m.f, shortx, scratch).error().text(),
            "structural: unknown vector holds 1 values, the problem has 2 unknowns");
  EXPECT_FALSE(p.scatter_solution(m.f, shortx).ok());
}

// The derivative values (all zero) cover the identifiers the tapes read:
// none for rows without derivatives, and a rebuild whose partials bring in
// a derivative makes room for it.
TEST(FullProblem, DerivativeValuesCoverTheTapesReads) {
  Model m;
  m.f.eqs[1] = RExpr::sub(S(m.y), RExpr::mul(S(m.p), S(m.x)));
  m.f.folded_eqs[1] = RExpr::sub(S(m.y), RExpr::mul(C(3.0), S(m.x)));
  auto built = FullProblem::build(m.f, false, false);
  ASSERT_TRUE(built.ok());
  FullProblem p = std::move(*built);
  EXPECT_TRUE(p.deriv_values.empty());
  std::vector<double> scratch;
  const std::vector<double> x{2.0, 5.0};
  auto r = p.eval_residual(m.f, x, scratch);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<double>{10.0 - 4.0, 5.0 - 6.0}));
  // d/dx of x·der(y) reads der(y).
  m.f.folded_eqs[1] = RExpr::add(RExpr::sub(S(m.y), RExpr::mul(C(3.0), S(m.x))), RExpr::mul(S(m.x), RExpr::der(m.y)));
  p.rebuild_all_sym(m.f);
  EXPECT_EQ(p.deriv_values.size(), m.y.index() + 1);
  auto t = p.eval_triplets(m.f, x, 1.0, 0.0, scratch);
  ASSERT_TRUE(t.has_value() && t->ok());
  EXPECT_EQ(**t, (std::vector<Triplet>{{0, 0, 5.0}, {0, 1, 2.0}, {1, 0, -3.0}, {1, 1, 1.0}}));
}

// On a large problem, whose tapes are scanned over ranges of rows in
// parallel, the derivative values cover the largest identifier any range
// reads (the last range's here, not the first's), and one row that calls out
// of its tape, in a middle range, makes the rows impure and the derivative
// values cover every symbol.
TEST(FullProblem, LargeProblemTapeReadsJoinEveryRange) {
  const size_t n = 40000;
  for (const bool with_call : {false, true}) {
    SCOPED_TRACE(with_call ? "a row calls out" : "pure rows");
    Flat f;
    std::vector<SymId> xs;
    for (size_t i = 0; i < n; ++i) xs.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.5));
    for (size_t i = 0; i < n; ++i) f.push_eq(RExpr::sub(S(xs[i]), C(1.0)));
    // Row 3 reads der(x_10), the last row der(x_30000).
    f.eqs[3] = RExpr::add(RExpr::sub(S(xs[3]), C(1.0)), RExpr::mul(S(xs[3]), RExpr::der(xs[10])));
    f.eqs[n - 1] = RExpr::add(RExpr::sub(S(xs[n - 1]), C(1.0)), RExpr::mul(S(xs[n - 1]), RExpr::der(xs[30000])));
    if (with_call) f.eqs[n / 2] = RExpr::sub(RExpr::call("no_such_fn", {S(xs[n / 2])}), C(1.0));
    f.folded_eqs = f.eqs;
    auto built = FullProblem::build(f, false, false);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->rows_pure, !with_call);
    EXPECT_EQ(built->deriv_values.size(), with_call ? f.symbols.size() : xs[30000].index() + 1);
  }
}

// The Newton method's triplet form carries exactly the entries of
// eval_triplets, constant and computed entries alike, with the diagonal
// shift added to an existing diagonal entry or appended to a row that has
// none; the output's earlier contents are replaced.
TEST(FullProblem, TripletsIntoNewtonFormMatchTheSolverTriplets) {
  Flat f;
  const SymId x = var(f, "x", VarRole::Algebraic, 1.0);
  const SymId y = var(f, "y", VarRole::Algebraic, 2.0);
  // Row 0 mentions only y (no diagonal entry), row 1 is nonlinear in both.
  f.eqs = {RExpr::sub(RExpr::mul(C(4.0), S(y)), C(2.0)),
           RExpr::add(RExpr::mul(S(x), S(y)), RExpr::call("exp", {S(x)}))};
  f.folded_eqs = f.eqs;
  auto built = FullProblem::build(f, false, false);
  ASSERT_TRUE(built.ok());
  std::vector<double> scratch;
  const std::vector<double> at{0.5, 3.0};
  // The storage handed in may hold stale entries: fewer than the list, as
  // many, or more, with room for the list or without.
  const kivo_numeric::Triplet stale{7, 7, 7.0};
  const std::vector<std::vector<kivo_numeric::Triplet>> starts{
      {}, {stale}, std::vector<kivo_numeric::Triplet>(3, stale), std::vector<kivo_numeric::Triplet>(9, stale)};
  for (auto [scale, diag] : {std::pair{1.0, 0.0}, std::pair{2.0, 0.25}, std::pair{0.5, -1.0}}) {
    auto want = built->eval_triplets(f, at, scale, diag, scratch);
    ASSERT_TRUE(want && want->ok());
    for (const auto& start : starts) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << " diag " << diag << " stale " << start.size());
      std::vector<kivo_numeric::Triplet> got = start;
      auto r = built->eval_triplets_into(f, at, scale, diag, scratch, got);
      ASSERT_TRUE(r && r->ok());
      ASSERT_EQ(got.size(), (*want)->size());
      for (std::size_t k = 0; k < got.size(); ++k) {
        const auto& [wr, wc, wv] = (**want)[k];
        EXPECT_EQ(got[k].row, wr);
        EXPECT_EQ(got[k].col, wc);
        EXPECT_EQ(got[k].value, wv);
      }
    }
  }
  // Row 0's constant 4 scaled by 2; the shift 0.25 appended at (0, 0) after
  // it; row 1's (1, 0) entry y + e^x unshifted, its diagonal x shifted in
  // place.
  std::vector<kivo_numeric::Triplet> got;
  ASSERT_TRUE(built->eval_triplets_into(f, at, 2.0, 0.25, scratch, got)->ok());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, 8.0);
  EXPECT_EQ(got[1].row, 0u);
  EXPECT_EQ(got[1].col, 0u);
  EXPECT_EQ(got[1].value, 0.25);
  EXPECT_EQ(got[2].col, 0u);
  EXPECT_DOUBLE_EQ(got[2].value, 2.0 * (3.0 + std::exp(0.5)));
  EXPECT_EQ(got[3].col, 1u);
  EXPECT_EQ(got[3].value, 2.0 * 0.5 + 0.25);
}

TEST(FullProblem, NotSquareEmptyAndMissingPartials) {
  Model m;
  m.f.push_eq(S(m.x));
  auto bad = FullProblem::build(m.f, false, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "not square: 3 equations vs 2 unknowns");

  Flat empty;
  auto e = FullProblem::build(empty, true, false);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->sym_ok);
  std::vector<double> scratch;
  EXPECT_TRUE(e->eval_residual(empty, {}, scratch)->empty());
  EXPECT_TRUE((*e->eval_triplets(empty, {}, 1, 0, scratch))->empty());

  // A call without a derivative rule leaves its entry out and declines.
  Model n;
  n.f.folded_eqs[0] = RExpr::sub(RExpr::call("nosuch", {S(n.x)}), S(n.y));
  auto p = FullProblem::build(n.f, false, false);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->sym_ok);
  EXPECT_EQ(p->nnz, 3u);
  EXPECT_FALSE(p->eval_triplets(n.f, std::vector<double>{1, 1}, 1, 0, scratch).has_value());
  EXPECT_TRUE(p->eval_residual(n.f, std::vector<double>{1, 1}, scratch).ok());

  // The lowest failing row's error.
  Model f2;
  f2.f.eqs[1] = RExpr::call("nosuch", {S(f2.x)});
  auto q = FullProblem::build(f2.f, false, false);
  EXPECT_EQ(q->eval_residual(f2.f, std::vector<double>{1, 1}, scratch).error().text(), "unknown function 'nosuch'");
}

TEST(FullProblem, SpecialisedRowsMapColumnsPastDiscreteVariables) {
  Model m;  // d (Discrete) sits between x and y in vars
  setenv("KIVO_ADR55_SPECIALIZE", "1", 1);
  auto specialised = FullProblem::build(m.f, true, false);
  unsetenv("KIVO_ADR55_SPECIALIZE");
  auto plain = FullProblem::build(m.f, true, false);
  ASSERT_TRUE(specialised.ok() && plain.ok());
  ASSERT_TRUE(specialised->specialized.has_value());
  EXPECT_FALSE(plain->specialized.has_value());
  EXPECT_EQ(specialised->nnz, plain->nnz);
  std::vector<double> scratch;
  const std::vector<double> x{2.0, 5.0};
  EXPECT_EQ(**specialised->eval_triplets(m.f, x, 1, 0, scratch), **plain->eval_triplets(m.f, x, 1, 0, scratch));
  EXPECT_EQ(*specialised->eval_residual(m.f, x, scratch), *plain->eval_residual(m.f, x, scratch));
}

TEST(FullProblem, ParallelBuildEqualsSequential) {
  // A chain of 1500 rows x_i - 0.5*x_{i+1}^2 (last row x_n - 1) builds the
  // same entries in parallel as row by row.
  Flat f;
  const size_t n = 1500;
  std::vector<SymId> xs;
  for (size_t i = 0; i < n; ++i) xs.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.5));
  for (size_t i = 0; i + 1 < n; ++i)
    f.push_eq(RExpr::sub(S(xs[i]), RExpr::mul(C(0.5), RExpr::pow(S(xs[i + 1]), C(2)))));
  f.push_eq(RExpr::sub(S(xs.back()), C(1)));
  auto p = FullProblem::build(f, false, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->nnz, 2 * n - 1);
  for (size_t r = 0; r < n; ++r) {
    const auto seq = compile_row_partials(f, f.folded_eqs[r], p->incidence[r], p->unknowns, nullptr, nullptr);
    const JacRowView par = p->jac_row(r);
    ASSERT_EQ(seq.row.size(), par.size());
    for (size_t k = 0; k < seq.row.size(); ++k) {
      const JacEntry &a = seq.row.entries[k], &b = par.entries[k];
      EXPECT_EQ(a.col, b.col);
      ASSERT_EQ(a.constant(), b.constant());
      if (a.constant()) EXPECT_EQ(a.value, b.value);
      else EXPECT_TRUE(seq.row.tapes[a.tape].ops() == par.tapes[b.tape].ops());
    }
  }
}

// Rows of one shape (a difference stencil, repeated rows whose partials
// cannot all be formed, rows alike but for a constant) take the partials of
// their shape's first row with their own symbols: every row's entries equal
// those of differentiating that row alone, constant for constant bit for bit
// and tape for tape, and a missing partial still marks the row. Residual
// tapes are those of the rows as written, also where the folded row (a
// parameter's value in place of the parameter) is of a shared shape.
TEST(FullProblem, RowsOfOneShapeEqualTheirOwnPartials) {
  Flat f;
  const SymId k = param(f, "k", 1002001.0);
  const size_t n = 2400;
  std::vector<SymId> u;
  for (size_t i = 0; i < n; ++i) u.push_back(var(f, "u" + std::to_string(i), VarRole::Algebraic, 0.01 * double(i)));
  auto U = [&](size_t i) { return S(u[i]); };
  for (size_t i = 0; i < n; ++i) {
    const RExpr left = i == 0 ? C(0.0) : U(i - 1);
    const RExpr right = i + 1 == n ? C(0.0) : U(i + 1);
    RExpr row;
    switch (i % 6) {
      case 0:
      case 1:
        row = RExpr::add(RExpr::mul(RExpr::add(RExpr::sub(left, RExpr::mul(C(2.0), U(i))), right), C(1002001.0)),
                         RExpr::call("exp", {U(i)}));
        break;
      case 2:
        row = RExpr::sub(RExpr::mul(U(i), U(i)), RExpr::div(right, RExpr::add(left, C(i % 4 == 0 ? 3.0 : -0.0))));
        break;
      case 3: row = RExpr::add(RExpr::call("nosuch", {U(i)}), left); break;
      case 4: row = RExpr::sub(RExpr::pow(U(i), right), RExpr::call("tanh", {RExpr::mul(left, U(i))})); break;
      default: row = RExpr::sub(RExpr::sub(left, U(i)), RExpr::mul(C(0.5), right)); break;
    }
    if (i % 6 == 1) {
      f.push_eq(RExpr::add(RExpr::mul(RExpr::add(RExpr::sub(left, RExpr::mul(C(2.0), U(i))), right), S(k)),
                           RExpr::call("exp", {U(i)})));
      f.folded_eqs.back() = row;
    } else {
      f.push_eq(row);
    }
  }
  auto p = FullProblem::build(f, false, false);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->sym_ok);
  ASSERT_EQ(p->row_tapes.size(), n);
  size_t tapes = 0;
  for (size_t r = 0; r < n; ++r) {
    SCOPED_TRACE(r);
    const auto own = compile_row_partials(f, f.folded_eqs[r], p->incidence[r], p->unknowns, nullptr, nullptr);
    const JacRowView got = p->jac_row(r);
    const auto residual = kivo_eval::tape::EvalTape::compile(f.eqs[r]);
    EXPECT_TRUE(p->row_tapes[r].ops() == residual.ops());
    EXPECT_TRUE(p->row_tapes[r].consts() == std::vector<double>(residual.consts().begin(), residual.consts().end()));
    ASSERT_EQ(own.row.size(), got.size());
    EXPECT_EQ(own.row.tapes.size(), got.tapes.size());
    for (size_t k = 0; k < own.row.size(); ++k) {
      const JacEntry &a = own.row.entries[k], &b = got.entries[k];
      EXPECT_EQ(a.col, b.col);
      ASSERT_EQ(a.constant(), b.constant());
      if (a.constant()) {
        EXPECT_EQ(std::bit_cast<uint64_t>(a.value), std::bit_cast<uint64_t>(b.value)) << a.value << " vs " << b.value;
      } else {
        EXPECT_TRUE(own.row.tapes[a.tape].ops() == got.tapes[b.tape].ops());
        ++tapes;
      }
    }
  }
  EXPECT_GT(tapes, n / 2);
}

// Past the parallel threshold, every residual tape is that of its row as
// written, whether most rows take their tapes renamed from their shape's
// first row (a stencil with exp: few rows left to compile) or few do (linear
// rows, each compiled on its own).
TEST(FullProblem, LargeProblemsHoldEveryRowsResidualTape) {
  constexpr size_t n = 9000;
  for (const bool stencil : {true, false}) {
    SCOPED_TRACE(stencil ? "stencil" : "linear");
    Flat f;
    std::vector<SymId> u;
    for (size_t i = 0; i < n; ++i) u.push_back(var(f, "u" + std::to_string(i), VarRole::Algebraic, 0.001 * double(i)));
    for (size_t i = 0; i < n; ++i) {
      const RExpr left = i == 0 ? C(0.0) : S(u[i - 1]);
      const RExpr right = i + 1 == n ? C(0.0) : S(u[i + 1]);
      const RExpr sum = RExpr::add(RExpr::sub(left, RExpr::mul(C(2.0), S(u[i]))), right);
      f.push_eq(stencil ? RExpr::add(RExpr::mul(sum, C(40.0)), RExpr::call("exp", {S(u[i])})) : sum);
    }
    auto p = FullProblem::build(f, false, false);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->row_tapes.size(), n);
    for (size_t r = 0; r < n; ++r) {
      const auto residual = kivo_eval::tape::EvalTape::compile(f.eqs[r]);
      ASSERT_TRUE(p->row_tapes[r].ops() == residual.ops()) << r;
      ASSERT_TRUE(p->row_tapes[r].consts() == std::vector<double>(residual.consts().begin(), residual.consts().end()))
          << r;
    }
  }
}

// Every row's entries, however they are formed (the one-walk form of signed
// sums of c·x terms, or differentiated trees), hold the values of the
// simplified partial trees, bit for bit, in column order: linear rows of
// each shape, rows with a parameter or a repeated unknown, and rows the walk
// leaves to the trees.
TEST(FullProblem, RowEntriesHoldTheSimplifiedPartialsValues) {
  Flat f;
  const SymId x = var(f, "x", VarRole::Algebraic, 0.7), y = var(f, "y", VarRole::Algebraic, -1.3),
              z = var(f, "z", VarRole::Algebraic, 2.1), w = var(f, "w", VarRole::Algebraic, 0.4);
  const SymId p = param(f, "p", 5.0);
  const RExpr X = S(x), Y = S(y), Z = S(z), W = S(w);
  const std::vector<std::pair<const char*, RExpr>> rows = {
      {"sum", RExpr::add(X, Y)},
      {"difference", RExpr::sub(X, Y)},
      {"resistor", RExpr::sub(RExpr::sub(X, Y), RExpr::mul(C(1.0), Z))},
      {"both factor sides", RExpr::add(RExpr::mul(C(2.5), X), RExpr::mul(Y, C(-0.125)))},
      {"nested signs", RExpr::sub(RExpr::neg(RExpr::mul(C(0.1), X)), RExpr::sub(Y, RExpr::neg(RExpr::add(Z, C(4.0)))))},
      {"parameter term", RExpr::add(RExpr::sub(X, S(p)), RExpr::mul(C(3.0), S(p)))},
      {"parameter factor", RExpr::sub(X, RExpr::mul(S(p), Y))},
      {"repeated unknown", RExpr::add(RExpr::mul(C(0.1), X), RExpr::mul(C(0.2), X))},
      {"cancelling unknown", RExpr::add(RExpr::sub(X, X), Y)},
      {"two factors", RExpr::add(RExpr::mul(C(2.0), RExpr::mul(C(3.0), X)), Y)},
      {"zero factor", RExpr::add(RExpr::mul(C(0.0), X), Y)},
      {"product", RExpr::sub(RExpr::mul(X, Y), Z)},
      {"call", RExpr::add(RExpr::call("exp", {X}), RExpr::mul(C(-2.0), Y))},
      {"many columns", RExpr::add(RExpr::add(RExpr::sub(X, Y), RExpr::mul(C(7.0), Z)), RExpr::neg(W))},
  };
  std::vector<double> values(f.symbols.size(), 0.0), derivs(f.symbols.size(), 0.0);
  for (const auto& v : f.vars) values[v.sym.index()] = v.start;
  values[p.index()] = 5.0;
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext{}};
  const std::vector<uint32_t> unknowns{0, 1, 2, 3};
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    Flat one = f;
    one.eqs = {row};
    one.folded_eqs = {row};
    const auto cols = problem_incidence(one).front();
    std::vector<SymId> syms;
    for (uint32_t c : cols) syms.push_back(f.vars[c].sym);
    const auto trees = kivo_flat::diff::partial::partials_row(row, syms, 0.0);
    const RowPartials got = compile_row_partials(one, row, cols, unknowns, nullptr, nullptr);
    ASSERT_TRUE(got.ok);
    ASSERT_EQ(got.row.size(), cols.size());
    kivo_eval::tape::TapeScratch scratch;
    for (size_t k = 0; k < cols.size(); ++k) {
      EXPECT_EQ(got.row.entries[k].col, cols[k]);
      ASSERT_TRUE(trees[k].has_value());
      const auto want = kivo_eval::eval(trees[k]->simplify(), env);
      ASSERT_TRUE(want.ok());
      double v = 0.0;
      ASSERT_TRUE(got.row.value(got.row.entries[k], env, scratch, v));
      EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(*want)) << "column " << cols[k] << ": " << v << " vs " << *want;
    }
  }
}

TEST(FullProblem, ResidualRowsRunAsTheTreeWalkDoes) {
  // 1200 rows of four shapes over the unknowns, with powers, built-ins,
  // named calls, branches and derivative reads, evaluated through the rows'
  // program: each value is the tree walk's, bit for bit, also on a copy of
  // the problem once the original is gone.
  Flat f;
  const size_t n = 1200;
  std::vector<SymId> xs;
  for (size_t i = 0; i < n; ++i) xs.push_back(var(f, "x" + std::to_string(i), VarRole::State, 0.1 * double(i % 7)));
  for (size_t i = 0; i < n; ++i) {
    const RExpr a = S(xs[i]), b = S(xs[(i * 7 + 1) % n]), c = S(xs[(i * 13 + 5) % n]);
    switch (i % 4) {
      case 0: f.push_eq(RExpr::sub(RExpr::pow(a, C(2)), RExpr::mul(RExpr::call("exp", {RExpr::mul(C(0.01), b)}), c))); break;
      case 1: f.push_eq(RExpr::sub(RExpr::mul(RExpr::call("sin", {a}), b), RExpr::call("max", {c, C(0.1)}))); break;
      case 2:
        f.push_eq(RExpr::add(RExpr::if_else(RExpr::call(">", {a, C(0.0)}), b, RExpr::neg(c)),
                             RExpr::div(a, RExpr::add(C(1.0), RExpr::mul(b, b)))));
        break;
      default: f.push_eq(RExpr::add(RExpr::call("sum", {a, b, c, C(1.5)}), RExpr::der(xs[i]))); break;
    }
  }
  std::optional<FullProblem> built = *FullProblem::build(f, false, false);
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(double(i)) * 3.0;
  std::vector<double> scratch;
  // The first evaluations run the row tapes, the later ones the rows'
  // program.
  const auto want_values = [&](const FullProblem& p) {
    for (uint32_t run = 0; run <= FullProblem::kProgramAfter; ++run) {
      auto r = p.eval_residual(f, x, scratch);
      EXPECT_TRUE(r.ok());
      const kivo_eval::Env env = kivo_eval::Env::bare(scratch, p.deriv_values);
      for (size_t i = 0; i < n; ++i) {
        const double tree = *kivo_eval::eval(f.eqs[i], env);
        EXPECT_EQ(std::bit_cast<uint64_t>((*r)[i]), std::bit_cast<uint64_t>(tree)) << i << " run " << run;
      }
    }
    EXPECT_NE(p.row_program->ready.load(), nullptr);
  };
  want_values(*built);
  const FullProblem copy = *built;
  built.reset();
  want_values(copy);
  // A row that fails stops the evaluation with the tree walk's error.
  f.eqs[600] = RExpr::add(S(xs[1]), RExpr::call("nosuch", {S(xs[2])}));
  const FullProblem failing = *FullProblem::build(f, false, false);
  for (uint32_t run = 0; run <= FullProblem::kProgramAfter; ++run) {
    auto r = failing.eval_residual(f, x, scratch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "unknown function 'nosuch'") << "run " << run;
  }
}

// A large problem whose tapes only read values and apply arithmetic and the
// inline built-ins evaluates its rows over ranges in parallel: each residual
// is the tree walk's and the Jacobian's entries are the in-order
// evaluation's, same order and same bits; of two failing rows in different
// ranges the lower one's error is reported, as an evaluation in order
// reports it.
TEST(FullProblem, ParallelRowsEvaluateAsInOrder) {
  Flat f;
  const size_t n = 40000;
  std::vector<SymId> xs;
  for (size_t i = 0; i < n; ++i) xs.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.5));
  // Row i: x_i * clamp(x_{i+1}, x_{i+2}, 2) + exp(x_i / 100) - x_{7i+3}: the
  // partial by x_i holds the clamp, which fails once x_{i+2} exceeds 2.
  for (size_t i = 0; i < n; ++i) {
    const RExpr clamp = RExpr::call("clamp", {S(xs[(i + 1) % n]), S(xs[(i + 2) % n]), C(2.0)});
    f.push_eq(RExpr::sub(RExpr::add(RExpr::mul(S(xs[i]), clamp), RExpr::call("exp", {RExpr::div(S(xs[i]), C(100.0))})),
                         S(xs[(7 * i + 3) % n])));
  }
  auto built = FullProblem::build(f, false, false);
  ASSERT_TRUE(built.ok());
  const FullProblem& p = *built;
  ASSERT_TRUE(p.sym_ok && p.rows_pure && p.jac_pure);
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::sin(double(i)) * 1.5;
  std::vector<double> scratch;
  auto r = p.eval_residual(f, x, scratch);
  ASSERT_TRUE(r.ok());
  const kivo_eval::Env env = kivo_eval::Env::bare(scratch, p.deriv_values);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(std::bit_cast<uint64_t>((*r)[i]), std::bit_cast<uint64_t>(*kivo_eval::eval(f.eqs[i], env))) << i;
  auto in_order = p.eval_triplets(f, x, 0.5, 0.0, scratch);
  ASSERT_TRUE(in_order && in_order->ok());
  std::vector<kivo_numeric::Triplet> into{{7, 7, 7.0}};
  auto parallel = p.eval_triplets_into(f, x, 0.5, 0.0, scratch, into);
  ASSERT_TRUE(parallel && parallel->ok());
  ASSERT_EQ(into.size(), (*in_order)->size());
  for (size_t k = 0; k < into.size(); ++k) {
    const auto& [row, col, value] = (**in_order)[k];
    ASSERT_EQ(into[k].row, row) << k;
    ASSERT_EQ(into[k].col, col) << k;
    ASSERT_EQ(std::bit_cast<uint64_t>(into[k].value), std::bit_cast<uint64_t>(value)) << k;
  }
  // Rows 30000 and 10000, in the two halves, fail; row 10000's clamp is the
  // one reported.
  x[30002] = 5.0;
  x[10002] = 3.0;
  auto failed = p.eval_residual(f, x, scratch);
  ASSERT_FALSE(failed.ok());
  const std::string want = kivo_eval::render(kivo_eval::eval(f.eqs[10000], env).error());
  EXPECT_NE(want.find("3"), std::string::npos) << want;
  EXPECT_EQ(failed.error().text(), want);
  auto failed_jac = p.eval_triplets_into(f, x, 1.0, 0.0, scratch, into);
  ASSERT_TRUE(failed_jac.has_value());
  ASSERT_FALSE(failed_jac->ok());
  EXPECT_EQ(failed_jac->error().text(), want);
  auto failed_in_order = p.eval_triplets(f, x, 1.0, 0.0, scratch);
  EXPECT_EQ((*failed_in_order).error().text(), want);
}

// Rebuilding rows whose entries keep their counts replaces them where they
// lie; a row that gains or loses an entry lays the lists out again. Either
// way every row, rebuilt or not, evaluates as in a problem built afresh
// from the new rows.
TEST(FullProblem, RowRebuildsEvaluateAsAFreshBuild) {
  Flat f;
  const size_t n = 40;
  std::vector<SymId> xs;
  for (size_t i = 0; i < n; ++i) xs.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 0.5));
  auto X = [&](size_t i) { return S(xs[i]); };
  auto chain = [&](size_t i) {
    return i + 1 < n ? RExpr::sub(RExpr::mul(X(i), X(i)), RExpr::mul(C(0.5), X(i + 1))) : RExpr::sub(X(i), C(1));
  };
  for (size_t i = 0; i < n; ++i) f.push_eq(chain(i));
  FullProblem p = std::move(FullProblem::build(f, false, false)).value();
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = 0.25 + 0.125 * double(i % 5);
  auto fresh_triplets = [&](const Flat& rows) {
    Flat g = rows;
    g.eqs = rows.folded_eqs;
    std::vector<double> scratch;
    return **FullProblem::build(g, false, false)->eval_triplets(g, x, 1, 0, scratch);
  };
  std::vector<double> scratch;
  // Same counts: a cube in place of the square.
  f.folded_eqs[9] = RExpr::sub(RExpr::mul(RExpr::mul(X(9), X(9)), X(9)), RExpr::mul(C(0.25), X(10)));
  p.rebuild_rows_sym(f, std::vector<uint32_t>{9});
  EXPECT_EQ(**p.eval_triplets(f, x, 1, 0, scratch), fresh_triplets(f));
  // Row 5 loses its second column, row 20 its tape.
  f.folded_eqs[5] = RExpr::sub(RExpr::mul(X(5), X(5)), C(3));
  f.folded_eqs[20] = RExpr::sub(X(20), RExpr::mul(C(0.5), X(21)));
  p.rebuild_rows_sym(f, std::vector<uint32_t>{20, 5, 9});
  EXPECT_EQ(p.nnz, 2 * n - 2);
  EXPECT_EQ(p.incidence.lists()[5], (std::vector<uint32_t>{5}));
  EXPECT_EQ(**p.eval_triplets(f, x, 1, 0, scratch), fresh_triplets(f));
  EXPECT_EQ(p.jac_row(20).tapes.size(), 0u);
  EXPECT_EQ(p.jac_row(21).tapes.size(), 1u);
}

TEST(FullProblem, RebuildsFollowFoldedRows) {
  Model m;
  auto built = FullProblem::build(m.f, false, false);
  FullProblem p = std::move(built).value();
  std::vector<double> scratch;
  const std::vector<double> x{2.0, 5.0};
  // p := 7: the caller refolds row 1 and updates the value template.
  m.f.params.insert_or_assign(m.p, 7.0);
  p.base_values[m.p.index()] = 7.0;
  m.f.folded_eqs[1] = RExpr::add(RExpr::sub(S(m.y), RExpr::mul(C(7.0), S(m.x))), RExpr::der(m.y));
  p.rebuild_rows_sym(m.f, std::vector<uint32_t>{});
  EXPECT_EQ(std::get<2>((**p.eval_triplets(m.f, x, 1, 0, scratch))[2]), -3.0);
  p.rebuild_rows_sym(m.f, std::vector<uint32_t>{1, 1});
  EXPECT_EQ(p.nnz, 4u);
  EXPECT_EQ(std::get<2>((**p.eval_triplets(m.f, x, 1, 0, scratch))[2]), -7.0);

  // Row 0 loses x in its folded form: the row rebuild drops the column, the
  // full rebuild keeps the unfolded row's columns.
  m.f.folded_eqs[0] = RExpr::sub(S(m.y), S(m.d));
  p.rebuild_rows_sym(m.f, std::vector<uint32_t>{0});
  EXPECT_EQ(p.incidence.lists()[0], (std::vector<uint32_t>{1}));
  EXPECT_EQ(p.nnz, 3u);
  p.rebuild_all_sym(m.f);
  EXPECT_EQ(p.incidence.lists()[0], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(p.nnz, 4u);

  // sym_ok: a row rebuild only clears it; the full rebuild recomputes it.
  const RExpr good = m.f.folded_eqs[0];
  m.f.folded_eqs[0] = RExpr::sub(RExpr::call("nosuch", {S(m.x)}), S(m.y));
  p.rebuild_rows_sym(m.f, std::vector<uint32_t>{0});
  EXPECT_FALSE(p.sym_ok);
  m.f.folded_eqs[0] = good;
  p.rebuild_rows_sym(m.f, std::vector<uint32_t>{0});
  EXPECT_FALSE(p.sym_ok);
  p.rebuild_all_sym(m.f);
  EXPECT_TRUE(p.sym_ok);
  EXPECT_THROW(p.rebuild_rows_sym(m.f, std::vector<uint32_t>{2}), std::logic_error);
}

}  // namespace
}  // namespace kivo_solve::solve::full_problem

namespace kivo_solve::solve::full_problem {
namespace {

// Whether the Jacobian's diagonal is known positive without evaluating it:
// only constant partials count, and a missing diagonal entry fails; read
// from the rows alone, only rows of the one-walk linear form count.
TEST(FullProblem, ConstantPositiveDiagonal) {
  struct Case {
    const char* what;
    bool want, linear;
  };
  const Case cases[] = {{"x - 1, 2*y - x", true, true},
                        {"1 - x, y - x", false, false},
                        {"x*x - 1, y - x", false, false},
                        {"y - 1, x - y", false, false},
                        {"x + y*y - 1, y - 1", true, false}};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].what);
    Flat f;
    const SymId x = var(f, "x", VarRole::Algebraic, 1.0);
    const SymId y = var(f, "y", VarRole::Algebraic, 1.0);
    switch (k) {
      case 0: f.eqs = {RExpr::sub(S(x), C(1.0)), RExpr::sub(RExpr::mul(C(2.0), S(y)), S(x))}; break;
      case 1: f.eqs = {RExpr::sub(C(1.0), S(x)), RExpr::sub(S(y), S(x))}; break;
      case 2: f.eqs = {RExpr::sub(RExpr::mul(S(x), S(x)), C(1.0)), RExpr::sub(S(y), S(x))}; break;
      case 3: f.eqs = {RExpr::sub(S(y), C(1.0)), RExpr::sub(S(x), S(y))}; break;
      default:
        f.eqs = {RExpr::sub(RExpr::add(S(x), RExpr::mul(S(y), S(y))), C(1.0)), RExpr::sub(S(y), C(1.0))};
        break;
    }
    f.folded_eqs = f.eqs;
    auto p = FullProblem::build(f, false, false);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->constant_positive_diagonal(), cases[k].want);
    EXPECT_EQ(linear_positive_diagonal(f, packed_problem_incidence(f)), cases[k].linear);
  }
}

// A long chain x_i - x_(i-1) is read in runs: one row whose diagonal is
// negative, wherever it lies (the first row of a run or inside one), makes
// the answer false.
TEST(FullProblem, LinearPositiveDiagonalOverRuns) {
  const std::size_t n = 100;
  for (const std::size_t bad : {n, std::size_t{0}, std::size_t{50}, std::size_t{51}, n - 1}) {
    SCOPED_TRACE(bad);
    Flat f;
    std::vector<SymId> x;
    for (std::size_t i = 0; i < n; ++i) x.push_back(var(f, "x" + std::to_string(i), VarRole::Algebraic, 1.0));
    for (std::size_t i = 0; i < n; ++i) {
      const RExpr own = i == bad ? RExpr::neg(S(x[i])) : S(x[i]);
      f.eqs.push_back(i == 0 ? RExpr::sub(own, C(1.0)) : RExpr::sub(own, S(x[i - 1])));
    }
    f.folded_eqs = f.eqs;
    EXPECT_EQ(linear_positive_diagonal(f, packed_problem_incidence(f)), bad == n);
  }
}

}  // namespace
}  // namespace kivo_solve::solve::full_problem
