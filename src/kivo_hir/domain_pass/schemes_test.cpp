// Tests of the discretisation schemes: exact stencil texts, the order in
// which node values are requested, integration rules, node placement and
// the boundary-requirement messages.
#include "kivo_hir/domain_pass/schemes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_hir::domain_pass {
namespace {

using kivo_core::surface_expr::to_text;

// A name that is neither "fvm_upwind" nor "bfdm" falls through to the cfdm scheme instead of
// failing, so a misspelt scheme in a case table would silently test cfdm. The check of name()
// against the table in the first test pins the three spellings used here.
std::unique_ptr<DiscretizationScheme> make(const std::string& name) {
  if (name == "fvm_upwind") return std::make_unique<FvmUpwindScheme>();
  if (name == "bfdm") return std::make_unique<BfdmScheme>();
  return std::make_unique<CfdmScheme>();
}

// u(k) is the reference u_k; every requested node is logged.
struct Probe {
  // Kept in call order with repeats, so a test can check both which nodes a stencil reads and in
  // what sequence. A one-node derivative, for instance, logs {1, 1}.
  std::vector<uint64_t> asked;
  NodeFn fn() {
    // The lambda holds a pointer to this Probe, so the Probe must stay in place until the scheme
    // has finished calling it. Each case therefore declares a fresh local Probe, which also starts
    // with an empty log.
    return [this](uint64_t k) {
      asked.push_back(k);
      return Expr::ref({fmt::format("u_{}", k)});
    };
  }
};

// With the default bounds and n = 4, a cell-centred grid has spacing 1/4 and a node grid has 1/(4
// - 1), which is why the tables below expect 0.25 for fvm_upwind but 0.333... for the other two.
DomainGrid grid(uint64_t n, double lower = 0.0, double upper = 1.0) {
  return DomainGrid{"x", "", lower, upper, n};
}

TEST(DomainPassSchemes, NamesAndGridKinds) {
  struct Case {
    std::string name;
    bool cell;
  };
  for (const Case& c : std::vector<Case>{{"fvm_upwind", true}, {"bfdm", false}, {"cfdm", false}}) {
    SCOPED_TRACE(c.name);
    const auto s = make(c.name);
    EXPECT_EQ(s->name(), c.name);
    EXPECT_EQ(s->cell_centered(), c.cell);
  }
}

// Each case checks three things: the rendered formula, the sequence of node requests, and the
// length power of the divisor, which the text alone cannot show.
TEST(DomainPassSchemes, Derivatives) {
  struct Case {
    std::string scheme;
    int order;
    // n is the node count and i the 1-based node at which the derivative is taken, so i runs from
    // 1 to n.
    uint64_t n, i;
    std::string want;
    // The requests follow the formula from left to right: "(u_2 - u_1)" asks for 2 before 1.
    // Reordering the calls inside a scheme breaks this check even when the formula stays the same.
    std::vector<uint64_t> asked;
  };
  // Node-grid values for four nodes on [0, 1]: h is 1/3, h2 is h + h and hh is h * h, written as
  // the decimal text of the doubles. The comparison is on text, so a different way of computing
  // the divisor that changes the last digit fails.
  const std::string h = "0.3333333333333333", h2 = "0.6666666666666666",
                    hh = "0.1111111111111111";
  const std::vector<Case> cases = {
      // Upwind: forward at node 1, backward elsewhere.
      {"fvm_upwind", 1, 4, 1, "((u_2 - u_1) / 0.25)", {2, 1}},
      {"fvm_upwind", 1, 4, 3, "((u_3 - u_2) / 0.25)", {3, 2}},
      {"fvm_upwind", 1, 4, 4, "((u_4 - u_3) / 0.25)", {4, 3}},
      {"fvm_upwind", 1, 1, 1, "((u_1 - u_1) / 2)", {1, 1}},
      {"bfdm", 1, 4, 1, "((u_2 - u_1) / " + h + ")", {2, 1}},
      {"bfdm", 1, 4, 2, "((u_2 - u_1) / " + h + ")", {2, 1}},
      {"bfdm", 1, 4, 4, "((u_4 - u_3) / " + h + ")", {4, 3}},
      // Central inside (divisor h + h), one-sided at both ends.
      {"cfdm", 1, 4, 1, "((u_2 - u_1) / " + h + ")", {2, 1}},
      {"cfdm", 1, 4, 2, "((u_3 - u_1) / " + h2 + ")", {3, 1}},
      {"cfdm", 1, 4, 3, "((u_4 - u_2) / " + h2 + ")", {4, 2}},
      {"cfdm", 1, 4, 4, "((u_4 - u_3) / " + h + ")", {4, 3}},
      {"cfdm", 1, 1, 1, "((u_1 - u_1) / 2)", {1, 1}},
      // Three-point second differences; ends reuse the nearest interior stencil.
      {"fvm_upwind", 2, 4, 1, "(((u_3 - (2 * u_2)) + u_1) / 0.0625)", {3, 2, 1}},
      {"fvm_upwind", 2, 4, 2, "(((u_3 - (2 * u_2)) + u_1) / 0.0625)", {3, 2, 1}},
      {"fvm_upwind", 2, 4, 3, "(((u_4 - (2 * u_3)) + u_2) / 0.0625)", {4, 3, 2}},
      {"fvm_upwind", 2, 4, 4, "(((u_4 - (2 * u_3)) + u_2) / 0.0625)", {4, 3, 2}},
      {"bfdm", 2, 4, 3, "(((u_4 - (2 * u_3)) + u_2) / " + hh + ")", {4, 3, 2}},
      {"cfdm", 2, 4, 1, "(((u_3 - (2 * u_2)) + u_1) / " + hh + ")", {3, 2, 1}},
      {"cfdm", 2, 4, 4, "(((u_4 - (2 * u_3)) + u_2) / " + hh + ")", {4, 3, 2}},
      {"cfdm", 2, 3, 3, "(((u_3 - (2 * u_2)) + u_1) / 0.25)", {3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} order {} N={} i={}", c.scheme, c.order, c.n, c.i));
    const auto s = make(c.scheme);
    Probe p;
    // N = 1 cases use a domain of length 2 so the spacing shows in the text.
    const DomainGrid g = c.n == 1 ? grid(1, 0.0, 2.0) : grid(c.n);
    // Any order other than 1 selects the second derivative, so the table may hold only 1 and 2.
    const Expr e = c.order == 1 ? s->discretize_partial1(g, c.i, p.fn())
                                : s->discretize_partial2(g, c.i, p.fn());
    EXPECT_EQ(to_text(e), c.want);
    EXPECT_EQ(p.asked, c.asked);
    // The divisor is the spacing (or its square) and carries that length.
    const auto* quotient = e.get_if<kivo_core::surface_expr::Div>();
    // The fatal form is needed because the next line dereferences the pointer. It ends the whole
    // test, so later cases do not run after such a failure.
    ASSERT_NE(quotient, nullptr);
    EXPECT_EQ(quotient->right.length_power(), c.order);
  }
}

// Cell grids sum the plain node values, while node grids halve the two end values. For bfdm with
// four nodes the weights 0.5 + 1 + 1 + 0.5 add up to 3, and 3 times the spacing 1/3 gives the
// domain length 1. A single node takes the whole length with no halving.
TEST(DomainPassSchemes, Integrals) {
  struct Case {
    std::string scheme;
    DomainGrid g;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"fvm_upwind", grid(4), "(0.25 * (((u_1 + u_2) + u_3) + u_4))"},
      {"fvm_upwind", grid(1, 0.0, 2.0), "(2 * u_1)"},
      {"bfdm", grid(4),
       "(0.3333333333333333 * ((((0.5 * u_1) + u_2) + u_3) + (0.5 * u_4)))"},
      {"cfdm", grid(4),
       "(0.3333333333333333 * ((((0.5 * u_1) + u_2) + u_3) + (0.5 * u_4)))"},
      {"bfdm", grid(2, 1.0, 4.0), "(3 * ((0.5 * u_1) + (0.5 * u_2)))"},
      {"cfdm", grid(1, -1.0, 2.0), "(3 * u_1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} N={}", c.scheme, c.g.intervals));
    Probe p;
    // The temporary scheme is destroyed at the end of this statement, so the returned expression
    // is used after its scheme is gone and must not depend on it.
    const Expr e = make(c.scheme)->discretize_integral(c.g, p.fn());
    EXPECT_EQ(to_text(e), c.want);
    // The leading factor is a spacing or the whole length.
    const auto* product = e.get_if<kivo_core::surface_expr::Mul>();
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->left.length_power(), 1);
    // Every node is asked once, in order.
    std::vector<uint64_t> all;
    // The bound shows that `intervals` counts node values here, not the gaps between them: grid(4)
    // yields u_1 to u_4 under every scheme.
    for (uint64_t k = 1; k <= c.g.intervals; ++k) all.push_back(k);
    EXPECT_EQ(p.asked, all);
  }
}

