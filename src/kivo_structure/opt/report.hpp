// The "[opt]" text of an optimisation report, and the reconstruction of the
// eliminated unknowns' values from a solution of the simplified model.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/opt/opt_report.hpp"

namespace kivo_structure::opt::report {

using kivo_core::SymId;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;

// The "[opt]" lines, each ended by a line feed; `flat` names the symbols.
std::string explain(const OptReport& report, const Flat& flat);
// Writes the explain text to the diagnostics sink, one line per line.
void emit(const OptReport& report, const Flat& flat);

// Where the solution was taken: a steady point (no time: time 0 and zero
// derivatives) or a stored point of a transient at `time`, with the
// derivative values of the simplified model's unknowns when the caller has
// them (one per entry of its `vars`).
struct Point {
  std::optional<double> time;
  std::optional<std::span<const double>> derivatives;
};

// An eliminated unknown whose definition could not be evaluated; it carries
// its start value in the result.
struct Unresolved {
  SymId sym;
  std::string reason;
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

struct Reconstruction {
  std::vector<double> values;  // one per wanted unknown, in the order given
  std::vector<Unresolved> unresolved;  // in the order of the wanted unknowns
};

// Values of the wanted unknowns (the model's `vars` before optimisation) from
// one solution value per entry of the simplified model's `vars`. Fails only
// when the solution is shorter than the simplified model's unknowns.
kivo_core::Result<Reconstruction, std::string> reconstruct(std::span<const VarInfo> wanted, const Flat& simplified,
                                                           const OptReport& report,
                                                           std::span<const double> solution,
                                                           const Point& point = {});

}  // namespace kivo_structure::opt::report
