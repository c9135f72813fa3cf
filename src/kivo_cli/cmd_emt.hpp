// The transient network analysis of `simulate`: the fixed step read from the
// `--dt` text, the whole number of steps over the time span, then the run
// of the network solver over the model as flattened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo::cmd_emt {

using kivo_core::Error;
using kivo_core::Result;

// Most steps one run may take: one stored point per step, as the simulation
// budget of the other analyses allows.
inline constexpr uint64_t kMaxSteps = 2'000'000;

// Runs the analysis and prints its one JSON line. `flat` is the model before
// the optimisation passes.
Result<void, Error> cmd_simulate_emt(const kivo_flat::flat::Flat& flat, std::string_view system, double t0, double t1,
                                     const std::optional<std::string>& dt, std::span<const std::string> observe,
                                     const std::string& doc_hash, const std::optional<std::string>& comtrade_base,
                                     const std::optional<std::string>& csv_path);

// Refuses export paths that name the document being simulated (the COMTRADE
// base stands for its ".cfg" and ".dat" files), before anything is run.
Result<void, Error> refuse_exports_over_input(const std::optional<std::string>& comtrade_base,
                                             const std::optional<std::string>& csv_path, const std::string& input);

// The step in seconds of a `--dt` text: a number with an optional unit
// suffix "us", "ms" or "s" (case-sensitive), blanks allowed before the unit
// but not after it.
Result<double, Error> parse_emt_dt(std::string_view text);

// The whole number of steps of `step` seconds from t0 to t1, at least one
// and at most kMaxSteps; a span that is not a whole number of steps within
// 1e-9 (relative) is refused with the two nearest end times.
Result<uint64_t, Error> emt_step_count(double t0, double t1, double step);

}  // namespace kivo::cmd_emt
