/*
 * Checks that a session's state survives a snapshot and a restore, and that a refused snapshot
 * leaves the session as it was. Snapshots are taken from a session that has solved or simulated,
 * then restored into the same or a second session opened with the same document hash. The last
 * tests cover the choice of observed series, both the check of the paths alone and the picking
 * from a finished trajectory.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_engine/session/ops.hpp"
#include "kivo_engine/session/test_models.hpp"

namespace kivo_engine::session::ops {
namespace {

using namespace test_models;

// The default hash is the same for each session, so a snapshot from one is accepted by another of
// the same model.
Session open(Flat f, uint64_t hash = 11) {
  auto s = Session::create(hash, std::move(f));
  if (!s.ok()) throw std::runtime_error(s.error());
  return std::move(s).value();
}

std::string error_of(const Status& s) { return s.ok() ? std::string("<ok>") : s.error(); }

// A model with many unknowns whose names sort apart from their order.
Flat many_unknowns() {
  // Fourteen unknowns, each with derivative 0, are more than the twelve names an error text may
  // list, so the cut becomes visible.
  Flat f;
  for (const char* n : {"q", "b", "m", "a", "z", "c", "k", "d", "y", "e", "x", "f", "w", "g"}) {
    const SymId s = var(f, n, VarRole::State, 1.0);
    f.push_eq(eq(RExpr::der(s), C(0.0)));
  }
  return f;
}

TEST(SessionSnapshot, RestoreBringsBackCountersEndStateAndInjectionsButNotIterations) {
  Session s = open(plant());
  ASSERT_TRUE(s.set_param("plant.k", 2.0).ok());
  ASSERT_TRUE(s.set_param("plant.g", 3.0).ok());
  ASSERT_TRUE(s.set_state("plant.x", 1.25).ok());
  ASSERT_TRUE(s.solve().ok());
  ASSERT_TRUE(s.simulate(0.0, 1.0, 7).ok());
  const SessionSnapshot snap = s.snapshot();
  EXPECT_EQ(snap.doc_hash, 11u);
  // `plant.k` was set first, so this order comes from the sort and not from the calls.
  EXPECT_EQ(snap.params, (PathValues{{"plant.g", 3.0}, {"plant.k", 2.0}}));  // sorted by path
  // Injections are stored by index; `plant.x` is the first solved unknown, hence 0.
  EXPECT_EQ(snap.state, (std::vector<std::pair<uint64_t, double>>{{0, 1.25}}));
  EXPECT_EQ(snap.cold_solves, 1u);
  EXPECT_EQ(snap.sim_calls, 1u);
  EXPECT_EQ(snap.last_steps, 7u);
  ASSERT_TRUE(snap.sim_end.has_value());

  // A second session of the same document takes it over.
  Session t = open(plant());
  // The second session solves once before the restore. That gives it an iteration count of its
  // own, which the snapshot does not carry and the restore must leave alone, and a solution from
  // which the later solve can start warm.
  ASSERT_TRUE(t.solve().ok());
  const uint32_t iters = t.last_iters();
  ASSERT_TRUE(t.restore(snap).ok());
  EXPECT_EQ(t.cold_solves(), 1u);
  EXPECT_EQ(t.warm_solves(), 0u);
  EXPECT_EQ(t.sim_calls(), 1u);
  EXPECT_EQ(t.last_steps(), 7u);
  EXPECT_EQ(t.last_iters(), iters);
  EXPECT_EQ(t.sim_end(), snap.sim_end);
  EXPECT_EQ(t.pending_states(), 1u);
  EXPECT_EQ(*t.flat().params.get(*t.flat().symbols.probe("plant.g")), 3.0);
  // Solving shows that the restored g = 3 reached the solver and not just the recorded list: x
  // settles at 3.
  auto solved = t.solve();
  ASSERT_TRUE(solved.ok()) << solved.error();
  EXPECT_TRUE(solved->warm);
  EXPECT_NEAR(solved->values[0].second, 3.0, 1e-9);
  // A new snapshot lists the same parameters, so saving and restoring can be repeated without
  // loss.
  EXPECT_EQ(t.snapshot().params, snap.params);
}

// Closing drops parameters, injections and the end state, and a snapshot is still allowed
// afterwards; the counters are what remains in it.
TEST(SessionSnapshot, AClosedSessionSnapshotsOnlyItsCounters) {
  Session s = open(plant());
  ASSERT_TRUE(s.set_param("plant.k", 2.0).ok());
  ASSERT_TRUE(s.set_state("plant.x", 1.5).ok());
  ASSERT_TRUE(s.simulate(0.0, 1.0, 3).ok());
  s.close();
  const SessionSnapshot snap = s.snapshot();
  EXPECT_TRUE(snap.params.empty());
  EXPECT_FALSE(snap.sim_end.has_value());
  EXPECT_TRUE(snap.state.empty());
  EXPECT_EQ(snap.sim_calls, 1u);
  EXPECT_EQ(snap.last_steps, 3u);
}

// Each case is a copy of one valid snapshot with a single fault, so the expected text can come
// only from the check for that fault.
TEST(SessionSnapshot, RefusedSnapshotsChangeNothing) {
  Session s = open(plant());
  ASSERT_TRUE(s.simulate(0.0, 1.0, 2).ok());
  const SessionSnapshot good = s.snapshot();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    SessionSnapshot snap;
    std::string text;
  };
  std::vector<Case> cases;
  // `change` is a generic parameter because each lambda passed in has its own type, and it edits a
  // copy so that `good` stays intact for the comparisons.
  auto with = [&](const char* name, std::string text, auto change) {
    SessionSnapshot c = good;
    change(c);
    cases.push_back({name, std::move(c), std::move(text)});
  };
  with("other document", "session: snapshot belongs to a different document (snapshot docHash 12, session 11)",
       [](SessionSnapshot& c) { c.doc_hash = 12; });
  with("parameter not finite", "session: snapshot parameter `plant.k` is not finite (NaN)",
       [&](SessionSnapshot& c) { c.params = {{"plant.k", nan}}; });
  with("parameter twice", "session: snapshot lists parameter `plant.k` twice",
       [](SessionSnapshot& c) { c.params = {{"plant.k", 1.0}, {"plant.k", 2.0}}; });
  with("unknown parameter", "session: snapshot parameter `plant.q` is not in this document",
       [](SessionSnapshot& c) { c.params = {{"plant.q", 1.0}}; });
  with("variable as parameter", "session: snapshot parameter `plant.x` is not a declared parameter",
       [](SessionSnapshot& c) { c.params = {{"plant.x", 1.0}}; });
  with("sim end one short", "session: snapshot sim_end has 1 values; this document has 2 flat variables",
       [](SessionSnapshot& c) { c.sim_end->pop_back(); });
  with("sim end not finite", "session: snapshot sim_end contains a non-finite value",
       [&](SessionSnapshot& c) { c.sim_end->back() = nan; });
  // Index 0 is valid and comes first, so the loop must go past it and refuse the boundary value 2;
  // no injection may remain from the first entry.
  with("state index equal to the solved count", "session: snapshot state index 2 is out of range (2 solved unknowns)",
       [](SessionSnapshot& c) { c.state = {{0, 1.0}, {2, 1.0}}; });
  with("state not finite", "session: snapshot state[0] is not finite (NaN)",
       [&](SessionSnapshot& c) { c.state = {{0, nan}}; });
  for (auto& c : cases) {
    // The session has made no solve, so a 9 in its counter would show that a refused snapshot was
    // partly taken over.
    c.snap.cold_solves = 9;
    EXPECT_EQ(error_of(s.restore(c.snap)), c.text) << c.name;
    EXPECT_EQ(s.cold_solves(), 0u) << c.name;
    EXPECT_EQ(s.sim_end(), good.sim_end) << c.name;
    EXPECT_EQ(s.pending_states(), 0u) << c.name;
  }
  // With only the hash set, the snapshot is valid and means an empty state: the restore removes
  // the kept end state and takes the simulation count from 1 back to 0.
  SessionSnapshot bare;
  bare.doc_hash = 11;
  ASSERT_TRUE(s.restore(bare).ok());
  EXPECT_FALSE(s.sim_end().has_value());
  EXPECT_EQ(s.sim_calls(), 0u);
}

TEST(SessionObserve, ValidateRefusesEmptyRepeatedAndUnknownPaths) {
  Session s = open(plant());
  EXPECT_EQ(error_of(s.validate_observe({})), "session: observe must name at least one path");
  // The repeated path is not next to its first mention, so comparing neighbours would not find it.
  EXPECT_EQ(error_of(s.validate_observe({"plant.y", "plant.x", "plant.y"})),
            "session: observe path `plant.y` is listed twice");
  EXPECT_EQ(error_of(s.validate_observe({"plant.x", "plant.k"})),
            "session: observe path `plant.k` is not a variable of this document");
  EXPECT_EQ(error_of(s.validate_observe({"nowhere"})),
            "session: observe path `nowhere` is not a variable of this document");
  EXPECT_TRUE(s.validate_observe({"plant.y"}).ok());
  s.close();
  // The check needs only the names of the unknowns, which remain after closing.
  EXPECT_TRUE(s.validate_observe({"plant.x"}).ok());
}

TEST(SessionObserve, SelectKeepsTheAskedSeriesInOrderAndNamesTwelveExamples) {
  Session s = open(many_unknowns());
  auto sim = s.simulate(0.0, 1.0, 2);
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto picked = select_series(*sim, {"z", "a"});
  ASSERT_TRUE(picked.ok()) << picked.error();
  ASSERT_EQ(picked->series.size(), 2u);
  EXPECT_EQ(picked->series[0].first, "z");
  EXPECT_EQ(picked->series[1].first, "a");
  EXPECT_EQ(picked->t, sim->t);
  EXPECT_EQ(picked->steps, sim->steps);

  // `a` has been picked by the time `nowhere` fails, so thirteen names are left; sorted, the first
  // twelve end at y, and z is cut off.
  auto missing = select_series(*sim, {"a", "nowhere"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "session: observe path `nowhere` is not a variable of this document (known examples: b, c, d, e, f, g, k, "
            "m, q, w, x, y)");
  // The trajectory is passed by value, so each call works on its own copy and `sim` can be used
  // again.
  EXPECT_EQ(select_series(*sim, {}).error(), "session: observe must name at least one path");
  EXPECT_EQ(select_series(*sim, {"a", "a"}).error(), "session: observe path `a` is listed twice");
}

}  // namespace
}  // namespace kivo_engine::session::ops
