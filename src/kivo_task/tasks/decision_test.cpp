/*
 * Checks the decision task from its text parser up to whole runs, and the Pareto helpers on their
 * own. Most cases are table rows whose expected value is one string, with success and failure
 * rendered into the same form so that a row can hold either. Whole runs go through decide, which
 * builds a task from number pairs, and shown, which flattens the outcome. The archive tests then
 * replay insert sequences, where order matters because a full archive evicts by position as well
 * as by distance.
 */
#include "kivo_task/tasks/decision.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_task::tasks::decision {
namespace {

using kivo_syntax::tasks::DecisionRef;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Candidates are named by position from 1, so bounds[0] becomes c1, while the error texts count
// from 0 and report the same entry as "candidate #0 'c1'". Each pair becomes the low and high
// bound of one decision, and the objective may be absent to reach the missing-field error.
kivo_core::Result<DecisionOutcome, TaskError> decide(std::vector<std::pair<double, double>> bounds,
                                                     std::optional<std::string> objective) {
  static const Flat flat;
  static const std::string system = "S";
  Task t;
  t.name = "pick";
  t.objective = std::move(objective);
  for (size_t i = 0; i < bounds.size(); ++i) {
    t.decisions.push_back(DecisionRef{"c" + std::to_string(i + 1), std::nullopt, bounds[i].first, bounds[i].second});
  }
  // The bound task is a temporary over the local t, which is enough because the run finishes
  // inside this statement and the outcome holds its own strings.
  return run_decision(BoundTask{t, flat, system});
}

TEST(DecisionObjective, Grammar) {
  struct Case {
    std::string text, want;
  };
  // Commas and whitespace both separate tokens and empty tokens are skipped, so "max ,,
  // pareto-max=+3" parses. Spaces around '=' split the token, which leaves a bare 'pareto-max' to
  // be rejected. The twenty-digit bound exceeds uint64_t and gets the same message as a
  // non-number, while 0 parses and has a message of its own.
  const std::vector<Case> cases = {
      {"MAX", "max"},
      {"min", "min"},
      {"max,pareto-max=3", "max K=3"},
      {"max pareto-max=3", "max K=3"},
      {"  max ,, pareto-max=+3  ", "max K=3"},
      {"", "objective text is empty"},
      {"maximize", "objective text 'maximize' is not 'min' or 'max' (decision task is a single-direction picker)"},
      {"max pareto-max = 3",
       "objective token 'pareto-max' is not recognised (only 'pareto-max=<K ≥ 1>' may follow the direction)"},
      {"max pareto-max=", "pareto-max value '' is not a positive integer"},
      {"max pareto-max=x", "pareto-max value 'x' is not a positive integer"},
      {"max Pareto-Max=+", "pareto-max value '+' is not a positive integer"},
      {"max pareto-ma=3", "objective token 'pareto-ma=3' is not recognised (only 'pareto-max=<K ≥ 1>' may follow the "
                          "direction)"},
      {"max pareto-max=0", "pareto-max = 0: the archive bound must be ≥ 1"},
      {"max pareto-max=2 pareto-max=3", "duplicate 'pareto-max=' tokens"},
      {"max pareto-max=2 extra",
       "objective token 'extra' is not recognised (only 'pareto-max=<K ≥ 1>' may follow the direction)"},
      {"min pareto-max=99999999999999999999", "pareto-max value '99999999999999999999' is not a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_objective_text(c.text);
    // A parsed bound is appended as " K=3", so an unexpected or a lost bound changes the string
    // just as a wrong direction does.
    const std::string got =
        r ? std::string(r->maximize ? "max" : "min") + (r->bound ? " K=" + std::to_string(*r->bound) : "") : r.error();
    EXPECT_EQ(got, c.want);
  }
}

// A single-objective outcome prints front=[] because no front is computed for it, which lets the
// choice tests tell the two shapes apart.
std::string shown(const kivo_core::Result<DecisionOutcome, TaskError>& r) {
  if (!r) return r.error().text();
  return fmt::format("{} {} front=[{}]", r->chosen, r->direction, fmt::join(r->pareto_front, ","));
}

TEST(DecisionTask, Choices) {
  const std::string p = "compute-task 'pick' (kind=decision): ";
  struct Case {
    std::vector<std::pair<double, double>> bounds;
    std::optional<std::string> objective;
    std::string want;
  };
  // Equal bounds mean one objective, and a gap of 5e-13 still counts as equal. In {1, 4}, {2,
  // 2.5}, {3, 3.5}, {1, 4} under min, c2 beats c3 on both values, and c1 and c4 are identical so
  // neither removes the other; the tie goes to c1. With pareto-max=1 the older point is evicted at
  // each overflow, so c4 is left. The row with neither field shows that a missing decision is
  // reported before a missing objective.
  const std::vector<Case> cases = {
      {{{3, 3}, {5, 5}, {5, 5}}, "max", "c2 max front=[]"},
      {{{1, 1}, {1, 1}, {4, 4}}, "min", "c1 min front=[]"},
      {{{1, 1 + 5e-13}, {0, 0}}, "min", "c2 min front=[]"},
      {{{1, 4}, {2, 2.5}, {3, 3.5}, {1, 4}}, "min", "c1 min front=[c1,c2,c4]"},
      {{{1, 4}, {2, 2.5}, {3, 3.5}, {1, 4}}, "min pareto-max=1", "c4 min front=[c4]"},
      {{{1, 4}, {2, 2.5}, {3, 3.5}, {1, 4}}, "min pareto-max=9", "c1 min front=[c1,c2,c4]"},
      // Under max the front keeps the largest values.
      {{{1, 4}, {2, 2.5}, {3, 3.5}, {1, 4}}, "max", "c3 max front=[c1,c3,c4]"},
      {{{3, 1}, {5, 2}, {5, 0}}, "max", "c2 max front=[c2]"},
      {{}, std::nullopt, p + "required <decision> is missing"},
      {{{1, 1}}, std::nullopt, p + "required <objective> is missing"},
      {{{1, 1}}, "", p + "<objective> is invalid — objective text is empty"},
      {{{-kInf, 1}}, "min", p + "<decision> is invalid — candidate #0 'c1': primary value is non-finite"},
      {{{1, kInf}}, "min", p + "<decision> is invalid — candidate #0 'c1': secondary value is non-finite"},
      {{{1, 1}, {1, 2}}, "min",
       p + "<decision> is invalid — mixed single + multi-objective candidates (lo==hi for some, lo!=hi for others); "
           "pick one shape"},
      {{{1, 1}}, "min pareto-max=2",
       p + "<objective> is invalid — pareto-max=2 requires multi-objective candidates (every candidate has lo == hi: "
           "single-objective shape)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(shown(decide(c.bounds, c.objective)), c.want);
  }
  // The two-objective front over (primary, secondary) pairs.
  const std::vector<Candidate> pairs = {{"a", 1, 4}, {"b", 2, 2}, {"c", 3, 3}, {"d", 1, 4}};
  // Candidate c at (3, 3) falls to b at (2, 2), while the equal a and d both stay.
  EXPECT_EQ(compute_pareto_front_from(pairs), (std::vector<size_t>{0, 1, 3}));
  EXPECT_EQ(compute_pareto_front(pairs), (std::vector<std::string>{"a", "b", "d"}));
  // Positions 0 and 3 tie on primary and secondary, and the earlier one wins.
  EXPECT_EQ(*pick_pareto(pairs), 0u);

  auto two = decide({{1, 4}, {2, 2.5}}, "min");
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(two->multi_objective);
  EXPECT_EQ(two->secondary_value, std::optional<double>(4));
  EXPECT_EQ(two->candidates.size(), 2u);
}

TEST(ParetoArchive, InsertsEvictionsAndErrors) {
  auto archive = ParetoArchive::create(1);
  ASSERT_TRUE(archive.ok());
  EXPECT_TRUE(archive->insert(0, {1, 4})->accepted);
  const auto second = *archive->insert(1, {2, 2});
  EXPECT_TRUE(second.accepted);
  EXPECT_EQ(second.evicted, std::optional<size_t>(0));  // both at +inf: the older goes
  const auto third = *archive->insert(2, {3, 3});
  EXPECT_FALSE(third.accepted);
  EXPECT_EQ(third.dominated_by, std::optional<size_t>(1));
  // The point (1, 1) dominates the stored (2, 2), which is listed under removed. That frees the
  // single slot, so the archive never overflows and evicted stays empty.
  const auto better = *archive->insert(3, {1, 1});
  EXPECT_EQ(better.removed, std::vector<size_t>{1});
  EXPECT_FALSE(better.evicted);

  // An archive knows no task, so its errors use '<pareto>' in place of the task name.
  EXPECT_EQ(archive->insert(4, {}).error().text(),
            "compute-task '<pareto>' (kind=decision): <pareto> is invalid — objective vector is empty");
  EXPECT_EQ(archive->insert(4, {1, kInf}).error().text(),
            "compute-task '<pareto>' (kind=decision): <pareto> is invalid — objective vector [1.0, inf] is non-finite");
  EXPECT_EQ(archive->insert(4, {1, 2, 1e-5}).error().text(),
            "compute-task '<pareto>' (kind=decision): <pareto> is invalid — objective dimension mismatch: archive "
            "holds 2 objectives, got 3 ([1.0, 2.0, 1e-5])");
  // The three failed inserts above left the stored point in place.
  EXPECT_EQ(archive->points().size(), 1u);
  EXPECT_EQ(ParetoArchive::create(0).error().text(),
            "compute-task '<pareto>' (kind=decision): <pareto-max> is invalid — archive bound must be ≥ 1");
}

TEST(ParetoArchive, BoundOneKeepsTheLastOfEqualPoints) {
  // (1, 4), (2, 2), (3, 3), (1, 4) at K = 1: every over-full archive holds two
  // points at +inf and the older goes; (3, 3) is dominated by (2, 2).
  auto archive = ParetoArchive::create(1);
  ASSERT_TRUE(archive.ok());
  const std::vector<std::vector<double>> points = {{1, 4}, {2, 2}, {3, 3}, {1, 4}};
  std::vector<std::string> log;
  for (size_t i = 0; i < points.size(); ++i) {
    const auto r = *archive->insert(i, points[i]);
    log.push_back(fmt::format("{}:{}{}", i, r.accepted ? "in" : "out",
                              r.evicted ? " evicts " + std::to_string(*r.evicted) : ""));
  }
  // The same four points as the pareto-max=1 row of the choice test, seen step by step: index 3
  // survives although it equals index 0, which was evicted earlier.
  EXPECT_EQ(log, (std::vector<std::string>{"0:in", "1:in evicts 0", "2:out", "3:in evicts 1"}));
  ASSERT_EQ(archive->points().size(), 1u);
  EXPECT_EQ(archive->points()[0].index, 3u);
}

TEST(ParetoArchive, CrowdingDistances) {
  // Named vectors are needed because the function takes spans, which do not own their values.
  const std::vector<double> a = {0, 4}, b = {1, 2}, c = {2, 1}, d = {4, 0};
  const auto dist = crowding_distances({a, b, c, d});
  EXPECT_EQ(dist[0], kInf);
  EXPECT_EQ(dist[3], kInf);
  // Each objective adds the gap between a point's two neighbours divided by the full range. For b
  // that is (2 - 0) / 4 in the first and (4 - 1) / 4 in the second, 1.25 in total.
  EXPECT_DOUBLE_EQ(dist[1], 2.0 / 4.0 + 3.0 / 4.0);
  EXPECT_DOUBLE_EQ(dist[2], 3.0 / 4.0 + 2.0 / 4.0);
  EXPECT_EQ(crowding_distances({a}), std::vector<double>{kInf});
  // Equal values in one objective leave the interior alone.
  const std::vector<double> e = {1, 0}, f = {1, 5}, g = {1, 10};
  // The first objective has range 0 and adds nothing, which avoids a division by zero; the second
  // gives f (10 - 0) / 10 = 1.
  const auto same = crowding_distances({e, f, g});
  EXPECT_DOUBLE_EQ(same[1], 1.0);
  EXPECT_TRUE(dominates_vec(std::vector<double>{1, 1}, std::vector<double>{1, 2}));
  EXPECT_FALSE(dominates_vec(std::vector<double>{1, 2}, std::vector<double>{1, 2}));
  // With a common length of 0 there is no strictly smaller value, so nothing is dominated.
  EXPECT_FALSE(dominates_vec(std::vector<double>{}, std::vector<double>{1}));
}

}  // namespace
}  // namespace kivo_task::tasks::decision