// Cell centres lie half a spacing inside the bounds: on [0, 1] with four cells the first is 0.5 *
// 0.25 = 0.125. Node grids place the first and last node on the bounds, and a single node sits at
// the lower bound, whereas a single cell sits in the middle.
TEST(DomainPassSchemes, NodeCoordinates) {
  struct Case {
    bool cell;
    DomainGrid g;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, grid(4), {"0.125", "0.375", "0.625", "0.875"}},
      {false, grid(4), {"0", "0.3333333333333333", "0.6666666666666666", "1"}},
      {true, grid(1, 2.0, 4.0), {"3"}},
      {false, grid(1, 2.0, 4.0), {"2"}},
      {false, grid(3, -1.0, 1.0), {"-1", "0", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("cell={} N={} [{}, {}]", c.cell, c.g.intervals, c.g.lower, c.g.upper));
    std::vector<std::string> got;
    for (uint64_t i = 1; i <= c.g.intervals; ++i)
      got.push_back(kivo_core::number_text(node_coordinate(c.g, c.cell, i)));
    EXPECT_EQ(got, c.want);
  }
}

TEST(DomainPassSchemes, BoundaryRequirements) {
  struct Case {
    std::string scheme;
    // p1 and p2 say whether the equations use `partial` and `partial2`; start and end say which
    // boundary equations exist. The order matches the arguments of validate_boundaries, where four
    // adjacent bools could be swapped without a compile error.
    bool p1, p2, start, end;
    std::string want;  // empty: accepted
  };
  const std::string fvm_p1 =
      "model `M` domain `x` (scheme=`fvm_upwind`): equation uses `partial(..., x)` but no "
      "`x.start` boundary equation was declared (upwind FVM requires an inflow boundary at "
      "`x.start`)";
  const std::string fvm_p2 =
      "model `M` domain `x` (scheme=`fvm_upwind`): `partial2(..., x)` requires both `x.start` and "
      "`x.end` boundary equations";
  const std::string bfdm_p1 =
      "model `M` domain `x` (scheme=`bfdm`): equation uses `partial(..., x)` but no `x.start` "
      "boundary equation was declared (BFDM requires a left boundary at `x.start`)";
  const std::string bfdm_p2 =
      "model `M` domain `x` (scheme=`bfdm`): `partial2(..., x)` requires both `x.start` and "
      "`x.end` boundary equations";
  const std::string cfdm_p1 =
      "model `M` domain `x` (scheme=`cfdm`): `partial(..., x)` requires at least `x.start` (or "
      "`x.end`) boundary equation";
  const std::string cfdm_p2 =
      "model `M` domain `x` (scheme=`cfdm`): `partial2(..., x)` requires both `x.start` and "
      "`x.end` boundary equations";
  // For a first derivative alone, an end boundary satisfies cfdm but not the two backward-leaning
  // schemes, which insist on the start. A second derivative needs both ends everywhere. When both
  // rules are broken, the rows also fix which message is reported.
  const std::vector<Case> cases = {
      {"fvm_upwind", true, false, false, true, fvm_p1},
      {"bfdm", true, false, false, true, bfdm_p1},
      {"cfdm", true, false, false, true, ""},
      {"cfdm", true, false, false, false, cfdm_p1},
      {"fvm_upwind", true, false, true, false, ""},
      // Both derivatives, start only: the partial2 rule under every scheme.
      {"fvm_upwind", true, true, true, false, fvm_p2},
      {"bfdm", true, true, true, false, bfdm_p2},
      {"cfdm", true, true, true, false, cfdm_p2},
      // Only partial2, no boundaries.
      {"fvm_upwind", false, true, false, false, fvm_p2},
      {"bfdm", false, true, false, false, bfdm_p2},
      {"cfdm", false, true, false, false, cfdm_p2},
      // Both derivatives, no boundaries: the start rule comes first except for cfdm.
      {"fvm_upwind", true, true, false, false, fvm_p1},
      {"bfdm", true, true, false, false, bfdm_p1},
      {"cfdm", true, true, false, false, cfdm_p2},
      {"cfdm", true, true, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} p1={} p2={} start={} end={}", c.scheme, c.p1, c.p2, c.start, c.end));
    const auto r = make(c.scheme)->validate_boundaries("M", "x", c.p1, c.p2, c.start, c.end);
    // A result without a value means the boundaries were accepted; it becomes the empty string
    // that such rows carry in `want`.
    EXPECT_EQ(r.value_or(""), c.want);
  }
}

}  // namespace
}  // namespace kivo_hir::domain_pass
