// Tests of foreign-object call folding: where calls fold, which calls stay,
// which error is reported, and that the input model is left alone.
#include "kivo_flat/pfo_fold.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::pfo_fold {
namespace {

using namespace kivo_flat::diff::testing;
using kivo_core::Expr;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;

// Object o: m = 5 (two constant bodies, the last wins), bad = x (not constant).
Flat model() {
  Flat f;
  f.symbols.intern("x");
  f.symbols.intern("y");
  ForeignObject o;
  o.name = "o";
  kivo_syntax::ast::MethodStub m;
  m.name = "m";
  m.body = {{"a", Expr::num(1)}, {"b", Expr::num(5)}};
  kivo_syntax::ast::MethodStub bad;
  bad.name = "bad";
  bad.body = {{"v", Expr::ref({"x"})}};
  o.methods = {m, bad};
  f.foreign_objects.push_back(o);
  return f;
}

const std::string kBad =
    "PFO call `o.bad` does not fold to a constant: PFO method body expression is not numeric at this "
    "site: [KIVO-I099] <set name=\"v\" value=…>: expression does not evaluate to a constant at this site; "
    "only constant-valued `<set value=…>` method bodies are supported";

TEST(PfoFold, ExpressionRewrites) {
  const Flat f = model();
  const RExpr x = RExpr::sym(SymId(0)), y = RExpr::sym(SymId(1));
  struct Case {
    RExpr e;
    std::string out;  // the folded text, or the error text
  };
  const std::vector<Case> cases = {
      {add(call("o.m", {x, y}), x), "(5 + x)"},
      {call("o.m", {call("o.bad", {})}), "5"},  // a failing argument of a folding call is dropped
      {call("sin", {call("o.m", {x})}), "sin(5)"},
      {call("o.", {call("o.m", {})}), "o.(5)"},
      {call(".m", {x}), ".m(x)"},
      {call("p.m", {x}), "p.m(x)"},
      {call("o.zz", {x}), "o.zz(x)"},
      {RExpr::opaque_derivative("o.m", {call("o.m", {})}, SymId(0), 1), "D1(o.m(5) / Der(x))"},
      {add(call("o.bad", {}), call("o.bad2", {})), kBad},
      {ite(x, call("o.m", {}), call("o.bad", {x})), kBad},
      {call("sin", {call("o.bad", {})}), kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.render(f.symbols));
    auto r = fold_pfo_calls(c.e, f.foreign_objects);
    EXPECT_EQ(r.ok() ? r.value().render(f.symbols) : to_text(r.error()), c.out);
  }
  // Without foreign objects the expression comes back as it is.
  const RExpr e = call("o.m", {x});
  EXPECT_EQ(fold_pfo_calls(e, {}).value().identity(), e.identity());
}

TEST(PfoFold, WholeModel) {
  Flat f = model();
  const RExpr x = RExpr::sym(SymId(0));
  f.push_eq(sub(x, call("o.m", {x})));
  f.stream_in.insert({SymId(1), call("o.m", {})});
  FlatEvent ev;
  ev.trigger = EventTrigger::Compare{call("o.m", {}), kivo_flat::flat::types::CmpOp::Gt, x};
  ev.actions.push_back(EventAction{SymId(0), call("o.m", {}), kivo_flat::flat::types::ActionKind::Reinit});
  ev.pre_values.push_back({SymId(1), call("o.m", {})});
  f.events.push_back(ev);
  const Flat before = f;

  auto r = fold_flat_pfo_calls(f);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().is_input());
  const Flat& g = r.value().model();
  EXPECT_EQ(g.eqs[0].render(g.symbols), "(x - 5)");
  EXPECT_EQ(g.folded_eqs[0].render(g.symbols), "(x - 5)");
  EXPECT_EQ(g.stream_in.at(SymId(1)), C(5));
  const auto* cmp = g.events[0].trigger.get_if<EventTrigger::Compare>();
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->lhs, C(5));
  EXPECT_EQ(cmp->op, kivo_flat::flat::types::CmpOp::Gt);
  EXPECT_EQ(g.events[0].actions[0].value, C(5));
  EXPECT_EQ(g.events[0].actions[0].kind, kivo_flat::flat::types::ActionKind::Reinit);
  EXPECT_EQ(g.events[0].pre_values[0].second, C(5));
  // The input is unchanged.
  EXPECT_EQ(f.eqs, before.eqs);
  EXPECT_EQ(f.stream_in, before.stream_in);
  EXPECT_EQ(f.events, before.events);

  // A failing call in an event is reported after every row folded.
  f.events[0].actions[0].value = call("o.bad", {});
  auto bad = fold_flat_pfo_calls(f);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().call, "o.bad");

  // Without foreign objects the model itself comes back.
  Flat plain;
  plain.push_eq(call("o.m", {}));
  auto same = fold_flat_pfo_calls(plain);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same.value().is_input());
  EXPECT_EQ(&same.value().model(), &plain);
}

}  // namespace
}  // namespace kivo_flat::pfo_fold
