// Tests of the ESDIRK stage linear systems: the order of operations, how J is
// formed (triplets added up, forward-difference shifts), that a failed
// evaluation keeps the previous J, and the W that the solves see.
#include "kivo_numeric/esdirk_stage.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::esdirk {
namespace {

using Vec = std::vector<double>;
using Trips = std::vector<Triplet>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class R>
std::string error_text(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

void expect_vec_near(const Vec& got, const Vec& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_NEAR(got[i], want[i], tol);
  }
}

// A source that hands out whatever list the test put into `*next`.
TripletFn fixed_source(const Trips* next) {
  return [next](double, std::span<const double>) -> kivo_core::Result<Trips, std::string> { return *next; };
}

SparseStageSystem sparse_system(std::size_t n, const Trips* next, const std::vector<Position>& extra) {
  std::vector<Position> pattern;
  for (std::size_t i = 0; i < n; ++i) pattern.emplace_back(i, i);
  pattern.insert(pattern.end(), extra.begin(), extra.end());
  auto lu = SparseLu::new_with_ordering(n, pattern, false);
  EXPECT_TRUE(lu.ok()) << error_text(lu);
  return SparseStageSystem(n, std::move(lu).value(), fixed_source(next), extra.size());
}

// W = I - c·J applied to x, J given as (possibly repeated) triplets.
Vec apply_w(std::size_t n, const Trips& j, double c, const Vec& x) {
  Vec out = x;
  for (const Triplet& e : j) out[e.row] -= c * e.value * x[e.col];
  return out;
}

TEST(EsdirkStage, OperationsOutOfOrderNameWhatIsMissing) {
  Trips none;
  DenseStageSystem dense = DenseStageSystem::with_triplets(2, fixed_source(&none));
  EXPECT_EQ(error_text(dense.factor_w(0.5)), "esdirk: missing cached Jacobian");
  const Vec b{1.0, 2.0};
  EXPECT_EQ(error_text(dense.solve(b)), "esdirk: missing LU factor");
  // A Jacobian alone is not a factorisation.
  ASSERT_TRUE(dense.eval_jacobian(0.0, b).ok());
  EXPECT_EQ(error_text(dense.solve(b)), "esdirk: missing LU factor");

  SparseStageSystem sparse = sparse_system(2, &none, {});
  EXPECT_EQ(error_text(sparse.factor_w(0.5)), "esdirk: missing cached sparse Jacobian");
  EXPECT_EQ(error_text(sparse.solve(b)), "sparse: solve_factored called before factor");
}

// Both forms see the same W: repeated positions add up, a row of J without
// entries keeps W_ii = 1, and c = 0 gives the identity.
TEST(EsdirkStage, DenseAndSparseSolveTheSameW) {
  const Trips j{{0, 0, -2.0}, {0, 1, 1.0}, {0, 1, 0.5}, {2, 0, 3.0}, {2, 2, -1.0}, {2, 2, -1.0}};
  const std::vector<Position> pattern{{0, 1}, {2, 0}};
  const Vec y{0.0, 0.0, 0.0};
  const Vec x_true{1.0, -2.0, 0.5};
  for (double c : {0.0, 0.25, 3.0}) {
    SCOPED_TRACE("c = " + std::to_string(c));
    const Vec b = apply_w(3, j, c, x_true);
    DenseStageSystem dense = DenseStageSystem::with_triplets(3, fixed_source(&j));
    ASSERT_TRUE(dense.eval_jacobian(0.0, y).ok());
    ASSERT_TRUE(dense.factor_w(c).ok());
    auto xd = dense.solve(b);
    ASSERT_TRUE(xd.ok()) << error_text(xd);
    expect_vec_near(xd.value(), x_true, 1e-12);

    SparseStageSystem sparse = sparse_system(3, &j, pattern);
    ASSERT_TRUE(sparse.eval_jacobian(0.0, y).ok());
    ASSERT_TRUE(sparse.factor_w(c).ok());
    auto xs = sparse.solve(b);
    ASSERT_TRUE(xs.ok()) << error_text(xs);
    expect_vec_near(xs.value(), x_true, 1e-12);
  }
  // The sparse cache is sorted with one entry per position.
  SparseStageSystem sparse = sparse_system(3, &j, pattern);
  ASSERT_TRUE(sparse.eval_jacobian(0.0, y).ok());
  std::vector<std::pair<std::size_t, std::size_t>> positions;
  std::vector<double> values;
  for (const Triplet& e : sparse.jacobian()) {
    positions.emplace_back(e.row, e.col);
    values.push_back(e.value);
  }
  EXPECT_EQ(positions, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {0, 1}, {2, 0}, {2, 2}}));
  EXPECT_EQ(values, (Vec{-2.0, 1.5, 3.0, -2.0}));
}

// Forward differences of f_i = y_i² (plus a coupling term): column i moves by
// max(|y_i|, 1)·1e-6, so the diagonal comes out as 2·y_i + delta_i.
TEST(EsdirkStage, ForwardDifferenceShiftsByColumnScale) {
  int calls = 0;
  RhsFn f = [&calls](double, std::span<const double> y) -> kivo_core::Result<Vec, std::string> {
    ++calls;
    return Vec{y[0] * y[0], y[1] * y[1] - 3.0 * y[0]};
  };
  DenseStageSystem sys = DenseStageSystem::with_differences(2, f);
  const Vec y{0.0, 1e4};
  ASSERT_TRUE(sys.eval_jacobian(0.0, y).ok());
  EXPECT_EQ(calls, 3);
  const auto j = sys.jacobian();
  ASSERT_EQ(j.size(), 4u);
  EXPECT_NEAR(j[0], 1e-6, 1e-12);         // delta 1e-6 at y = 0
  EXPECT_NEAR(j[1], 0.0, 1e-12);
  EXPECT_NEAR(j[2], -3.0, 1e-2);          // lost mostly to rounding against y_1² = 1e8
  EXPECT_NEAR(j[3], 2e4 + 1e-2, 1e-5);     // delta 1e-2 at y = 1e4
}

