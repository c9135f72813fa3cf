// The human-readable report of a failed steady solve or simulation: the error,
// the start values that changed or went non-finite during initialisation, the
// worst residual rows at the start, and one "next:" hint chosen by the kind
// of error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_flat/flat/types.hpp"
#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::failure_report {

using kivo_flat::flat::types::Flat;

// (consistent-initialisation vector, vector after the re-evaluation that
// followed it), one entry per unknown each.
using StartRows = std::pair<std::span<const double>, std::span<const double>>;

// The "next:" hint of an error, by its variant; no line feed.
std::string failure_hint(const SolveError& error);

// The "[init] " table: the header, then a row for each unknown whose two
// values differ or are not finite. Both vectors hold an entry per unknown.
std::vector<std::string> init_table(const Flat& flat, std::span<const double> consistent,
                                    std::span<const double> after);

// The "[resid] " lines: a header and the n worst rows at x, read steadily.
std::vector<std::string> residual_lines(const Flat& flat, std::span<const double> x, uint64_t n);

// Writes the report through the diagnostics sink: "[diag] {label} failed:
// {error}", the init table (unless KIVO_CAUSAL_DUMP is set) and the residual
// lines at the second start row, or the residual lines at the unknowns'
// start values when no start rows are given, then the hint. `flat` is the
// model whose rows were solved.
void print_failure(std::string_view label, const SolveError& error, std::optional<StartRows> start_rows,
                   const Flat& flat);

}  // namespace kivo_solve::solve::failure_report

namespace kivo_solve::solve::diagnose {
using failure_report::failure_hint;
using failure_report::init_table;
using failure_report::print_failure;
using failure_report::residual_lines;
using failure_report::StartRows;
}  // namespace kivo_solve::solve::diagnose
