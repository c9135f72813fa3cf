// The numeric tuning constants of the solvers, declared once here: iteration
// limits, tolerances, step factors and thresholds. The areas read their
// constants from this file, and the generated-code cache key covers the
// same entries, so a value changed here reaches every user at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kivo_core::tuning {

// Damped Newton method.
inline constexpr uint64_t NEWTON_MAX_ITERS = 100;
inline constexpr double NEWTON_TOL_REL = 1e-10;
inline constexpr uint64_t SPARSE_LU_MIN = 64;
inline constexpr double FD_STEP_REL = 1e-7;
inline constexpr uint64_t LINE_SEARCH_TRIALS = 24;
inline constexpr double LINE_SEARCH_BACKTRACK = 0.5;
inline constexpr double LINE_SEARCH_ALPHA_MIN = 1e-8;
inline constexpr double LINE_SEARCH_ARMIJO_SLOPE = 1e-4;
inline constexpr double SPARSE_SINGULAR_TOL = 1e-14;
inline constexpr double DENSE_SINGULAR_TOL = 1e-14;

// Steady-state strategy ladder.
inline constexpr uint64_t FULL_SYSTEM_MIN = 20'000;
inline constexpr double LADDER_PERTURB = 1e-3;
inline constexpr uint64_t HOMOTOPY_STEPS = 20;
inline constexpr double ADAPTIVE_H_INIT_DIV = 4.0;  // first relative step 1/4
inline constexpr double ADAPTIVE_HMIN_REL = 1e-4;
inline constexpr uint64_t ADAPTIVE_BUDGET = 200;
inline constexpr double ADAPTIVE_ERR_EXP = 0.5;
inline constexpr double ADAPTIVE_SAFETY = 0.9;
inline constexpr double ADAPTIVE_SHRINK = 0.5;
inline constexpr double ADAPTIVE_GROW = 1.6;

// Events and the explicit simulation path.
inline constexpr double EVENT_TIME_EPS = 1e-12;
inline constexpr double EVENT_PERIOD_TOL = 1e-9;
inline constexpr double EVENT_CLAMP_TOL = 1e-9;
inline constexpr uint64_t EVENT_ZENO_MAX = 15;
inline constexpr uint64_t EXPLICIT_MAX_STEPS = 2'000'000;
inline constexpr uint64_t EVENT_BUDGET_PER_STEP = 64;
inline constexpr uint64_t EVENT_BUDGET_MIN = 1024;

// Optimisation, sensitivity and fitting work of the tasks.
inline constexpr double NM_STEP_MIN = 1e-3;
inline constexpr double NM_TOL_ABS = 1e-12;
inline constexpr double SENS_FD_STEP_FLOOR = 1e-8;
inline constexpr double LS_NORMAL_EQUATIONS_RIDGE = 1e-12;
inline constexpr double VANDERMONDE_SINGULAR_TOL = 1e-15;
inline constexpr double INTERP_INTERVAL_MIN = 1e-12;
inline constexpr double AITKEN_DENOM_REL_TOL = 1e-12;

// Parallel map.
inline constexpr uint64_t PAR_MIN = 1024;
inline constexpr uint64_t PAR_DIFF_MIN = 1024;
inline constexpr uint64_t PAR_THREADS = 16;

// One declared constant: its name and value.
struct Entry {
  std::string_view name;
  double value;
};

// Every constant declared above, in declaration order.
std::span<const Entry> registry();

// The names the registry must declare; the load-time check compares the two.
inline constexpr std::array<std::string_view, 37> EXPECTED_TUNING_KEYS = {
    "FULL_SYSTEM_MIN",
    "NEWTON_MAX_ITERS",
    "NEWTON_TOL_REL",
    "SPARSE_LU_MIN",
    "FD_STEP_REL",
    "LINE_SEARCH_TRIALS",
    "LINE_SEARCH_BACKTRACK",
    "LADDER_PERTURB",
    "HOMOTOPY_STEPS",
    "ADAPTIVE_H_INIT_DIV",
    "ADAPTIVE_HMIN_REL",
    "ADAPTIVE_BUDGET",
    "ADAPTIVE_ERR_EXP",
    "ADAPTIVE_SAFETY",
    "ADAPTIVE_SHRINK",
    "ADAPTIVE_GROW",
    "EVENT_TIME_EPS",
    "EVENT_PERIOD_TOL",
    "EVENT_CLAMP_TOL",
    "EVENT_ZENO_MAX",
    "EXPLICIT_MAX_STEPS",
    "EVENT_BUDGET_PER_STEP",
    "EVENT_BUDGET_MIN",
    "SPARSE_SINGULAR_TOL",
    "DENSE_SINGULAR_TOL",
    "NM_STEP_MIN",
    "NM_TOL_ABS",
    "SENS_FD_STEP_FLOOR",
    "LS_NORMAL_EQUATIONS_RIDGE",
    "VANDERMONDE_SINGULAR_TOL",
    "INTERP_INTERVAL_MIN",
    "LINE_SEARCH_ALPHA_MIN",
    "LINE_SEARCH_ARMIJO_SLOPE",
    "AITKEN_DENOM_REL_TOL",
    "PAR_MIN",
    "PAR_DIFF_MIN",
    "PAR_THREADS",
};

}  // namespace kivo_core::tuning
