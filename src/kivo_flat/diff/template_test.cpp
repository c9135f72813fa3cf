// Tests of Jacobian row templates: sharing between instances, what keeps
// rows apart, scoped rows, the zero check and evaluation through bindings.
#include "kivo_flat/diff/template.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::diff::templates {
namespace {

using namespace kivo_flat::diff::testing;
using kivo_flat::flat::types::Path;
using kivo_flat::flat::types::VarInfo;

// A system with two instances p1, p2 of Pipe and one instance v of Valve.
struct Model {
  Flat flat;
  Model() {
    flat.register_scope(Path{}, "Plant");
    flat.register_scope(Path{"p1"}, "Pipe");
    flat.register_scope(Path{"p2"}, "Pipe");
    flat.register_scope(Path{"v"}, "Valve");
  }
  SymId var(std::vector<std::string> path) {
    const SymId s = flat.symbols.intern(std::move(path));
    flat.vars.push_back(VarInfo{s});
    return s;
  }
  SymId param(std::vector<std::string> path) { return flat.symbols.intern(std::move(path)); }
  // Incidence: every unknown of the row, columns = vars in order.
  std::pair<std::vector<std::vector<size_t>>, std::vector<size_t>> incidence() const {
    std::vector<size_t> cols(flat.vars.size());
    for (size_t i = 0; i < cols.size(); ++i) cols[i] = i;
    std::vector<std::vector<size_t>> inc;
    for (const auto& row : flat.eqs) {
      std::vector<size_t> r;
      for (size_t c = 0; c < flat.vars.size(); ++c) {
        bool found = false;
        row.for_each_sym([&](SymId s) { found = found || s == flat.vars[c].sym; });
        if (found) r.push_back(c);
      }
      inc.push_back(r);
    }
    return {inc, cols};
  }
  TemplatePlan plan() const {
    auto [inc, cols] = incidence();
    return build_template_plan(flat, inc, cols);
  }
};

TEST(TemplatePlan, InstancesShareAndConnectionsDoNot) {
  Model m;
  const SymId dp1 = m.var({"p1", "dp"}), q1 = m.var({"p1", "q"});
  const SymId dp2 = m.var({"p2", "dp"}), q2 = m.var({"p2", "q"});
  const SymId k1 = m.param({"p1", "k"}), k2 = m.param({"p2", "k"});
  auto S = [](SymId s) { return RExpr::sym(s); };
  m.flat.push_eq(sub(S(dp1), mul(S(k1), pow(S(q1), C(2)))));  // row 0
  m.flat.push_eq(sub(S(dp2), mul(S(k2), pow(S(q2), C(2)))));  // row 1: same shape
  m.flat.push_eq(sub(S(dp2), mul(S(k2), pow(S(q2), C(3)))));  // row 2: another constant
  m.flat.push_eq(sub(S(q1), S(q2)));                          // row 3: a connection
  m.flat.push_eq(sub(S(q1), mul(C(0.0), S(dp1))));            // row 4
  m.flat.push_eq(sub(S(q1), mul(C(-0.0), S(dp1))));           // row 5: -0 differs from 0
  const TemplatePlan plan = m.plan();
  EXPECT_EQ(plan.row_count, 6u);
  EXPECT_EQ(plan.template_count, 5u);
  EXPECT_EQ(plan.built_templates, 5u);
  EXPECT_EQ(plan.reused_rows, 1u);
  ASSERT_EQ(plan.bindings.size(), 6u);
  EXPECT_EQ(plan.bindings[0].template_index, plan.bindings[1].template_index);
  EXPECT_NE(plan.bindings[1].template_index, plan.bindings[2].template_index);
  EXPECT_NE(plan.bindings[4].template_index, plan.bindings[5].template_index);

  // Placeholders in feed order: dp 0, k 1, q 2; each row binds its own.
  using Cols = std::vector<std::pair<size_t, uint32_t>>;
  EXPECT_EQ(plan.bindings[0].columns, (Cols{{0, 0}, {1, 2}}));
  EXPECT_EQ(plan.bindings[1].columns, (Cols{{2, 0}, {3, 2}}));
  using Bound = std::vector<std::pair<SymId, SymId>>;
  EXPECT_EQ(plan.bindings[1].bound_symbols, (Bound{{SymId(0), dp2}, {SymId(1), k2}, {SymId(2), q2}}));
  // The shared template's partials, over placeholders (named by the first symbols).
  const Template& t = plan.templates[plan.bindings[0].template_index];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first, SymId(0));
  EXPECT_EQ(t[0].second, C(1));
  EXPECT_EQ(t[1].first, SymId(2));
  kivo_core::sym::Symbols placeholders;
  for (const char* name : {"P0", "P1", "P2"}) placeholders.intern(name);
  EXPECT_EQ(t[1].second.render(placeholders), "-(P1 * (2 * P2))");

