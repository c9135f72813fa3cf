// Tests of the clock arithmetic: constructors and resamplings, operator
// clocks, one event per clock, clock-state names and time guards.
#include "kivo_flat/flat/clock.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/resolve.hpp"

namespace kivo_flat::flat::clock {
namespace {

using namespace test_support;

// Holds one declared clock, c at 0.2, and the parameter m.p = 2. Names such as q have no parameter
// value, which drives the cases that expect none.
struct Fixture : ModelFixture {
  std::vector<kivo_hir::Clock> clocks{{"c", 0.2}};
  Fixture() : ModelFixture(R"(<kivo name="d"><modelType name="M"><parameters><parameter name="p"/></parameters></modelType></kivo>)") {
    flat.params.insert_or_assign(flat.symbols.intern({"m", "p"}), 2.0);
  }
  // Rendering the clock as text keeps the table readable and still exact, since fmt prints the
  // shortest digits that read back as the same double. That is why 0.2 * 3 shows as
  // 0.6000000000000001.
  std::string tick(std::string_view src) {
    const RExpr e = resolve::resolve(hir, flat, expr_of(src), scope, model);
    auto s = clock_spec_of_rexpr(flat, clocks, e);
    return s ? fmt::format("({}, {})", s->start, s->interval) : "none";
  }
};

TEST(Clocks, Specifications) {
  // One fixture can serve the whole table because clock_spec_of_rexpr takes the flat model as
  // const, so no case leaves events or helpers for the next.
  Fixture fx;
  struct Case {
    const char* src;
    const char* want;
  };
  // Besides plain clocks, the rows pin the edges: a parameter as start, defaulted arguments, a
  // zero factor or resolution, a negative start from backSample, and nested resamplings applied
  // from the inside out.
  const Case cases[] = {
      {"sample(0, 0.1)", "(0, 0.1)"},
      {"sample(0, 0)", "none"},
      {"sample(0, -1)", "none"},
      {"sample(p, 0.5)", "(2, 0.5)"},
      {"sample(q, 0.5)", "none"},
      {"c", "(0.2, 0.2)"},
      {"subSample(c, 3)", "(0.6000000000000001, 0.6000000000000001)"},
      {"superSample(c, 2)", "(0.1, 0.1)"},
      {"shiftSample(c, 1, 4)", "(0.05, 0.2)"},
      {"backSample(c, 1, 4)", "(-0.05, 0.2)"},
      {"subSample(sample(0, 0.1), 2)", "(0, 0.2)"},
      {"subSample(c)", "(0.2, 0.2)"},
      {"subSample(c, 0)", "none"},
      {"shiftSample(c, 1, 0)", "none"},
      {"subSample(superSample(c, 2), 4)", "(0.4, 0.4)"},
      {"sample(1)", "none"},
      {"other", "none"},
      {"foo(c)", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(fx.tick(c.src), c.want);
  }
}

TEST(Clocks, OperatorClockEventsStatesGuards) {
  Fixture fx;
  const SymId u = fx.flat.symbols.intern({"m", "u"});
  fx.flat.clocks.insert_or_assign(u, types::ClockSpec{0.0, 0.5});
  const SymId w = fx.flat.symbols.intern({"m", "w"});
  EXPECT_EQ(operator_clock(fx.flat, fx.clocks, RExpr::sym(u)), (types::ClockSpec{0.0, 0.5}));
  // w has no recorded clock, so it falls back to the single declared clock c, whose start equals
  // its interval.
  EXPECT_EQ(operator_clock(fx.flat, fx.clocks, RExpr::sym(w)), (types::ClockSpec{0.2, 0.2}));
  const std::vector<kivo_hir::Clock> two{{"a", 0.1}, {"b", 0.2}};
  // With two declared clocks the fallback has no unique answer.
  EXPECT_EQ(operator_clock(fx.flat, two, RExpr::sym(w)), std::nullopt);

  // The order of these calls matters: the first appends event 0, the second finds it again despite
  // a start off by 1e-14, and the third appends event 1 because its interval differs by 0.01.
  EXPECT_EQ(clock_event_index(fx.flat, 0.1, 0.1), 0u);
  EXPECT_EQ(clock_event_index(fx.flat, 0.1 + 1e-14, 0.1), 0u);
  EXPECT_EQ(clock_event_index(fx.flat, 0.1, 0.11), 1u);
  EXPECT_EQ(fx.flat.events.size(), 2u);

  // Scopes are registered before the helpers are made, since clock_state looks up the scope at
  // creation.
  fx.flat.register_scope(std::vector<std::string>{}, "Sys");
  fx.flat.register_scope(std::vector<std::string>{"pump", "ctl"}, "Ctl");
  // An empty prefix leaves out the joined part, so the name begins with the four underscores.
  const SymId first = clock_state(fx.flat, {}, "firsttick", 0.0);
  const std::vector<std::string> ctl{"pump", "ctl"};
  const SymId second = clock_state(fx.flat, ctl, "delaybuf", 1.5);
  EXPECT_EQ(fx.flat.symbols.dotted(first), "____firsttick_0");
  EXPECT_EQ(fx.flat.symbols.dotted(second), "pump__ctl____delaybuf_1");
  // Shows that the second helper was tied to the scope of its prefix, not to the root.
  EXPECT_EQ(fx.flat.scope_label(*fx.flat.sym_scope.get(second)), "pump.ctl");
  ASSERT_EQ(fx.flat.vars.size(), 2u);
  EXPECT_EQ(fx.flat.vars[1], (types::VarInfo{second, types::VarRole::State, 1.5}));
  // Each helper adds its own zero-derivative row, in order of creation.
  EXPECT_EQ(rows_text(fx.flat), "Der(____firsttick_0)\nDer(pump__ctl____delaybuf_1)");

  EXPECT_EQ(time_guard(expr_of("time > 5")), 5.0);
  EXPECT_EQ(time_guard(expr_of("t >= 0.5")), 0.5);
  EXPECT_EQ(time_guard(expr_of("time < 5")), std::nullopt);
  EXPECT_EQ(time_guard(expr_of("time > p")), std::nullopt);
  // A path of two segments is not the time variable, even when it ends in time.
  EXPECT_EQ(time_guard(expr_of("a.time > 1")), std::nullopt);
}

}  // namespace
}  // namespace kivo_flat::flat::clock
