// The explicit simulation path: the embedded Dormand-Prince 5(4) method with
// first-same-as-last stages on the state derivatives of the explicit
// right-hand side, with scheduled event times, crossing location and
// dispatch through the event runtime. A point is stored after every accepted
// step (thinned by the budget); the step count only sets the first step.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::explicit_path {

using kivo_flat::flat::types::Flat;
using kivo_numeric::trajectory::SimBudget;
using kivo_numeric::trajectory::Trajectory;

// Step attempts of one run, accepted or rejected.
inline constexpr uint64_t kMaxAttempts = 5'000'000;
// Smallest step; a step this small is accepted whatever its error.
inline constexpr double kMinStep = 1e-12;
// Absolute and relative tolerance of the error test.
inline constexpr double kTol = 1e-8;

inline constexpr std::string_view kSpanText = "simulate_explicit: tspan end must exceed start and be finite";

// Fifth-order weights and fourth-order weights of the seven stages; the
// error weights are their differences, each computed in double arithmetic.
inline constexpr std::array<double, 7> kFifth = {35.0 / 384.0,     0.0, 500.0 / 1113.0, 125.0 / 192.0,
                                                 -2187.0 / 6784.0, 11.0 / 84.0, 0.0};
inline constexpr std::array<double, 7> kFourth = {5179.0 / 57600.0,      0.0,           7571.0 / 16695.0,
                                                  393.0 / 640.0,         -92097.0 / 339200.0, 187.0 / 2100.0,
                                                  1.0 / 40.0};
inline constexpr std::array<double, 7> kErrorWeights = {
    kFifth[0] - kFourth[0], kFifth[1] - kFourth[1], kFifth[2] - kFourth[2], kFifth[3] - kFourth[3],
    kFifth[4] - kFourth[4], kFifth[5] - kFourth[5], kFifth[6] - kFourth[6]};

// With the default budget.
kivo_core::Result<Trajectory, SolveError> simulate_explicit(const Flat& flat, double t0, double t1, uint64_t n);

// Lowers the model (a lowering failure becomes Structure with its text) and
// runs the lowered copy, refolded with the current parameter values.
kivo_core::Result<Trajectory, SolveError> simulate_explicit_opts(const Flat& flat, double t0, double t1, uint64_t n,
                                                                 const SimBudget& budget);

// The run on a model that is already lowered; with a sink the stored points
// go to it.
kivo_core::Result<Trajectory, SolveError> simulate_explicit_with_lowered(
    const Flat& lowered, double t0, double t1, uint64_t n, const SimBudget& budget,
    kivo_numeric::trajectory::PointSink* sink = nullptr);

}  // namespace kivo_solve::solve::explicit_path
