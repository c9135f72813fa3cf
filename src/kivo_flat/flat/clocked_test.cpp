// Tests of clocked-operator expansion: the helpers each operator creates,
// the actions of the tick events and their order, delay lines and the
// operators that stay calls.
#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/sugar.hpp"

namespace kivo_flat::flat::sugar {
namespace {

using namespace test_support;
using kivo_core::rexpr::RExpr;

// x is unclocked and starts at 3, while y has the recorded clock (0, 0.5) and starts at 7. The
// pair reaches both ways of finding an operand's clock: y through its record, x through the single
// declared clock c.
struct Fixture : ModelFixture {
  std::vector<kivo_hir::Clock> clocks{{"c", 0.1}};
  SymId x, y;
  Fixture() : ModelFixture(R"(<kivo name="d"><modelType name="M"/></kivo>)") {
    // With an empty scope the helpers get no prefix, which keeps the expected names short.
    scope = {};
    x = flat.symbols.intern({"x"});
    y = flat.symbols.intern({"y"});
    flat.vars.push_back(types::VarInfo{x, types::VarRole::State, 3.0});
    flat.vars.push_back(types::VarInfo{y, types::VarRole::Discrete, 7.0});
    flat.clocks.insert_or_assign(y, types::ClockSpec{0.0, 0.5});
  }
  // The expansion, then each event as "[start, interval]: target := value; ...".
  std::string expand(std::string_view src, std::span<const kivo_hir::Clock> cl) {
    const RExpr e = resolve::resolve(hir, flat, expr_of(src), scope, model);
    auto r = expand_clocked(flat, cl, scope, e);
    if (!r) return "error: " + types::to_text(r.error());
    std::string out = r->render(flat.symbols);
    for (const auto& ev : flat.events) {
      const auto* t = ev.trigger.get_if<types::EventTrigger::ClockTick>();
      // t is used without a check because the fixture starts with no events and expansion appends
      // clock ticks alone.
      out += fmt::format("\n[{}, {}]:", t->start, t->interval);
      for (const auto& a : ev.actions) {
        out += fmt::format(" {} := {};", flat.symbols.dotted(a.target), a.value.render(flat.symbols));
        EXPECT_EQ(a.kind, types::ActionKind::Reinit);
      }
    }
    return out;
  }
};

TEST(ClockedOperators, Table) {
  struct Case {
    const char* src;
    const char* want;
  };
  // Helper numbers follow creation order, whereas actions follow list order. In sample(x, c) +
  // previous(x) the sample helper is number 0, yet the actions of previous come first because they
  // are inserted at the front. The delay rows cover interpolation (0.25), a whole number of
  // intervals (0.2) and a quotient that rounds down (0.3).
  const Case cases[] = {
      {"hold(noClock(x)) + 1", "(x + 1)"},
      {"sample(x, c)", "____smpl_0\n[0.1, 0.1]: ____smpl_0 := x;"},
      {"sample(x, c) + sample(2 * x, c)",
       "(____smpl_0 + ____smpl_1)\n[0.1, 0.1]: ____smpl_0 := x; ____smpl_1 := (2 * x);"},
      {"previous(y)", "____prev_0\n[0, 0.5]: ____prev_0 := y;"},
      {"sample(x, c) + previous(x)",
       "(____smpl_0 + ____prev_1)\n[0.1, 0.1]: ____prev_1 := ____prevnext_2; ____prevnext_2 := x; ____smpl_0 := x;"},
      {"firstTick(y)", "____firsttick_0\n[0, 0.5]: ____firsttick_0 := 0;"},
      {"interval(y) + interval(x)", "(0.5 + 0.1)"},
      {"delaybuf(x, 0.25, c)",
       "((0.5000000000000001 * ____delaybuf_2) + (0.4999999999999999 * ____delaybuf_3))\n"
       "[0, 0.1]: ____delaybuf_3 := ____delaybuf_2; ____delaybuf_2 := ____delaybuf_1; ____delaybuf_1 := "
       "____delaybuf_0; ____delaybuf_0 := x;"},
      {"delaybuf(x, 0.2, c)",
       "____delaybuf_2\n[0, 0.1]: ____delaybuf_3 := ____delaybuf_2; ____delaybuf_2 := ____delaybuf_1; "
       "____delaybuf_1 := ____delaybuf_0; ____delaybuf_0 := x;"},
      {"delaybuf(x, 0.3, shiftSample(c, 1))",
       "____delaybuf_3\n[0, 0.1]: ____delaybuf_3 := ____delaybuf_2; ____delaybuf_2 := ____delaybuf_1; "
       "____delaybuf_1 := ____delaybuf_0; ____delaybuf_0 := x;"},
      {"delaybuf(x, q, c)", "delaybuf(x, q, c)"},
      {"delaybuf(x, 1e10, c)",
       "error: delaybuf: count 100000000002 exceeds the limit of 16777216 elements that flattening can generate"},
      {"sin(sample(x, sample(0, 1)))", "sin(____smpl_0)\n[0, 1]: ____smpl_0 := x;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // A new fixture for each case, as expansion adds to the counter, events and variables. Sharing
    // one would shift the helper numbers and show the events of earlier rows.
    Fixture fx;
    EXPECT_EQ(fx.expand(c.src, fx.clocks), c.want);
  }
}

TEST(ClockedOperators, StatesAndUnclockedModels) {
  Fixture fx;
  fx.expand("sample(x, c) + previous(y)", fx.clocks);
  // Two variables come from the fixture and two from the expansion. previous(y) adds just one
  // helper, since y has a recorded clock.
  ASSERT_EQ(fx.flat.vars.size(), 4u);
  EXPECT_EQ(fx.flat.vars[2], (types::VarInfo{SymId(fx.flat.symbols.probe("____smpl_0").value()),
                                             types::VarRole::State, 3.0}));
  // The helper of previous(y) takes over y's start of 7, as the sample helper takes 3 from x.
  EXPECT_EQ(fx.flat.vars[3].start, 7.0);
  EXPECT_EQ(rows_text(fx.flat), "Der(____smpl_0)\nDer(____prev_1)");

  // Without declared clocks, operators on unclocked operands stay calls.
  const std::vector<kivo_hir::Clock> two{{"a", 0.1}, {"b", 0.2}};
  // With clocks a and b declared, x has no recorded clock and no unique fallback, so the three
  // operators are copied. hold() stays because it has no argument to forward.
  Fixture other;
  EXPECT_EQ(other.expand("interval(x) + previous(x) + firstTick(x) + hold()", two),
            "(((interval(x) + previous(x)) + firstTick(x)) + hold())");

  Fixture bare;
  // The fixture records a clock for y, which alone would turn on expansion and reduce hold(x) to
  // x. Clearing it reaches the early return.
  bare.flat.clocks = {};
  const RExpr held = RExpr::call("hold", {RExpr::sym(bare.x)});
  auto same = expand_clocked_owned(bare.flat, {}, {}, held);
  ASSERT_TRUE(same.ok());
  // Comparing identities shows that the very same expression came back, not an equal copy built
  // anew.
  EXPECT_EQ(same->identity(), held.identity());
}

}  // namespace
}  // namespace kivo_flat::flat::sugar
