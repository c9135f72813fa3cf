// Tests of degree-of-freedom pins: fixing unknowns and parameters against
// their declared values, freeing parameters, method pins, and misspelt
// targets.
#include <gtest/gtest.h>

#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/flat/inits_test_support.hpp"

namespace kivo_flat::flat::inits {
namespace {

using namespace test_support;
using kivo_core::RExpr;
using Cmd = kivo_syntax::ast::MethodCmd;

struct DofFixture : PlantFixture {
  kivo_core::SymId aq;
  DofFixture() {
    hir.paths = {"x", "p", "xx", "pp", "q"};
    aq = flat.symbols.intern({"a", "q"});  // neither unknown nor parameter
    flat.push_eq(RExpr::sub(RExpr::sym(ax), RExpr::mul(RExpr::sym(ap), RExpr::der(ax))));
    types::FlatEvent ev;
    ev.trigger = types::EventTrigger::Compare{RExpr::sym(ax), types::CmpOp::Gt, RExpr::constant(1)};
    ev.actions.push_back({as, RExpr::sym(ap), types::ActionKind::Assign});
    flat.events.push_back(ev);
    flat.declared_init.insert(ax);
    flat.vars[0].start = 4.0;  // a.x
  }
  void fix(uint32_t path, std::string_view value) {
    plant().fixed.push_back({kivo_core::InstId(0), kivo_core::PathId(path), expr_of(value)});
  }
  std::string row() const { return flat.eqs[0].render(flat.symbols); }
  std::string event() const {
    const auto* c = flat.events[0].trigger.get_if<types::EventTrigger::Compare>();
    return c->lhs.render(flat.symbols) + " > 1; " + flat.events[0].actions[0].value.render(flat.symbols);
  }
  bool is_var(kivo_core::SymId s) const {
    for (const auto& v : flat.vars)
      if (v.sym == s) return true;
    return false;
  }
};

TEST(ApplyDof, PinsAgainstDeclaredValues) {
  {
    DofFixture fx;
    fx.fix(0, "3");
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.row(), "(3 - (a.p * 0))");
    EXPECT_EQ(fx.event(), "3 > 1; a.p");
    EXPECT_FALSE(fx.is_var(fx.ax));
    EXPECT_FALSE(fx.flat.declared_init.contains(fx.ax));
  }
  {
    // A value that does not evaluate: the current start value.
    DofFixture fx;
    fx.fix(0, "nothing + 1");
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.row(), "(4 - (a.p * 0))");
  }
  {
    // A dimensionless parameter is inlined everywhere; with a value that
    // does not evaluate it keeps its own value.
    DofFixture fx;
    fx.fix(1, "2");
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.row(), "(a.x - (2 * Der(a.x)))");
    EXPECT_EQ(fx.event(), "a.x > 1; 2");
    EXPECT_FALSE(fx.flat.params.contains(fx.ap));
  }
  {
    // A parameter declared in pascal stays a parameter with the new value.
    DofFixture fx;
    fx.flat.declared_units.insert({fx.ap, kivo_core::units::registry::Units::create({}).value().resolve("Pa").value()});
    fx.fix(1, "2e5");
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.flat.params.at(fx.ap), 2e5);
    EXPECT_EQ(fx.row(), "(a.x - (a.p * Der(a.x)))");
  }
}

TEST(ApplyDof, MethodsFreesAndErrors) {
  {
    // A method pin inlines into the rows but not the events; its table is
    // kept.
    DofFixture fx;
    kivo_syntax::ast::Method m;
    m.name = "warm";
    m.commands = {Cmd{Cmd::Fix{"a.x", expr_of("5 + 1")}}, Cmd{Cmd::Set{"a.s", expr_of("1")}},
                  Cmd{Cmd::Free{"a.p"}}};
    fx.plant().methods = {m};
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.row(), "(6 - (a.p * 0))");
    EXPECT_EQ(fx.event(), "a.x > 1; a.p");
    ASSERT_TRUE(fx.flat.methods.contains("warm"));
    EXPECT_EQ(fx.flat.methods.at("warm").size(), 1u);
    // The method's free made a.p an unknown starting at its value.
    ASSERT_TRUE(fx.is_var(fx.ap));
    EXPECT_EQ(fx.flat.vars.back().sym, fx.ap);
    EXPECT_EQ(fx.flat.vars.back().start, 3.0);
    EXPECT_EQ(fx.flat.vars.back().role, types::VarRole::Algebraic);
    EXPECT_FALSE(fx.flat.params.contains(fx.ap));
  }
  {
    // Freeing an unknown changes nothing.
    DofFixture fx;
    const size_t n = fx.flat.vars.size();
    fx.plant().free = {{kivo_core::InstId(0), kivo_core::PathId(0)}};
    ASSERT_TRUE(apply_dof(fx.hir, fx.plant(), {}, fx.flat).ok());
    EXPECT_EQ(fx.flat.vars.size(), n);
  }
  struct Case {
    std::function<void(DofFixture&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](DofFixture& fx) { fx.fix(2, "1"); },
       "<fixed>: target `a.xx` (instance `a`) does not resolve — a typo here used to silently skip the pin "
       "(one fewer equation)"},
      {[](DofFixture& fx) { fx.plant().free = {{kivo_core::InstId(0), kivo_core::PathId(3)}}; },
       "<free>: target `a.pp` (instance `a`) does not resolve — a typo here used to silently skip the "
       "promotion"},
      {[](DofFixture& fx) { fx.fix(4, "nothing"); },
       "<fixed>: target `a.q` has no value (value expression not evaluable, no parameter, no declared init) "
       "— refusing to silently pin to 0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DofFixture fx;
    c.setup(fx);
    auto r = apply_dof(fx.hir, fx.plant(), {}, fx.flat);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(to_text(r.error()), c.error);
  }
}

}  // namespace
}  // namespace kivo_flat::flat::inits
