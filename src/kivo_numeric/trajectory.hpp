// The records every simulation path shares: the trajectory a run returns,
// the budget that guards a run, and the progress record a failed run leaves
// for its caller's recovery and failure report.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kivo_core/tuning.hpp"

namespace kivo_numeric::trajectory {

// Takes a run's stored points as the run makes them, in place of the
// trajectory holding them: a caller that writes its output while the run
// goes keeps only what it needs of each point.
class PointSink {
 public:
  virtual ~PointSink() = default;
  // One stored point: its time and its row, valid during the call only.
  virtual void take(double time, std::span<const double> row) = 0;
  // The points taken so far are void: the run starts again from its start
  // (a recovery by another method after a failure).
  virtual void discard() = 0;
  // The entries of each row that take reads (ascending), or none when it
  // may read any of them: a source that builds its rows may then leave the
  // other entries unset.
  virtual std::optional<std::span<const std::size_t>> entries_read() const { return std::nullopt; }
};

// The result of a simulation: stored times (non-decreasing, the first being
// the start time) and one full row of unknowns per time, in the order of the
// simulated model's unknowns. What `steps` counts depends on the path that
// built the trajectory (output intervals, accepted steps or output times
// minus one).
//
// With a sink the stored points go to it as they are pushed and `t` and `y`
// stay empty; `size` still counts them, so budgets on stored points hold.
struct Trajectory {
  std::vector<double> t;
  std::vector<std::vector<double>> y;
  std::size_t steps = 0;
  PointSink* sink = nullptr;
  std::size_t handed = 0;  // points given to the sink

  // Appends one stored point.
  void push(double time, const std::vector<double>& row) {
    if (sink != nullptr) {
      hand(time, row);
      return;
    }
    t.push_back(time);
    y.push_back(row);
  }
  void push(double time, std::vector<double>&& row) {
    if (sink != nullptr) {
      hand(time, row);
      return;
    }
    t.push_back(time);
    y.push_back(std::move(row));
  }
  std::size_t size() const { return sink != nullptr ? handed : t.size(); }
  bool empty() const { return size() == 0; }

 private:
  void hand(double time, std::span<const double> row) {
    sink->take(time, row);
    ++handed;
  }
};

// Asked after every accepted step with its time and state: true ends the
// integration there, the step being the last point of the trajectory.
using StepStop = std::function<bool(double, std::span<const double>)>;

// Hands every point of a held trajectory to the sink, in order (for the
// runs that cannot stream their points).
inline void hand_all(const Trajectory& trajectory, PointSink& sink) {
  for (std::size_t i = 0; i < trajectory.t.size() && i < trajectory.y.size(); ++i)
    sink.take(trajectory.t[i], trajectory.y[i]);
}

// Hands every point of a held trajectory to the sink and leaves only their
// count: the trajectory then reads as one whose points went to the sink.
inline void hand_over_held(Trajectory& trajectory, PointSink& sink) {
  hand_all(trajectory, sink);
  trajectory.sink = &sink;
  trajectory.handed = trajectory.t.size();
  trajectory.t = {};
  trajectory.y = {};
}

// The guard every simulation obeys.
struct SimBudget {
  // Most points a trajectory may hold (on the explicit path, one per step).
  std::size_t max_points = kivo_core::tuning::EXPLICIT_MAX_STEPS;
  // A step of at most this size (seconds) that is smaller than the planned
  // step counts toward a collapse.
  double step_floor = 1e-12;
  // Consecutive such steps that stop the run.
  std::size_t floor_streak = 16;
  // Keep every k-th output point; 0 is treated as 1.
  std::size_t save_every = 1;
  // Whether the causal loop holds each step to its local error tolerance.
  // Off, a step that converges is kept whatever its error, so the steps are
  // the grid's (halved only on failure): a caller that refines the grid
  // itself and needs a linear model's response to stay affine in its inputs
  // (the control tasks' interval probes) turns it off.
  bool error_test = true;

  // The thinning stride actually used: `save_every`, with 0 read as 1.
  std::size_t keep_every() const { return save_every == 0 ? 1 : save_every; }
  // Whether the output point with this 1-based index is stored.
  bool keeps_point(std::size_t index) const { return index % keep_every() == 0; }
};

// Filled by the causal loop on failure: how far the run got.
struct SimProgress {
  // Time of the last accepted state when a step attempt finally failed.
  std::optional<double> last_ok_t;
  // End time of that failed step attempt.
  double failed_target_t = 0.0;
  // The consistent-initialisation row and the row after re-evaluating with
  // zero derivatives; set once the start has been evaluated.
  std::optional<std::pair<std::vector<double>, std::vector<double>>> init_rows;
};

}  // namespace kivo_numeric::trajectory

// The trajectory is also reachable beside the dense kernels, where the
// integrator cores of this component find it.
namespace kivo_numeric::dense_lu {
using kivo_numeric::trajectory::Trajectory;
}  // namespace kivo_numeric::dense_lu