  // The connection row gives q1 and q2 different placeholders.
  EXPECT_EQ(plan.bindings[3].columns, (Cols{{1, 0}, {3, 1}}));

  std::vector<double> values(m.flat.symbols.size(), 0.0);
  values[q1.value] = 2.0;
  values[q2.value] = 3.0;
  values[k1.value] = 10.0;
  values[k2.value] = 100.0;
  using Entries = std::vector<std::pair<size_t, double>>;
  EXPECT_EQ(plan.eval_row(0, values).value(), (Entries{{0, 1.0}, {1, -40.0}}));
  EXPECT_EQ(plan.eval_row(1, values).value(), (Entries{{2, 1.0}, {3, -600.0}}));
  EXPECT_EQ(plan.eval_row(3, [&] { return std::span<const double>(values); }).value(),
            (Entries{{1, 1.0}, {3, -1.0}}));
}

TEST(TemplatePlan, ScopedRowsAndEdgeCases) {
  Model m;
  const SymId x = m.var({"p1", "x"}), y = m.var({"y"});  // y lies in the system scope
  const SymId z = m.var({"v", "z"});
  auto S = [](SymId s) { return RExpr::sym(s); };
  m.flat.push_eq(C(5));                                   // row 0: no symbols
  m.flat.push_eq(sub(add(S(x), RExpr::der(x)), C(1)));    // row 1: x and Der(x) share one placeholder
  m.flat.push_eq(sub(S(y), S(x)));                        // row 2: system and instance scopes
  m.flat.push_eq(call("nodiff", {S(z)}));                  // row 3: no rule
  m.flat.push_eq(mul(S(z), call("o.m", {C(0)})));          // row 4: calls a foreign object
  auto [inc, cols] = m.incidence();
  inc[1].push_back(2);  // z listed for row 1 without occurring: partial exactly zero
  m.flat.foreign_objects.push_back([] {
    kivo_syntax::ast::ForeignObject o;
    o.name = "o";
    kivo_syntax::ast::MethodStub st;
    st.name = "m";
    st.body.push_back({"v", kivo_core::Expr::num(7)});
    o.methods.push_back(st);
    return o;
  }());
  const TemplatePlan plan = build_template_plan(m.flat, inc, cols);
  std::vector<double> values(m.flat.symbols.size(), 1.0);
  using Entries = std::vector<std::pair<size_t, double>>;
  EXPECT_TRUE(plan.bindings[0].bound_symbols.empty());
  EXPECT_EQ(plan.eval_row(0, values).value(), Entries{});
  EXPECT_EQ(plan.eval_row(1, values).value(), (Entries{{0, 1.0}}));
  EXPECT_EQ(plan.templates[plan.bindings[1].template_index].size(), 1u);
  EXPECT_EQ(plan.eval_row(2, values).value(), (Entries{{0, -1.0}, {1, 1.0}}));
  EXPECT_TRUE(plan.templates[plan.bindings[3].template_index].empty());
  EXPECT_EQ(plan.eval_row(3, values).value(), Entries{});
  EXPECT_EQ(plan.eval_row(4, values).value(), (Entries{{2, 7.0}}));

  // A listed unknown whose partial is not exactly zero empties the template.
  Model n;
  const SymId a = n.var({"p1", "a"});
  const SymId b = n.var({"p2", "b"});
  n.flat.push_eq(mul(S(a), call("f", {C(1)})));
  std::vector<std::vector<size_t>> inc2 = {{0, 1}};
  std::vector<size_t> cols2 = {0, 1};
  EXPECT_TRUE(build_template_plan(n.flat, inc2, cols2).templates[0].size() == 1u);
  n.flat.eqs[0] = mul(S(a), call("f", {S(a)}));
  (void)b;
  EXPECT_TRUE(build_template_plan(n.flat, inc2, cols2).templates[0].empty());
}

TEST(TemplatePlan, TakeAllLeavesPlaceholders) {
  std::vector<RExpr> list = {C(1), add(C(1), C(2))};
  const auto out = take_all(list);
  EXPECT_EQ(out[1], add(C(1), C(2)));
  EXPECT_EQ(list[0], C(0));
  EXPECT_EQ(list[1], C(0));
}

}  // namespace
}  // namespace kivo_flat::diff::templates
