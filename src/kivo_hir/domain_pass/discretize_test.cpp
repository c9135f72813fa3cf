// Tests of the domain pass on small documents: generated declarations and
// equations as text, expansion ranges, two-dimensional domains, detection
// and the exact failure texts.
#include "kivo_hir/domain_pass/discretize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::domain_pass {
namespace {

using kivo_core::surface_expr::to_text;

// A parse failure is recorded but does not stop the test: the helper returns a value, so it uses
// the non-fatal ADD_FAILURE and hands back an empty document, and the caller's own checks then run
// on that.
ast::Document parse(const std::string& text) {
  auto r = kivo_syntax::parser::parse_str(text);
  if (!r.ok()) ADD_FAILURE() << "fixture does not parse: " << text;
  return r.ok() ? std::move(r).value() : ast::Document{};
}

// `bounds` is pasted as raw attribute text into the `domain` tag. Left empty, the tag has no
// bounds, and the expected coordinates in these tests then run from 0 to 1.
std::string domain_xml(const std::string& name, const std::string& method, int intervals,
                       const std::string& bounds = "") {
  return fmt::format(R"(<domain name="{}" {}><discretization method="{}" intervals="{}"/></domain>)",
                     name, bounds, method, intervals);
}

// A document with the given domains and one model type `Rod`.
std::string doc_xml(const std::string& domains, const std::string& vars,
                    const std::vector<std::string>& equations) {
  std::string eqs;
  for (const std::string& e : equations) {
    // An entry is either plain equation text or "tag|text", split at the first bar: "x.start|T =
    // 1" becomes the equation `T = 1` with domain="x.start". An entry without a bar gets no domain
    // attribute at all.
    const size_t bar = e.find('|');
    if (bar == std::string::npos)
      eqs += fmt::format("<equation>{}</equation>", e);
    else
      eqs += fmt::format(R"(<equation domain="{}">{}</equation>)", e.substr(0, bar),
                         e.substr(bar + 1));
  }
  // The pieces go in without XML escaping, so an equation given here must not contain `<` or `&`.
  // The model is always named `Rod`, the name that the failure texts below quote.
  return fmt::format(
      R"(<kivo name="d"><domains>{}</domains><modelTypes><modelType name="Rod"><variables>{}</variables><equations>{}</equations></modelType></modelTypes></kivo>)",
      domains, vars, eqs);
}

// `dist` is the whole attribute value, so a variable over two domains is passed as "x, y". An
// empty `dist` leaves the attribute out, which makes the variable a lumped one.
std::string var(const std::string& name, const std::string& dist = "") {
  return dist.empty() ? fmt::format(R"(<variable name="{}"/>)", name)
                      : fmt::format(R"(<variable name="{}" distribution="{}"/>)", name, dist);
}

// Besides rendering, this checks that no equation still carries a domain tag: the pass has to
// consume the tag when it expands the equation. The check is non-fatal, so the texts are still
// returned for comparison.
std::vector<std::string> eq_texts(const ast::Model& m) {
  std::vector<std::string> out;
  for (const ast::Equation& e : m.equations) {
    EXPECT_FALSE(e.domain.has_value());
    out.push_back(fmt::format("{} = {}", to_text(e.lhs), to_text(e.rhs)));
  }
  return out;
}

// Also checks that no declaration is still distributed, since a generated node variable such as
// `T_1` stands for one scalar per grid node.
std::vector<std::string> decl_names(const ast::Model& m) {
  std::vector<std::string> out;
  for (const ast::VarDecl& v : m.variables) {
    EXPECT_TRUE(v.dist().empty()) << v.name;
    out.push_back(v.name);
  }
  return out;
}

// The rewritten single model, or the failure text prefixed with "error: ".
struct Outcome {
  // Empty on success. A failure of the pass has the "error: " prefix, while "no result" and "model
  // count" come without it, so a test can tell a document that needed no pass from one that was
  // refused.
  std::string error;
  ast::Model model;
};

Outcome run(const std::string& text) {
  const ast::Document d = parse(text);
  // The registry is a temporary that is gone after this statement. That is fine because the result
  // holds a document or a string by value.
  const auto r = discretize_document(d, DiscretizationRegistry::default_());
  if (!r.ok()) return {"error: " + r.error(), {}};
  if (!r.value().has_value()) return {"no result", {}};
  const auto& models = r.value()->models;
  // Only documents with exactly one model fit an Outcome; the test with two models calls
  // discretize_document itself.
  if (models.size() != 1) return {"model count", {}};
  return {"", models[0]};
}

// The same rod problem goes through each scheme, so the three rows differ only in spacing,
// difference formula and integral weights. Comparison is by exact text, which pins the shape of
// the generated expressions as well as their values.
TEST(DomainPassDriver, StencilEquationsPerSchemeOnFourIntervals) {
  struct Case {
    std::string method;
    std::vector<std::string> want;
  };
  // Four intervals mean four unknowns in every scheme. The node schemes put them on both ends,
  // leaving three gaps: h = 1/3, h2 = 2h = 2/3 for the central difference, and hh = h * h = 1/9
  // for the second difference. The cell scheme has width 1/4, hence 0.25 and 0.0625 in its row.
  const std::string h = "0.3333333333333333", h2 = "0.6666666666666666",
                    hh = "0.1111111111111111";
  // Each equation expands in place, so the output keeps the source order: start value, nodes 2 and
  // 3, end value, integral. The cell scheme sums all cells with equal weight, while the node
  // schemes use the trapezoidal rule, with weight 0.5 on T_1 and T_4.
  const std::vector<Case> cases = {
      {"fvm_upwind",
       {"T_1 = 1", "0 = (((T_2 - T_1) / 0.25) - (((T_3 - (2 * T_2)) + T_1) / 0.0625))",
        "0 = (((T_3 - T_2) / 0.25) - (((T_4 - (2 * T_3)) + T_2) / 0.0625))", "T_4 = 0",
        "Q = (0.25 * (((T_1 + T_2) + T_3) + T_4))"}},
      {"bfdm",
       {"T_1 = 1",
        fmt::format("0 = (((T_2 - T_1) / {0}) - (((T_3 - (2 * T_2)) + T_1) / {1}))", h, hh),
        fmt::format("0 = (((T_3 - T_2) / {0}) - (((T_4 - (2 * T_3)) + T_2) / {1}))", h, hh),
        "T_4 = 0",
        fmt::format("Q = ({} * ((((0.5 * T_1) + T_2) + T_3) + (0.5 * T_4)))", h)}},
      {"cfdm",
       {"T_1 = 1",
        fmt::format("0 = (((T_3 - T_1) / {0}) - (((T_3 - (2 * T_2)) + T_1) / {1}))", h2, hh),
        fmt::format("0 = (((T_4 - T_2) / {0}) - (((T_4 - (2 * T_3)) + T_2) / {1}))", h2, hh),
        "T_4 = 0",
        fmt::format("Q = ({} * ((((0.5 * T_1) + T_2) + T_3) + (0.5 * T_4)))", h)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The interior tag leaves out nodes 1 and 4 because the start and end equations already fix
    // them. Without that there would be six equations for T's four nodes.
    const Outcome o = run(doc_xml(domain_xml("x", c.method, 4), var("T", "x") + var("Q"),
                                  {"x.start|T = 1", "x|0 = partial(T, x) - partial2(T, x)",
                                   "x.end|T = 0", "Q = integral(T, x)"}));
    // A fatal assertion inside the loop ends the whole test, so the cases after a failing one are
    // not run.
    ASSERT_EQ(o.error, "");
    // The nodes of T take the place of T's declaration, and the lumped Q keeps its name and its
    // position after them.
    EXPECT_EQ(decl_names(o.model), (std::vector<std::string>{"T_1", "T_2", "T_3", "T_4", "Q"}));
    EXPECT_EQ(eq_texts(o.model), c.want);
  }
}

// Checks which nodes a field equation covers: the full range, less the first node if a start
// equation exists and less the last node if an end equation exists.
TEST(DomainPassDriver, FieldEquationRangesFollowBoundaryEquations) {
  struct Case {
    std::string name, method;
    int n;
    std::vector<std::string> eqs;
    std::vector<std::string> want;
  };
  // With five cells the width is 0.2; with five nodes under cfdm the gap is 0.25 and the central
  // difference divides by 0.5. In the third case node 1 is free but has no left neighbour, so it
  // gets the one-sided (T_2 - T_1) / 0.25. Its end equation also stands after the field equation
  // and still removes node 5, so boundary equations must be known before any field equation is
  // expanded.
  const std::vector<Case> cases = {
      {"start only", "fvm_upwind", 5, {"x.start|T = 1", "q = partial(T, x)"},
       {"T_1 = 1", "q = ((T_2 - T_1) / 0.2)", "q = ((T_3 - T_2) / 0.2)", "q = ((T_4 - T_3) / 0.2)",
        "q = ((T_5 - T_4) / 0.2)"}},
      {"both ends", "fvm_upwind", 5, {"x.start|T = 1", "x.end|T = 2", "q = partial(T, x)"},
       {"T_1 = 1", "T_5 = 2", "q = ((T_2 - T_1) / 0.2)", "q = ((T_3 - T_2) / 0.2)",
        "q = ((T_4 - T_3) / 0.2)"}},
      {"end only under cfdm", "cfdm", 5, {"q = partial(T, x)", "x.end|T = 2"},
       {"q = ((T_2 - T_1) / 0.25)", "q = ((T_3 - T_1) / 0.5)", "q = ((T_4 - T_2) / 0.5)",
        "q = ((T_5 - T_3) / 0.5)", "T_5 = 2"}},
      // One interval with an inflow boundary leaves no interior node.
      {"one interval", "fvm_upwind", 1, {"x.start|T = 1", "q = partial(T, x)", "q = T(x.end) + 1"},
       {"T_1 = 1", "q = (T_1 + 1)"}},
      // Two nodes both fixed by boundary equations: the field equation has
      // no node of its own and produces nothing.
      {"two nodes both fixed", "bfdm", 2, {"x.start|T = 1", "x.end|T = 2", "0 = partial(T, x)"},
       {"T_1 = 1", "T_2 = 2"}},
      // A tagged equation without distributed variables repeats per node.
      {"tag without variables", "bfdm", 3, {"x|q = 1"}, {"q = 1", "q = 1", "q = 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(doc_xml(domain_xml("x", c.method, c.n), var("T", "x") + var("q"), c.eqs));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(eq_texts(o.model), c.want);
  }
}

// Covers what a reference turns into at a node, without boundary equations, so that tagged rows
// show all four nodes.
TEST(DomainPassDriver, RewritingForms) {
  struct Case {
    std::string name, method, eq;
    std::vector<std::string> want;
  };
  // The coordinate of node i is (i - 0.5) / 4 on the cell grid, so 0.125 first, and (i - 1) / 3 on
  // the node grid, so 0 first and 1 last. In `T[3]` only the base is renamed: the 3 stays an
  // ordinary index and does not pick node 3. The boundary point row has no free distributed
  // variable and no tag, so it yields one equation, and its `* 0` is kept because nothing is
  // folded.
  const std::vector<Case> cases = {
      {"axis on cell grid", "fvm_upwind", "x|T = x",
       {"T_1 = 0.125", "T_2 = 0.375", "T_3 = 0.625", "T_4 = 0.875"}},
      {"axis on node grid", "bfdm", "x|T = x",
       {"T_1 = 0", "T_2 = 0.3333333333333333", "T_3 = 0.6666666666666666", "T_4 = 1"}},
      {"indexed use", "bfdm", "x|q = T[3] + 1",
       {"q = (T_1[3] + 1)", "q = (T_2[3] + 1)", "q = (T_3[3] + 1)", "q = (T_4[3] + 1)"}},
      {"boundary points", "bfdm", "q = T(x.start) - T(x.end) + integral(T, x) * 0",
       {"q = ((T_1 - T_4) + ((0.3333333333333333 * ((((0.5 * T_1) + T_2) + T_3) + (0.5 * T_4))) "
        "* 0))"}},
      {"three-argument partial is an ordinary call", "bfdm", "x|q = partial(T, x, 2)",
       {"q = partial(T_1, 0, 2)", "q = partial(T_2, 0.3333333333333333, 2)",
        "q = partial(T_3, 0.6666666666666666, 2)", "q = partial(T_4, 1, 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(doc_xml(domain_xml("x", c.method, 4), var("T", "x") + var("q"), {c.eq}));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(eq_texts(o.model), c.want);
  }
}

TEST(DomainPassDriver, TwoDimensionalDomains) {
  // Two nodes on x at 0 and 1, and three on y at 0, 0.5 and 1. The unequal counts make a swapped
  // index order show up in the names.
  const std::string domains = domain_xml("x", "bfdm", 2) + domain_xml("y", "bfdm", 3);
  struct Case {
    std::string name;
    std::vector<std::string> eqs;
    std::vector<std::string> want;  // one "error: ..." entry for a failure
  };
  // In `u_i_j` the first number belongs to x because `u` is declared over "x, y". The integral
  // over x has spacing 1 and weights 0.5 at both nodes; it binds only x, so the y index has to
  // come from a tag. With the tag the equation repeats for the three y nodes, and without it the
  // pass refuses the equation.
  const std::vector<Case> cases = {
      // First domain slowest; axis coordinates per index.
      {"field over both", {"u = x + 2 * y"},
       {"u_1_1 = (0 + (2 * 0))", "u_1_2 = (0 + (2 * 0.5))", "u_1_3 = (0 + (2 * 1))",
        "u_2_1 = (1 + (2 * 0))", "u_2_2 = (1 + (2 * 0.5))", "u_2_3 = (1 + (2 * 1))"}},
      {"integral over x tagged with y", {"y|Q = integral(u, x)"},
       {"Q = (1 * ((0.5 * u_1_1) + (0.5 * u_2_1)))", "Q = (1 * ((0.5 * u_1_2) + (0.5 * u_2_2)))",
        "Q = (1 * ((0.5 * u_1_3) + (0.5 * u_2_3)))"}},
      {"integral over x untagged", {"Q = integral(u, x)"},
       {"error: distributed variable `u` on domain `y` used outside `y` context (wrap in "
        "`integral(..., y)` or tag equation with `domain=\"y\"`)"}},
      // The tag's domain comes first, then the variables' domains.
      {"tag on the second domain", {"y|u = 1"},
       {"u_1_1 = 1", "u_2_1 = 1", "u_1_2 = 1", "u_2_2 = 1", "u_1_3 = 1", "u_2_3 = 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(doc_xml(domains, var("u", "x, y") + var("Q"), c.eqs));
    // A refused case is compared as a one-entry list, so an unexpected failure shows its text
    // against the wanted equations. There is no model to inspect then, hence the `continue`.
    if (!o.error.empty()) {
      EXPECT_EQ(std::vector<std::string>{o.error}, c.want);
      continue;
    }
    EXPECT_EQ(decl_names(o.model), (std::vector<std::string>{"u_1_1", "u_1_2", "u_1_3", "u_2_1",
                                                             "u_2_2", "u_2_3", "Q"}));
    EXPECT_EQ(eq_texts(o.model), c.want);
  }
}

// Each row breaks one rule and keeps the others, because only the first failure is returned. Rows
// using the upwind scheme with a derivative on x therefore also declare `x.start`, unless the
// inflow boundary is the point of the row.
TEST(DomainPassDriver, FailureTexts) {
  struct Case {
    std::string name, domains, vars;
    std::vector<std::string> eqs;
    std::string want;
  };
  const std::string x4 = domain_xml("x", "fvm_upwind", 4);
  // T lives on x and `q` is lumped, so an equation for `q` can use T without touching its boundary
  // values.
  const std::string tv = var("T", "x") + var("q");
  // The domain `z` is used by no equation or variable and is refused all the same, so methods are
  // checked for the whole domain list. In "a,,b" the empty middle item counts, giving three items.
  // The tag `x.middle.z` is split at its first dot, so the suffix is all of `.middle.z`. In the
  // row without an active index, `partial(T, x)` expands over T's nodes, while `partial(2, x)` has
  // no distributed variable to expand over and so no index to differentiate at.
  const std::vector<Case> cases = {
      {"missing inflow boundary", x4, tv, {"q = partial(T, x)"},
       "model `Rod` domain `x` (scheme=`fvm_upwind`): equation uses `partial(..., x)` but no "
       "`x.start` boundary equation was declared (upwind FVM requires an inflow boundary at "
       "`x.start`)"},
      {"unknown method once a domain model exists", x4 + domain_xml("z", "spectral", 2), tv,
       {"x.start|T = 1"},
       "domain `z` specifies unknown discretization method `spectral` (built-in methods: "
       "fvm_upwind, bfdm, cfdm)"},
      {"three distribution items", x4, var("T", "a,,b"), {"x|T = 1"},
       R"(model `Rod` variable `T`: at most 2 orthogonal domains supported (got ["a", "", "b"]))"},
      {"unknown distribution domain", x4, var("T", "x, w"), {"x|T = 1"},
       "model `Rod` variable `T`: unknown distribution domain `w`"},
      {"unknown interior tag", x4, tv, {"w|T = 1"},
       "model `Rod`: equation domain tag `w` references unknown domain"},
      {"unknown boundary tag domain", x4, tv, {"w.start|T = 1"},
       "model `Rod`: boundary tag `w.start` references unknown domain `w`"},
      {"bad boundary suffix", x4, tv, {"x.middle.z|T = 1"},
       "model `Rod`: invalid boundary tag `x.middle.z` (unknown suffix `.middle.z`; expected "
       "`.start` or `.end`)"},
      {"derivative on unknown domain", x4, tv, {"q = partial2(T, w)"},
       "model `Rod`: `partial(..., w)` references unknown domain `w`"},
      {"second argument not a domain", x4, tv, {"x.start|T = 1", "x|q = partial(T, x.y)"},
       "`partial` second argument must be a domain identifier, got `x.y`"},
      {"integral second argument not a domain", x4, tv, {"q = integral(T, 2)"},
       "`integral` second argument must be a domain identifier, got `2`"},
      {"integral over unknown domain", x4, tv, {"q = integral(T, w)"},
       "`integral(..., w)`: unknown domain `w`"},
      {"bad boundary point", x4, tv, {"x.start|T = 1", "q = T(x.mid)"},
       "unknown boundary point `x.mid` in `T(...)`; expected `.start` or `.end`"},
      {"derivative without active index", x4, tv,
       {"x.start|T = 1", "q = partial(T, x)", "q = partial(2, x)"},
       "`partial(..., x)` used without an active index on `x`"},
      // Integrating over y binds nothing of T, which lives on x.
      {"distributed variable without context", x4 + domain_xml("y", "bfdm", 2), tv,
       {"q = integral(T, y)"},
       "distributed variable `T` on domain `x` used outside `x` context (wrap in `integral(..., x)` "
       "or tag equation with `domain=\"x\"`)"},
      // A second difference needs three nodes; two nodes would yield a mix
      // of first differences.
      {"partial2 on two nodes", domain_xml("x", "cfdm", 2), tv,
       {"x.start|T = 1", "x.end|T = 0", "q = partial2(T, x)"},
       "model `Rod`: `partial2(..., x)` needs at least 3 grid nodes on domain `x` (got 2)"},
      {"partial on one node", domain_xml("x", "cfdm", 1), tv, {"x.end|T = 0", "x.end|q = partial(T, x)"},
       "`partial(..., x)` needs at least 2 grid nodes on domain `x` (got 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix is added here, so a document that is merely left alone ("no result") cannot
    // satisfy a row.
    EXPECT_EQ(run(doc_xml(c.domains, c.vars, c.eqs)).error, "error: " + c.want);
  }
}

// Grids beyond the bound are refused before any node is generated: a huge
// domain (up to the largest 64-bit count), a two-dimensional grid whose
// domains pass one by one, and an equation expanded over two domains.
TEST(DomainPassDriver, GridsAreBounded) {
  const std::string huge = R"(<kivo><domains><domain name="x"><discretization intervals="999999999"/></domain></domains><modelType><equations><equation domain="x">y=0</equation></equations></modelType></kivo>)";
  // Pins the fixture's length, so an edit that changes it stops the test here.
  ASSERT_EQ(huge.size(), 178u);
  std::string largest = huge;
  // Swaps the nine digits for 2^64 - 1, the largest count that fits in 64 bits. Arithmetic that
  // adds to or multiplies such a count before checking it would wrap around to a small number.
  largest.replace(largest.find("999999999"), 9, "18446744073709551615");
  std::string distributed = largest;
  // A replacement length of 0 makes this an insertion: the declarations go in just before the
  // equations and nothing is removed.
  distributed.replace(distributed.find("<equations>"), 0,
                      R"(<variables><variable name="u" distribution="x"/></variables>)");
  distributed.replace(distributed.find("y=0"), 3, "u=0");
  // A template with one gap for the count, filled in per row; fmt::runtime is needed below because
  // the string is not a compile-time constant.
  const std::string refused =
      "domain discretization error: domain `x` has {} intervals, more than the 1000000 grid nodes "
      "a domain may have";
  struct Case {
    const char* label;
    std::string text;
    std::string want;
  };
  // The bound is inclusive: 1000000 nodes pass, and as T lives on x, the big domain generates
  // nothing. For two domains the product counts: 1000 * 1001 = 1001000 is too many although each
  // domain alone is small. In the last row `v` has just 1001 nodes, so its declaration passes; it
  // is the tag x together with v's domain y that makes the equation too large.
  const std::vector<Case> cases = {
      {"999999999 intervals", huge, fmt::format(fmt::runtime(refused), "999999999")},
      {"the largest count", largest, fmt::format(fmt::runtime(refused), "18446744073709551615")},
      {"a distributed variable", distributed, fmt::format(fmt::runtime(refused), "18446744073709551615")},
      {"the bound itself, unused",
       doc_xml(domain_xml("big", "bfdm", 1000000) + domain_xml("x", "bfdm", 2), var("T", "x"),
               {"x|T = 1"}),
       ""},
      {"one past the bound",
       doc_xml(domain_xml("x", "bfdm", 1000001), var("T"), {"x|T = 1"}),
       "domain discretization error: domain `x` has 1000001 intervals, more than the 1000000 grid "
       "nodes a domain may have"},
      {"a two-dimensional variable",
       doc_xml(domain_xml("x", "bfdm", 1000) + domain_xml("y", "bfdm", 1001), var("u", "x, y"),
               {"u = 1"}),
       "domain discretization error: model `Rod` variable `u`: the grid over `x` (1000 nodes) and "
       "`y` (1001 nodes) has 1001000 nodes, more than the 1000000 a grid may have"},
      {"an equation over two domains",
       doc_xml(domain_xml("x", "bfdm", 1000) + domain_xml("y", "bfdm", 1001), var("v", "y"),
               {"x|v = 1"}),
       "domain discretization error: model `Rod`: an equation over `x` (1000 nodes), `y` (1001 "
       "nodes) expands into more than the 1000000 nodes a grid may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // These go through resolve, the caller's entry point, so the wanted texts start with "domain
    // discretization error: " and not with the prefix that `run` adds.
    auto r = kivo_hir::resolve(parse(c.text));
    EXPECT_EQ(r.ok() ? "" : kivo_hir::to_text(r.error()), c.want);
  }
}

TEST(DomainPassDriver, DocumentsWithoutDomainModels) {
  struct Case {
    std::string name, text;
  };
  // T is declared over x in the last two rows, so a distributed declaration alone does not call
  // for the pass. Neither does T as the base of an index, as in `T[2]`, nor a boundary point such
  // as `T(x.start)`.
  const std::vector<Case> cases = {
      {"no domains at all", R"(<kivo name="d"><modelTypes><modelType name="A"><variables><variable name="a"/></variables><equations><equation>a = b(x.start)</equation></equations></modelType></modelTypes></kivo>)"},
      // An unregistered method is only checked once some model needs the pass.
      {"domain with unknown method but no domain model",
       doc_xml(domain_xml("x", "spectral", 3), var("T", "x"), {"T[2] = 1"})},
      {"only a boundary point", doc_xml(domain_xml("x", "bfdm", 3), var("T", "x"), {"q = T(x.start)"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole string is compared, so a refusal, which starts with "error: ", does not pass for a
    // document left alone.
    EXPECT_EQ(run(c.text).error, "no result");
  }
}

TEST(DomainPassDriver, OtherModelsAndSectionsAreCopied) {
  const std::string text = fmt::format(
      R"(<kivo name="d"><domains>{}</domains><modelTypes><modelType name="Lumped"><variables><variable name="T" distribution="x"/></variables><equations><equation>y = T[1]</equation></equations></modelType><modelType name="Rod"><variables><variable name="T" distribution="x"/></variables><equations><equation domain="x">T = 0</equation></equations></modelType></modelTypes></kivo>)",
      domain_xml("x", "bfdm", 2));
  // Calls the pass directly because `run` accepts a single model only.
  const ast::Document d = parse(text);
  const auto r = discretize_document(d, DiscretizationRegistry::default_());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r.value().has_value());
  const ast::Document& out = *r.value();
  ASSERT_EQ(out.models.size(), 2u);
  // The first model is no domain model: declarations and equations unchanged.
  EXPECT_EQ(out.models[0].variables.size(), 1u);
  // The copied model keeps its distribution on x, whereas the same declaration in `Rod` is
  // replaced by its nodes.
  EXPECT_EQ(out.models[0].variables[0].dist(), std::vector<std::string>{"x"});
  EXPECT_EQ(eq_texts(out.models[0]), std::vector<std::string>{"y = T[1]"});
  EXPECT_EQ(eq_texts(out.models[1]), (std::vector<std::string>{"T_1 = 0", "T_2 = 0"}));
  // The domain list is carried over to the output with its interval count, although the rewritten
  // equations no longer need it.
  ASSERT_EQ(out.domains.size(), 1u);
  EXPECT_EQ(out.domains[0].intervals, 2u);
}

TEST(DomainPassDriver, ParametersOrderAndNesting) {
  // k is a distributed parameter; v lives on y and w on x, so "v = w"
  // expands over y (first to appear) then x.
  const std::string text = fmt::format(
      R"(<kivo name="d"><domains>{}{}</domains><modelTypes><modelType name="Rod"><parameters><parameter name="k" distribution="x"/></parameters><variables><variable name="v" distribution="y"/><variable name="w" distribution="x"/><variable name="q"/></variables><equations>{}</equations></modelType></modelTypes></kivo>)",
      domain_xml("x", "bfdm", 2), domain_xml("y", "bfdm", 2), "{}");
  // The last argument above puts a literal `{}` back into the text, so the document is formatted
  // twice: once for the domains here, and once per case for its equations.
  struct Case {
    std::string name, eqs;
    std::vector<std::string> want;  // one "error: ..." entry for a failure
  };
  // In the nested row the outer integral sets its own y index at each of its two nodes, overriding
  // the one from the tag. Both copies of the equation are therefore identical, with v_1 and v_2 in
  // each.
  const std::vector<Case> cases = {
      {"first appearance decides the order", "<equation>v = w + k</equation>",
       {"v_1 = (w_1 + k_1)", "v_1 = (w_2 + k_2)", "v_2 = (w_1 + k_1)", "v_2 = (w_2 + k_2)"}},
      // The integral's operand is rewritten per node with its own index.
      {"nested operators", R"(<equation domain="y">q = integral(v * integral(w, x), y)</equation>)",
       {"q = (1 * ((0.5 * (v_1 * (1 * ((0.5 * w_1) + (0.5 * w_2))))) + (0.5 * (v_2 * (1 * ((0.5 * "
        "w_1) + (0.5 * w_2)))))))",
        "q = (1 * ((0.5 * (v_1 * (1 * ((0.5 * w_1) + (0.5 * w_2))))) + (0.5 * (v_2 * (1 * ((0.5 * "
        "w_1) + (0.5 * w_2)))))))"}},
      // Both nodes of the integral fail on w; one failure is reported.
      {"first failing node only", "<equation>q = integral(w + v, y)</equation>",
       {"error: distributed variable `w` on domain `x` used outside `x` context (wrap in "
        "`integral(..., x)` or tag equation with `domain=\"x\"`)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(fmt::format(fmt::runtime(text), c.eqs));
    if (!o.error.empty()) {
      EXPECT_EQ(std::vector<std::string>{o.error}, c.want);
      continue;
    }
    std::vector<std::string> params;
    for (const ast::VarDecl& p : o.model.parameters) params.push_back(p.name);
    // Distributed parameters expand like variables: `k` over two nodes becomes k_1 and k_2, still
    // in the parameter list.
    EXPECT_EQ(params, (std::vector<std::string>{"k_1", "k_2"}));
    EXPECT_EQ(eq_texts(o.model), c.want);
  }
}

TEST(DomainPassDriver, RegistryReplacesByName) {
  DiscretizationRegistry reg = DiscretizationRegistry::default_();
  for (const char* n : {"fvm_upwind", "bfdm", "cfdm"}) {
    SCOPED_TRACE(n);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(reg.get(n), nullptr);
    EXPECT_EQ(reg.get(n)->name(), n);
  }
  EXPECT_EQ(reg.get("BFDM"), nullptr);
  // Kept for comparing addresses only: registering the new scheme destroys this object, so the
  // pointer must not be dereferenced afterwards.
  const DiscretizationScheme* before = reg.get("bfdm");
  // The new scheme is created while the old one is still registered, so the two cannot share an
  // address and the last check is reliable.
  reg.register_(std::make_unique<BfdmScheme>());
  EXPECT_NE(reg.get("bfdm"), nullptr);
  EXPECT_NE(reg.get("bfdm"), before);
}

}  // namespace
}  // namespace kivo_hir::domain_pass

namespace kivo_hir::domain_pass {
namespace {

// Long sums parse into left-deep chains: scanning them must not recurse,
// and a distributed equation too deep for the rewrite is refused, not a crash.
// An operator call is found wherever it sits below the root, in any child
// of any node but a comprehension; a call of another name or arity is none.
TEST(DomainPassDriver, OperatorCallsAreFoundAtAnyDepth) {
  struct Case {
    std::string text;
    bool uses;
  };
  // The rows that count each put the call under a different kind of node: unary minus, power, call
  // argument, index, matrix entry, condition or branch. The bare `T` does not count here, because
  // plain names are the concern of expr_uses_bare_dist_or_axis.
  const std::vector<Case> cases = {
      {"partial(T, x)", true},
      {"partial2(T, x) + 1", true},
      {"1 + integral(T, x)", true},
      {"-(a * (b - partial(T, x)))", true},
      {"a ^ (b / partial(T, x))", true},
      {"f(a, g(b, partial(T, x)))", true},
      {"a[partial(T, x)]", true},
      {"u.v + w[1].z * partial(T, x)", true},
      {"[1, 2; 3, partial(T, x)]", true},
      {"if c then 1 else partial(T, x)", true},
      {"if partial(T, x) > 0 then 1 else 2", true},
      {"a + b * c - d / e ^ f", false},
      {"partial(T) + integral(T, x, y) + partials(T, x)", false},
      {"{ partial(T, x) for i in 1:n }", false},
      {"3", false},
      {"T", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = kivo_syntax::expr::parse(c.text);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(expr_uses_domain_ops(e.value()), c.uses);
  }
}

TEST(DomainPassDriver, DeepEquations) {
  std::string sum = "a1";
  // 200000 terms without any domain: the scan has to get through the whole sum before it can
  // report that no model needs the pass.
  for (int i = 2; i <= 200000; ++i) sum += " + a" + std::to_string(i);
  const std::string plain =
      R"(<kivo name="d"><modelTypes><modelType name="A"><equations><equation>y = )" + sum +
      R"(</equation></equations></modelType></modelTypes></kivo>)";
  EXPECT_EQ(run(plain).error, "no result");

  // Long flat chains read as balanced trees, so the depth comes from
  // parentheses around chains that are each short enough to stay a spine.
  std::string field = "T";
  // Each level wraps the previous expression in parentheses and adds 50 terms, so the depth is 60
  // * 50 = 3000 additions plus the leaf T, 3001 in all, above kMaxRewriteDepth of 2000.
  for (int level = 0; level < 60; ++level) {
    field = "(" + field;
    for (int i = 0; i < 50; ++i) field += " + 0";
    field += ")";
  }
  // The tag x makes this a domain model, so the depth limit of the rewrite applies and not just
  // the scan.
  const Outcome deep = run(doc_xml(domain_xml("x", "bfdm", 4), var("T", "x"), {"x|" + field + " = 0"}));
  EXPECT_EQ(deep.error,
            "error: model `Rod`: a distributed equation is nested 3001 levels deep; the domain pass "
            "rewrites at most 2000 levels — split the equation into shorter ones");
}

// A long equation list is looked through on several threads: the one
// equation that needs the pass is found wherever it sits, whether by its
// operator or by its domain tag alone.
TEST(DomainPassDriver, OneDomainEquationAmongManyIsFound) {
  // 40977 equations. The odd remainder keeps the list from dividing evenly, so the last part of a
  // split is shorter than the others.
  constexpr size_t n = 5 * 8192 + 17;
  // Returns a plain 0 after recording a parse failure, so the lambda has a value to give back in
  // either case.
  const auto expr = [](const char* text) {
    auto e = kivo_syntax::expr::parse(text);
    EXPECT_TRUE(e.ok()) << text;
    return e.ok() ? std::move(e).value() : Expr::num(0);
  };
  const Expr plain = expr("a * (b + c) - f(d, e[1])");
  const Expr zero = expr("0");
  const Expr field = expr("1 + g(h, partial(T, x))");
  struct Case {
    std::string name;
    std::optional<size_t> at;  // where the equation that needs the pass sits
    bool tagged;               // that equation is plain but carries a domain tag
    bool on_right;             // its operator is on the right-hand side
  };
  // Cut into eight parts rounded up, the list has 40984 / 8 = 5123 equations per part. Index 5123
  // is then the first of the second part and 2 * 5123 - 1 = 10245 its last, the places where an
  // off-by-one in the split would skip an equation. Indices 0 and n - 1 cover the outer ends.
  const std::vector<Case> cases = {
      {"none", std::nullopt, false, false},     {"first", 0, false, false},
      {"last", n - 1, false, true},             {"middle part's end", 2 * ((n + 7) / 8) - 1, false, false},
      {"tagged only, late", n - 3, true, false}, {"second part's start", (n + 7) / 8, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is built directly and has no variables, so no bare name can count as distributed.
    ast::Model m;
    m.equations.resize(n);
    for (size_t i = 0; i < n; ++i) {
      m.equations[i].lhs = plain;
      m.equations[i].rhs = zero;
    }
    if (c.at) {
      ast::Equation& eq = m.equations[*c.at];
      // The tagged equation keeps its plain sides, so the tag is the only thing that can give it
      // away.
      if (c.tagged) eq.domain = "x";
      else if (c.on_right) eq.rhs = field;
      else eq.lhs = field;
    }
    // With an empty domain list no name can count as an axis either, which leaves the operator
    // call and the tag as the two possible triggers. The "none" row makes sure that 40977 plain
    // equations do not set it off.
    EXPECT_EQ(model_uses_symbolic_domains(m, {}), c.at.has_value());
  }
}

}  // namespace
}  // namespace kivo_hir::domain_pass