TEST(EsdirkStage, FailedEvaluationKeepsThePreviousJacobian) {
  Trips good{{0, 0, 2.0}, {1, 1, 4.0}};
  Trips next = good;
  const Vec y{0.0, 0.0};
  const Vec b{1.0, 1.0};
  // W = I - 0.1·diag(2, 4) of the first, good Jacobian.
  const Vec want{1.0 / (1.0 - 0.1 * 2.0), 1.0 / (1.0 - 0.1 * 4.0)};

  struct Case {
    Trips bad;
    std::string dense_text;
    std::string sparse_text;
  };
  const std::vector<Case> cases{
      {{{0, 0, kNaN}}, "esdirk: non-finite Jacobian at t = 1.5",
       "esdirk: non-finite Jacobian at t = 1.5 (0,0) = NaN"},
      {{{0, 0, 1.0}, {1, 0, -kInf}}, "esdirk: non-finite Jacobian at t = 1.5",
       "esdirk: non-finite Jacobian at t = 1.5 (1,0) = -inf"},
      {{{2, 0, 1.0}}, "esdirk: Jacobian index (2,0) out of 0..2", "esdirk: Jacobian index (2,0) out of 0..2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sparse_text);
    next = good;
    DenseStageSystem dense = DenseStageSystem::with_triplets(2, fixed_source(&next));
    SparseStageSystem sparse = sparse_system(2, &next, {});
    ASSERT_TRUE(dense.eval_jacobian(0.0, y).ok());
    ASSERT_TRUE(sparse.eval_jacobian(0.0, y).ok());
    next = c.bad;
    EXPECT_EQ(error_text(dense.eval_jacobian(1.5, y)), c.dense_text);
    EXPECT_EQ(error_text(sparse.eval_jacobian(1.5, y)), c.sparse_text);
    ASSERT_TRUE(dense.factor_w(0.1).ok());
    ASSERT_TRUE(sparse.factor_w(0.1).ok());
    expect_vec_near(dense.solve(b).value(), want, 1e-14);
    expect_vec_near(sparse.solve(b).value(), want, 1e-14);
  }
}

TEST(EsdirkStage, SourceAndFactorisationFailures) {
  // The source's own text comes back unchanged in every form.
  TripletFn failing = [](double, std::span<const double>) -> kivo_core::Result<Trips, std::string> {
    return kivo_core::err(std::string("structural: boom"));
  };
  RhsFn failing_rhs = [](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return kivo_core::err(std::string("eval failed"));
  };
  const Vec y{1.0, 2.0};
  EXPECT_EQ(error_text(DenseStageSystem::with_triplets(2, failing).eval_jacobian(0.0, y)), "structural: boom");
  EXPECT_EQ(error_text(DenseStageSystem::with_differences(2, failing_rhs).eval_jacobian(0.0, y)), "eval failed");
  auto lu = SparseLu::new_with_ordering(2, std::vector<Position>{{0, 0}, {1, 1}}, false);
  SparseStageSystem sparse(2, std::move(lu).value(), failing, 0);
  EXPECT_EQ(error_text(sparse.eval_jacobian(0.0, y)), "structural: boom");

  // A right-hand side of the wrong length does not make an n x n matrix.
  RhsFn short_rhs = [](double, std::span<const double>) -> kivo_core::Result<Vec, std::string> {
    return Vec{1.0};
  };
  EXPECT_EQ(error_text(DenseStageSystem::with_differences(2, short_rhs).eval_jacobian(0.0, y)),
            "esdirk: Jacobian is not 2x2");

  // W singular: J = I with c = 1.
  const Trips identity{{0, 0, 1.0}, {1, 1, 1.0}};
  DenseStageSystem dense = DenseStageSystem::with_triplets(2, fixed_source(&identity));
  ASSERT_TRUE(dense.eval_jacobian(0.0, y).ok());
  EXPECT_EQ(error_text(dense.factor_w(1.0)), "esdirk: singular matrix");
  // The earlier factors stay usable after a failed factorisation.
  ASSERT_TRUE(dense.factor_w(0.5).ok());
  EXPECT_EQ(error_text(dense.factor_w(1.0)), "esdirk: singular matrix");
  expect_vec_near(dense.solve(y).value(), Vec{2.0, 4.0}, 1e-14);
  EXPECT_EQ(error_text(dense.solve(Vec{1.0})), "esdirk: matrix not square: 2 equations, 1 unknowns");

  SparseStageSystem sp = sparse_system(2, &identity, {});
  ASSERT_TRUE(sp.eval_jacobian(0.0, y).ok());
  const std::string text = error_text(sp.factor_w(1.0));
  EXPECT_EQ(text.rfind("sparse numeric: ", 0), 0u) << text;
}

}  // namespace
}  // namespace kivo_numeric::esdirk
