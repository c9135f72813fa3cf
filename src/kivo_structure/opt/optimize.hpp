// The optimisation driver: up to four cumulative passes on a copy of the
// model, each candidate checked and adopted only when the check finds nothing.
#pragma once

#include <utility>

#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/opt/opt_level.hpp"
#include "kivo_structure/opt/opt_report.hpp"

namespace kivo_structure::opt {

struct Optimized {
  kivo_flat::flat::Flat flat;
  OptReport report;
};

// Never fails: every refusal and rejection becomes a line of the report.
Optimized optimize(const kivo_flat::flat::Flat& flat, OptLevel level);

// The report of a level that changes nothing (level none): the counts of
// the model as it is. `optimize` at that level returns this report with a
// copy of the model; callers that can run on the model itself use this and
// skip the copy.
OptReport unchanged_report(const kivo_flat::flat::Flat& flat, OptLevel level);

}  // namespace kivo_structure::opt
