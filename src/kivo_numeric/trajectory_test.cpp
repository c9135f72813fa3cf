// Tests of the simulation budget's defaults and output thinning, and of the
// trajectory with and without a point sink.
#include "kivo_numeric/trajectory.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_numeric::trajectory {
namespace {

TEST(SimBudget, DefaultsInFieldOrder) {
  const SimBudget b{};
  const SimBudget listed{2'000'000, 1e-12, 16, 1};
  EXPECT_EQ(b.max_points, listed.max_points);
  EXPECT_EQ(b.step_floor, listed.step_floor);
  EXPECT_EQ(b.floor_streak, listed.floor_streak);
  EXPECT_EQ(b.save_every, listed.save_every);
}

TEST(SimBudget, SaveEveryZeroKeepsLikeOne) {
  struct Case {
    std::size_t save_every;
    std::vector<bool> kept;  // points 1..6
  };
  const Case cases[] = {
      {0, {true, true, true, true, true, true}},
      {1, {true, true, true, true, true, true}},
      {3, {false, false, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SimBudget b{};
    b.save_every = c.save_every;
    std::vector<bool> got;
    for (std::size_t i = 1; i <= 6; ++i) got.push_back(b.keeps_point(i));
    EXPECT_EQ(got, c.kept) << "save_every=" << c.save_every;
  }
}

TEST(Trajectory, PushKeepsTimesAndRowsAligned) {
  Trajectory tr;
  EXPECT_TRUE(tr.empty());
  tr.push(0.0, {1.0, 2.0});
  tr.push(0.5, {3.0, 4.0});
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr.t, (std::vector<double>{0.0, 0.5}));
  EXPECT_EQ(tr.y[1], (std::vector<double>{3.0, 4.0}));
  EXPECT_EQ(tr.steps, 0u);
}

}  // namespace
}  // namespace kivo_numeric::trajectory

namespace kivo_numeric::trajectory {
namespace {

// Keeps copies of the points it is given.
struct Kept final : PointSink {
  Trajectory held;
  void take(double time, std::span<const double> row) override {
    held.t.push_back(time);
    held.y.emplace_back(row.begin(), row.end());
  }
  void discard() override { held = {}; }
};

// With a sink every push, copied or moved, goes to it in order and is
// counted, nothing is held; hand_all gives a held trajectory's points.
TEST(Trajectory, SinkTakesThePushedPointsAndSizeCountsThem) {
  Kept kept;
  Trajectory streamed;
  streamed.sink = &kept;
  const std::vector<double> first = {1.0, 2.0};
  streamed.push(0.0, first);
  streamed.push(0.5, std::vector<double>{3.0, 4.0});
  EXPECT_TRUE(streamed.t.empty());
  EXPECT_TRUE(streamed.y.empty());
  EXPECT_EQ(streamed.size(), 2u);
  EXPECT_FALSE(streamed.empty());
  EXPECT_EQ(kept.held.t, (std::vector<double>{0.0, 0.5}));
  EXPECT_EQ(kept.held.y, (std::vector<std::vector<double>>{{1.0, 2.0}, {3.0, 4.0}}));

  Trajectory held;
  held.push(0.0, first);
  held.push(1.0, std::vector<double>{5.0, 6.0});
  Kept again;
  hand_all(held, again);
  EXPECT_EQ(again.held.t, held.t);
  EXPECT_EQ(again.held.y, held.y);
  EXPECT_EQ(held.size(), 2u);
}

}  // namespace
}  // namespace kivo_numeric::trajectory
