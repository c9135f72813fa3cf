#include "kivo_emt/netlist.hpp"

#include <gtest/gtest.h>

namespace kivo_emt::netlist {
namespace {

TEST(SwitchConductance, StateAndIntervalAverage) {
  Switch sw;
  sw.g_on = 10.0;
  sw.g_off = 0.5;
  sw.events = {{0.2, true}, {0.2, false}, {0.5, true}};
  struct Case {
    double t0, t1;
    double g_avg;
  };
  const Case cases[] = {
      {0.0, 0.1, 0.5},                     // before every event: initial open
      {0.15, 0.25, 0.5},                   // equal times: the later (open) decides
      {0.45, 0.55, (0.5 + 10.0) / 2.0},    // closing at the middle of the step
      {0.4, 0.5, 10.0},                    // event at t1: not inside, value at t1
      {0.5, 0.6, 10.0},                    // event at t0: not inside
      {0.5, 0.5, 10.0},                    // empty interval
      {0.6, 0.5, 10.0},                    // reversed interval: value at t1
      {0.475, 0.575, 0.25 * 0.5 + 0.75 * 10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t0 << " .. " << c.t1);
    EXPECT_DOUBLE_EQ(sw.g_avg(c.t0, c.t1), c.g_avg);
  }
  EXPECT_EQ(sw.g_at(0.5), 10.0);  // an event at exactly t has happened
  EXPECT_EQ(sw.g_at(0.2), 0.5);

  Switch fixed;
  fixed.g_on = 3.0;
  fixed.initial = true;
  EXPECT_EQ(fixed.g_at(123.0), 3.0);
  EXPECT_EQ(fixed.g_avg(0.0, 1.0), 3.0);
}

}  // namespace
}  // namespace kivo_emt::netlist
