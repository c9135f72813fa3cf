// Hands a run's stored points to a sink on a helper thread, so that
// building and writing each point overlaps the steps that follow it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kivo_numeric/trajectory.hpp"

namespace kivo_solve::solve::integrator::bdf_relay {

// Each point taken is copied into one of a few slots and handed to `out`
// on the relay's own thread, in the order taken; take waits only while
// every slot still waits for `out`. `out` must touch nothing that the
// thread calling take reads or writes meanwhile. Once finish returns (and
// before discard forwards), every point taken has reached `out`. What `out`
// throws is thrown again on the calling thread, by the next take, discard
// or finish; the points after it are dropped.
class PointRelay final : public kivo_numeric::trajectory::PointSink {
 public:
  explicit PointRelay(kivo_numeric::trajectory::PointSink& out);
  ~PointRelay() override;
  PointRelay(const PointRelay&) = delete;
  PointRelay& operator=(const PointRelay&) = delete;

  void take(double time, std::span<const double> row) override;
  void discard() override;
  // Waits until `out` has every point taken and ends the thread.
  void finish();

 private:
  struct Slot {
    double time = 0.0;
    std::vector<double> row;
  };
  void work();
  // Ends the thread once every point taken is handled; throws nothing.
  void stop();
  // Throws what `out` threw, once; call with the lock held.
  void rethrow_failure();
  // Waits until no point waits for `out`.
  void drain();

  kivo_numeric::trajectory::PointSink& out_;
  std::array<Slot, 3> slots_;
  // Slots head_, head_ + 1, … (count_ of them) wait for or are with `out`.
  std::size_t head_ = 0, count_ = 0;
  bool stop_ = false;
  // What `out` threw, until thrown again, and whether it ever threw.
  std::exception_ptr failure_;
  bool broken_ = false;
  std::mutex mutex_;
  std::condition_variable filled_, emptied_;
  std::thread worker_;
};

}  // namespace kivo_solve::solve::integrator::bdf_relay
