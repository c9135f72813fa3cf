#include "kivo_cli/cmd_emt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_cli/args.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_core/num_text.hpp"

namespace kivo::cmd_emt {

namespace {

using kivo_core::err;
using kivo_core::number_text;

constexpr std::string_view kNoDt =
    "--analysis emt (during `kivo simulate` flag validation) requires --dt — the EMT backend is fixed-step (P0: "
    "20–50 µs) and dt is a model-level physics choice, so there is no default. Fix: pass e.g. `--dt 50us` "
    "(suffixes `us` / `ms` / `s`, or a bare number of seconds).";

// r to the nearest whole number (halves away from zero), saturated to the
// unsigned 64-bit range; not-a-number gives 0.
uint64_t saturating_count(double r) {
  const double n = std::round(r);
  if (!(n > 0.0)) return 0;
  if (n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(n);
}

}  // namespace

Result<double, Error> parse_emt_dt(std::string_view text) {
  std::string_view number = text;
  double divisor = 1.0;
  if (text.size() >= 2 && text.ends_with("us")) {
    number.remove_suffix(2);
    divisor = 1'000'000.0;
  } else if (text.ends_with("ms")) {
    number.remove_suffix(2);
    divisor = 1'000.0;
  } else if (text.ends_with("s")) {
    number.remove_suffix(1);
  }
  auto value = args::parse_float(args::trim(number));
  if (!value) {
    return err(Error(value.error())
                   .add_context(fmt::format("--dt `{}` (during `--analysis emt` dt parse) is not a valid fixed step — "
                                            "expected a positive number with an optional unit suffix `us` / `ms` / "
                                            "`s` (e.g. `50us`, `0.5ms`, `0.01s`)",
                                            text)));
  }
  if (!std::isfinite(*value) || !(*value > 0.0)) {
    return err(Error(fmt::format("--dt `{}` (during `--analysis emt` dt parse) must be a positive, finite time (got {})",
                                 text, number_text(*value))));
  }
  return *value / divisor;
}

Result<uint64_t, Error> emt_step_count(double t0, double t1, double step) {
  const std::string a = number_text(t0);
  const std::string b = number_text(t1);
  if (!(t1 > t0)) {
    return err(Error(fmt::format(
        "--tspan {},{} (during `--analysis emt` tspan check) requires b > a (the run would have zero or negative "
        "length)",
        a, b)));
  }
  // An infinite end would ask the solver for an endless run.
  if (!std::isfinite(t0) || !std::isfinite(t1)) {
    return err(Error(fmt::format("--tspan {},{} (during `--analysis emt` tspan check) must be finite", a, b)));
  }
  const double r = (t1 - t0) / step;
  const uint64_t n = saturating_count(r);
  if (std::abs(r - static_cast<double>(n)) > std::max(r, 1.0) * 1e-9) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — (t1-t0)/dt = {} is not a whole number "
        "and the fixed-step backend does not truncate the last partial step (a silent truncation would be a silent "
        "fallback). Fix: move the tspan end to a multiple of dt (nearest: {} or {}).",
        a, b, number_text(step), number_text(r), number_text(std::floor(r) * step + t0),
        number_text(std::ceil(r) * step + t0))));
  }
  if (n == 0) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — the span is shorter than one step; widen "
        "the tspan or shrink the dt",
        a, b, number_text(step))));
  }
  if (n > kMaxSteps) {
    return err(Error(fmt::format(
        "--tspan {},{} with --dt {} (during `--analysis emt` tspan check) — {} steps exceed the limit of {} stored "
        "points; shorten the tspan or widen the dt",
        a, b, number_text(step), n, kMaxSteps)));
  }
  return n;
}

Result<void, Error> cmd_simulate_emt(const kivo_flat::flat::Flat& flat, std::string_view system, double t0, double t1,
                                     const std::optional<std::string>& dt, std::span<const std::string> observe,
                                     const std::string& doc_hash, const std::optional<std::string>& comtrade_base,
                                     const std::optional<std::string>& csv_path) {
  const auto start = std::chrono::steady_clock::now();
  if (!dt) return err(Error(std::string(kNoDt)));
  KIVO_TRY_ASSIGN(const double step, parse_emt_dt(*dt));
  KIVO_TRY_ASSIGN(const uint64_t steps, emt_step_count(t0, t1, step));
  // The network lowering and solver come with the transient network solver.
  (void)flat, (void)system, (void)observe, (void)doc_hash, (void)comtrade_base, (void)csv_path, (void)start,
      (void)steps;
  return err(not_available("--analysis emt"));
}

}  // namespace kivo::cmd_emt
