// Schedules: a system's ordered steps run as simulation segments, each for a
// fixed time or until a condition holds, each on the integrator its solver
// name selects, with method calls rewriting parameter values at a segment's
// start; the segments are joined into one trajectory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::schedule {

using kivo_core::Expr;
using kivo_core::ScheduleStep;
using kivo_core::SymId;
using kivo_flat::flat::types::Flat;
using kivo_numeric::trajectory::Trajectory;

struct ScheduleOptions {
  // Output intervals per unit of simulated time on the causal and explicit
  // paths; 0 is read as 1.
  uint64_t points_per_unit = 0;
  // A segment without a solver name runs on ESDIRK instead of the causal
  // loop.
  bool stiff = false;
};

struct ScheduleSegmentResult {
  std::vector<double> t;
  std::vector<std::vector<double>> y;
  // Where the next segment starts: the last stored time, or the planned end
  // when nothing was stored.
  double t_end = 0.0;
};

struct ScheduleRun {
  std::vector<ScheduleSegmentResult> segments;
  std::vector<double> final_state;
  double t_final = 0.0;
};

enum class SolverFamily : uint8_t { Explicit, Stiff, Unknown };
enum class StiffSolver : uint8_t { Esdirk, Radau, Unknown };

// Names are trimmed and read without regard to ASCII case.
SolverFamily solver_by_name(std::string_view name);
StiffSolver stiff_solver_by_name(std::string_view name);

// Flat name (path components joined with "__") to symbol.
using FlatNameIndex = std::unordered_map<std::string, SymId>;
FlatNameIndex flat_name_index(const Flat& model);

// Values by dotted and flat name, for method assignments.
using NameValues = std::unordered_map<std::string, double>;

// One segment on the integrator family the solver name selects.
kivo_core::Result<Trajectory, SolveError> integrate_segment(const Flat& model, double t0, double t1,
                                                            std::optional<std::span<const double>> start,
                                                            std::optional<std::string_view> solver, uint64_t segment,
                                                            uint64_t points_per_unit, bool stiff);

kivo_core::Result<ScheduleRun, SolveError> run_schedule(const Flat& model, std::span<const ScheduleStep> steps,
                                                        const ScheduleOptions& options);

// The joined trajectory of run_schedule with `points` per unit time on the
// causal loop.
kivo_core::Result<Trajectory, SolveError> simulate_schedule(const Flat& model, std::span<const ScheduleStep> steps,
                                                            uint64_t points);

// A copy of the model with the method's assignments written into its
// parameter values (all computed against the given model) and its folded
// rows rebuilt.
kivo_core::Result<Flat, SolveError> apply_schedule_method(const Flat& model, std::string_view name, double t);

// The value of a method assignment: numbers, names and arithmetic, with a
// conditional choosing one branch; nothing for any other form or an unknown
// name.
std::optional<double> eval_set_value(const Expr& e, const NameValues& env);

// Whether the condition holds (is greater than 0) at a stored point.
kivo_core::Result<bool, SolveError> eval_cond(const Flat& model, const Expr& condition, double time,
                                              std::span<const double> row, const FlatNameIndex& index);

// A condition's value over a value table with one slot per symbol.
kivo_core::Result<double, SolveError> eval_num(const Expr& e, std::span<const double> values,
                                               const FlatNameIndex& index);

}  // namespace kivo_solve::solve::schedule

namespace kivo_solve::solve::simulate {
using schedule::apply_schedule_method;
using schedule::simulate_schedule;
}  // namespace kivo_solve::solve::simulate
