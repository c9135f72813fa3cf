/*
 * Drives a session through its public calls on small models with known answers: a plant that
 * settles at x = g and y = 2x, and a root a² = p. `open` builds a session or throws, and the two
 * `error_of` overloads turn a result into text so that refusals are compared word for word. Many
 * tests chain calls on one session, because the state carried between calls is what they check:
 * parameters, pending injections, the kept end state and the counters. Several refusal tests also
 * read that state back to see that it did not move.
 */
#include "kivo_engine/session/ops.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_engine/session/test_models.hpp"

namespace kivo_engine::session::ops {
namespace {

using namespace test_models;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Throws instead of using ASSERT_*, which GoogleTest allows only in functions returning void; the
// exception then fails the calling test.
Session open(Flat f) {
  auto s = Session::create(7, std::move(f));
  if (!s.ok()) throw std::runtime_error(s.error());
  return std::move(s).value();
}

// Refusal texts begin with "session: ", so "<ok>" cannot match an expected one, and an unexpected
// success shows up as a text mismatch.
std::string error_of(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }
// For results that carry a value. A Status would fit this template too, with T = void, but
// overload resolution prefers the plain function above.
template <class T>
std::string error_of(const kivo_core::Result<T, std::string>& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

// Reads the flat model's own parameter, not the list of recorded changes. The path must name a
// parameter, since neither lookup is checked.
double param_value(const Session& s, std::string_view path) {
  return *s.flat().params.get(*s.flat().symbols.probe(path));
}

// The reference points into `t`, so callers pass a trajectory that outlives its use.
const std::vector<double>& series(const SessionTrajectory& t, std::string_view name) {
  for (const auto& [n, v] : t.series) {
    if (n == name) return v;
  }
  throw std::runtime_error("no series " + std::string(name));
}

TEST(Session, CreationKnowsTheKindOfDocumentAndItsSolvedUnknowns) {
  Session dyn = open(plant());
  EXPECT_TRUE(dyn.dynamic());
  EXPECT_FALSE(dyn.closed());
  EXPECT_EQ(dyn.doc_hash(), 7u);
  EXPECT_EQ(dyn.solved_paths(), (std::vector<std::string>{"plant.x", "plant.y"}));
  Session st = open(square_root());
  EXPECT_FALSE(st.dynamic());
  EXPECT_EQ(st.unknowns(), 1u);

  // A model that cannot be lowered: one state, two rows.
  Flat bad;
  const SymId x = var(bad, "x", VarRole::State, 1.0);
  bad.push_eq(eq(RExpr::der(x), C(1.0)));
  bad.push_eq(eq(RExpr::der(x), C(2.0)));
  auto r = Session::create(1, std::move(bad));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at index 0, so this tests the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(r.error().rfind("session: lower_to_index1: ", 0), 0u) << r.error();
}

// The value is checked before the name: `nowhere` with NaN is refused for the NaN, not for the
// missing symbol.
TEST(Session, ParameterRefusalsComeInTheirOrder) {
  Session s = open(plant());
  struct Case {
    const char* path;
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nowhere", kNaN, "session: parameter `nowhere` got a non-finite value (NaN); refuse to poison the cache"},
      {"plant.k", -kInf, "session: parameter `plant.k` got a non-finite value (-inf); refuse to poison the cache"},
      {"plant.z", 1.0, "session: `plant.z` is not a declared parameter (no such symbol in this document)"},
      {"plant.x", 1.0, "session: `plant.x` is not a declared parameter (it is a variable; use set_state)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(s.set_param(c.path, c.value)), c.text);
    // The valid `plant.g` entry comes first, so a batch applied entry by entry would leave g at 3.
    EXPECT_EQ(error_of(s.set_params_many({{"plant.g", 3.0}, {c.path, c.value}})), c.text) << "batch " << c.path;
  }
  // One bad entry in a batch changes nothing anywhere.
  EXPECT_EQ(param_value(s, "plant.g"), 2.0);
  // Solving shows that the refused batches did not reach the steady solver either: x settles at g,
  // still 2.
  auto solved = s.solve();
  ASSERT_TRUE(solved.ok()) << solved.error();
  EXPECT_NEAR(solved->values[0].second, 2.0, 1e-9);
  EXPECT_TRUE(s.snapshot().params.empty());

  s.close();
  // On a closed session a single parameter still gets its symbol check first, while a batch is
  // refused as closed before its entries are looked at.
  EXPECT_EQ(error_of(s.set_param("plant.z", 1.0)),
            "session: `plant.z` is not a declared parameter (no such symbol in this document)");
  EXPECT_EQ(error_of(s.set_param("plant.k", 1.0)), "session: closed");
  EXPECT_EQ(error_of(s.set_params_many({{"plant.z", 1.0}})), "session: closed");
}

// One parameter goes in singly and one in a batch, and both must reach the steady solve and the
// simulation. With g = 3 the steady values are x = 3 and y = 2 · 3 = 6.
TEST(Session, ParametersReachBothSolvers) {
  Session s = open(plant());
  ASSERT_TRUE(s.set_param("plant.g", 3.0).ok());
  ASSERT_TRUE(s.set_params_many({{"plant.k", 50.0}}).ok());
  auto solved = s.solve();
  ASSERT_TRUE(solved.ok()) << solved.error();
  EXPECT_NEAR(solved->values[0].second, 3.0, 1e-9);
  EXPECT_NEAR(solved->values[1].second, 6.0, 1e-9);
  auto sim = s.simulate(0.0, 1.0, 20);
  ASSERT_TRUE(sim.ok()) << sim.error();
  EXPECT_NEAR(series(*sim, "plant.x").back(), 3.0, 1e-3);  // k = 50 settles fast

  Session st = open(square_root());
  // An empty batch is accepted, not refused.
  ASSERT_TRUE(st.set_params_many({}).ok());
  ASSERT_TRUE(st.set_params_many({{"p", 9.0}}).ok());
  EXPECT_EQ(param_value(st, "p"), 9.0);
  auto root = st.solve();
  ASSERT_TRUE(root.ok()) << root.error();
  EXPECT_NEAR(root->values[0].second, 3.0, 1e-9);
}

TEST(Session, StateInjectionRefusals) {
  Session s = open(plant());
  // `plant.y` is a solved unknown but not a state, and `plant.k` is a parameter and no unknown at
  // all, hence two different texts.
  EXPECT_EQ(error_of(s.set_state("plant.y", 1.0)),
            "session: `plant.y` is not a state variable; set_state only injects states");
  EXPECT_EQ(error_of(s.set_state("plant.k", 1.0)), "session: `plant.k` is not a solved unknown (state path expected)");
  EXPECT_EQ(error_of(s.set_state("plant.x", kInf)), "session: state `plant.x` got a non-finite value (inf)");
  // The first entry is valid on its own; the count of 0 below shows that a batch with one bad
  // entry injects nothing.
  EXPECT_EQ(error_of(s.set_states_many({{"plant.x", 1.0}, {"plant.y", 1.0}})),
            "session: `plant.y` is not a state variable; set_state only injects states");
  EXPECT_EQ(s.pending_states(), 0u);
  ASSERT_TRUE(s.state_index("plant.x").ok());
  EXPECT_EQ(*s.state_index("plant.x"), 0u);
}

// The start of 0.1 gives the derivative 2a = 0.2, so the solver has a slope to follow, and it lies
// on the side of the positive root, 2.
TEST(Session, FirstSolveStartsFromPointOneWhenAllStartsAreZero) {
  Session s = open(square_root());
  auto first = s.solve();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NEAR(first->values[0].second, 2.0, 1e-9);  // from 0 the derivative 2a vanishes
  EXPECT_FALSE(first->warm);
  EXPECT_EQ(first->values[0].first, "a");
  EXPECT_LE(first->residual, first->tolerance);
  // The first solution makes the next solve warm, so each counter goes up once.
  auto second = s.solve();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->warm);
  EXPECT_EQ(s.cold_solves(), 1u);
  EXPECT_EQ(s.warm_solves(), 1u);
  EXPECT_EQ(s.last_iters(), second->iterations);
}

TEST(Session, AFailedFirstSolveCountsNothingAndTheNextIsStillFirst) {
  Session s = open(square_root(-1.0));  // a² = −1 has no real root
  auto failed = s.solve();
  ASSERT_FALSE(failed.ok());
  // Two endings are accepted: the iteration may stop above the tolerance, or the solver may report
  // an error of its own, which gets the "session: solve: " prefix.
  EXPECT_TRUE(failed.error() ==
                  "session: solve did not converge (residual above tolerance); the previous solution is NOT returned" ||
              failed.error().rfind("session: solve: ", 0) == 0)
      << failed.error();
  EXPECT_EQ(s.cold_solves() + s.warm_solves(), 0u);
  EXPECT_EQ(s.last_iters(), 0u);
  // With p = 4 the same session can be solved. It must count as a cold solve, because the failure
  // left no solution to start from.
  ASSERT_TRUE(s.set_param("p", 4.0).ok());
  auto ok = s.solve();
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(ok->warm);
  EXPECT_EQ(s.cold_solves(), 1u);
  EXPECT_EQ(s.warm_solves(), 0u);
}

// Injections are kept after use. The first run ends near 2 + 3 · exp(-0.5) ≈ 3.82, yet the second
// starts at 5 again because the injection is put over the kept end state. `continued` is true even
// for the first run, where only the injection is there.
TEST(Session, InjectionsStartEveryLaterSolveAndSimulation) {
  Session s = open(plant());
  ASSERT_TRUE(s.set_state("plant.x", 5.0).ok());
  for (int run = 0; run < 2; ++run) {
    auto sim = s.simulate(0.0, 0.5, 5);
    ASSERT_TRUE(sim.ok()) << sim.error();
    EXPECT_TRUE(sim->continued);
    EXPECT_DOUBLE_EQ(series(*sim, "plant.x").front(), 5.0) << "run " << run;
  }
  EXPECT_EQ(s.pending_states(), 1u);
  auto solved = s.solve();  // the injection is the start; the root is still x = g
  ASSERT_TRUE(solved.ok()) << solved.error();
  EXPECT_NEAR(solved->values[0].second, 2.0, 1e-9);
}

TEST(Session, SimulationsContinueFromTheLastEndState) {
  Session s = open(plant());
  auto a = s.simulate(0.0, 1.0, 10);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_FALSE(a->continued);
  // Ten steps give eleven points, as the start point is included.
  EXPECT_EQ(a->t.size(), 11u);
  EXPECT_DOUBLE_EQ(a->t.front(), 0.0);
  ASSERT_EQ(a->series.size(), 2u);
  EXPECT_EQ(a->series[0].first, "plant.x");
  EXPECT_EQ(a->series[1].first, "plant.y");
  // The exact solution from x = 1 is 2 - exp(-t), about 1.632 at t = 1; the wide tolerance leaves
  // room for the error of ten steps.
  EXPECT_NEAR(series(*a, "plant.x").back(), 2.0 - std::exp(-1.0), 2e-2);
  ASSERT_TRUE(s.sim_end().has_value());

  // Starting at 5 moves only the reported times. The state follows on from the end of the first
  // run, although that run ended at t = 1.
  auto b = s.simulate(5.0, 6.0, 10);  // the caller's time axis
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->continued);
  EXPECT_DOUBLE_EQ(b->t.front(), 5.0);
  EXPECT_DOUBLE_EQ(series(*b, "plant.x").front(), series(*a, "plant.x").back());
  EXPECT_EQ(s.sim_calls(), 2u);
  // This holds the steps of the latest run, not the sum of 20.
  EXPECT_EQ(s.last_steps(), 10u);

  // Clearing also drops the kept end state, so the next run begins at the model's start value, 1.
  ASSERT_TRUE(s.clear_state().ok());
  EXPECT_FALSE(s.sim_end().has_value());
  auto c = s.simulate(0.0, 1.0, 4);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_FALSE(c->continued);
  EXPECT_DOUBLE_EQ(series(*c, "plant.x").front(), 1.0);
}

TEST(Session, SimulateRefusals) {
  Session s = open(plant());
  struct Case {
    double t0, t1;
    uint64_t steps;
    std::string text;
  };
  // The texts also fix how numbers are written: NaN in capitals, inf in small letters, and
  // 0.0000001 without an exponent.
  const std::vector<Case> cases = {
      {0.0, kInf, 10, "session: simulate tspan (0, inf) must be finite"},
      {kNaN, 1.0, 10, "session: simulate tspan (NaN, 1) must be finite"},
      {1.0, 1.0, 10, "session: simulate tspan (1, 1) must have t1 > t0"},
      {2.5, 0.0000001, 10, "session: simulate tspan (2.5, 0.0000001) must have t1 > t0"},
      {0.0, 1.0, 0, "session: simulate needs steps >= 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(s.simulate(c.t0, c.t1, c.steps)), c.text);
  EXPECT_EQ(s.sim_calls(), 0u);

  Session st = open(square_root());
  const std::string no_der =
      "session: document has no differential equations (`Der`); simulate needs a dynamic model — use solve for a "
      "steady fixed point";
  EXPECT_EQ(error_of(st.simulate(0.0, 1.0, 10)), no_der);
  EXPECT_EQ(error_of(st.predict(1.0, 10)), no_der);
}

// A prediction starts from the kept end state but does not replace it, so predictions can be
// repeated from the same point. It still counts as a simulation call and sets the step count.
TEST(Session, PredictLeavesTheKeptEndStateAsItWas) {
  Session s = open(plant());
  ASSERT_TRUE(s.simulate(0.0, 1.0, 5).ok());
  const std::vector<double> kept = *s.sim_end();
  auto p = s.predict(3.0, 6);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(p->continued);
  // The prediction has its own time axis: it ends at the horizon, 3, not at 1 + 3 = 4.
  EXPECT_DOUBLE_EQ(p->t.back(), 3.0);
  EXPECT_EQ(*s.sim_end(), kept);
  EXPECT_EQ(s.sim_calls(), 2u);
  EXPECT_EQ(s.last_steps(), 6u);

  // A horizon that passes its check can still meet the refusals of a simulation, here for zero
  // steps.
  EXPECT_EQ(error_of(s.predict(1.0, 0)), "session: simulate needs steps >= 1");
  EXPECT_EQ(*s.sim_end(), kept);
  for (double h : {0.0, -1.0, kNaN, kInf}) {
    const std::string text = error_of(s.predict(h, 5));
    EXPECT_EQ(text.rfind("session: predict horizon must be finite and > 0 (got ", 0), 0u) << text;
  }
  EXPECT_EQ(error_of(s.predict(-1.0, 5)), "session: predict horizon must be finite and > 0 (got -1)");
  s.close();
  // The horizon is checked before the closed state, so a bad horizon gives the same text on a
  // closed session.
  EXPECT_EQ(error_of(s.predict(0.0, 5)), "session: predict horizon must be finite and > 0 (got 0)");
  EXPECT_EQ(error_of(s.predict(1.0, 5)), "session: closed");
}

// Closing drops the pending injections but keeps the counters and the list of solved unknowns,
// which stay readable.
TEST(Session, AClosedSessionRefusesEveryChange) {
  Session s = open(plant());
  ASSERT_TRUE(s.set_param("plant.g", 3.0).ok());
  ASSERT_TRUE(s.set_state("plant.x", 1.5).ok());
  ASSERT_TRUE(s.solve().ok());
  s.close();
  s.close();  // closing twice changes nothing
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(s.pending_states(), 0u);
  EXPECT_EQ(s.cold_solves(), 1u);
  EXPECT_EQ(s.unknowns(), 2u);
  EXPECT_EQ(error_of(s.set_state("plant.x", 1.0)), "session: closed");
  // The entry is wrong in both path and value, and the simulation below has an empty span and no
  // steps; being closed is reported before either.
  EXPECT_EQ(error_of(s.set_states_many({{"nowhere", kNaN}})), "session: closed");
  EXPECT_EQ(error_of(s.clear_state()), "session: closed");
  EXPECT_EQ(error_of(s.solve()), "session: closed");
  EXPECT_EQ(error_of(s.simulate(1.0, 1.0, 0)), "session: closed");
  EXPECT_EQ(error_of(s.apply_steady_param("plant.g", 1.0)), "session: closed");
  EXPECT_EQ(error_of(s.restore(s.snapshot())), "session: closed");
}

}  // namespace
}  // namespace kivo_engine::session::ops
