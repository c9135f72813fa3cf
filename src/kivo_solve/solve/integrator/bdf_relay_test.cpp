// The relay hands every point to its sink on another thread, in order and
// unchanged, before a discard and before finish returns.
#include "kivo_solve/solve/integrator/bdf_relay.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_solve::solve::integrator::bdf_relay {
namespace {

using kivo_numeric::trajectory::PointSink;

// Records what it is given and on which thread; a discard is recorded as
// the time -1 with an empty row.
struct Log final : PointSink {
  std::vector<double> times;
  std::vector<std::vector<double>> rows;
  std::vector<std::thread::id> threads;
  void take(double time, std::span<const double> row) override {
    times.push_back(time);
    rows.emplace_back(row.begin(), row.end());
    threads.push_back(std::this_thread::get_id());
  }
  void discard() override {
    times.push_back(-1.0);
    rows.emplace_back();
    threads.push_back(std::this_thread::get_id());
  }
};

TEST(PointRelay, HandsEveryPointOnInOrderBeforeDiscardAndFinish) {
  Log log;
  std::vector<double> want_times;
  std::vector<std::vector<double>> want_rows;
  {
    PointRelay relay(log);
    std::vector<double> row(1000);
    // Far more points than slots, each row overwritten right after take:
    // the relay must have copied it.
    for (int k = 0; k < 200; ++k) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = k * 1000.0 + static_cast<double>(i);
      relay.take(k, row);
      want_times.push_back(k);
      want_rows.push_back(row);
      std::fill(row.begin(), row.end(), -7.0);
      if (k == 120) {
        relay.discard();
        want_times.push_back(-1.0);
        want_rows.emplace_back();
      }
    }
    relay.finish();
    // Everything has arrived once finish returns.
    EXPECT_EQ(log.times, want_times);
    EXPECT_EQ(log.rows, want_rows);
    relay.finish();  // a second finish does nothing
  }
  ASSERT_EQ(log.threads.size(), want_times.size());
  for (std::size_t k = 0; k < log.threads.size(); ++k) {
    // Points arrive on the relay's thread, the discard on the caller's.
    if (log.times[k] < 0.0) {
      EXPECT_EQ(log.threads[k], std::this_thread::get_id());
    } else {
      EXPECT_NE(log.threads[k], std::this_thread::get_id());
    }
  }
}

// Throws at its fifth point.
struct Failing final : PointSink {
  int takes = 0;
  void take(double, std::span<const double>) override {
    if (++takes == 5) throw std::runtime_error("full");
  }
  void discard() override {}
};

TEST(PointRelay, WhatTheSinkThrowsReachesTheCaller) {
  Failing sink;
  PointRelay relay(sink);
  const std::vector<double> row(10, 1.0);
  EXPECT_THROW(
      {
        for (int k = 0; k < 50; ++k) relay.take(k, row);
        relay.finish();
      },
      std::runtime_error);
  relay.finish();
  // The points after the failure were dropped.
  EXPECT_EQ(sink.takes, 5);
}

TEST(PointRelay, EndsWithoutPoints) {
  Log log;
  { PointRelay relay(log); }
  EXPECT_TRUE(log.times.empty());
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf_relay
