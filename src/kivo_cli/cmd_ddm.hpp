// `solve --ddm`: the picked system solved by domain decomposition, over the
// zones its model declares or over parts found automatically, printed in the
// forms of `solve` with the decomposition figures added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_graph/model.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_solve/solve/ddm/partition.hpp"

namespace kivo::cmd_solve {

using kivo_core::Error;
using kivo_core::Result;

struct DdmFlags {
  std::optional<size_t> parts;  // `--ddm=N`; none for plain `--ddm`
  bool full = false;
  bool summary = false;
  bool json = false;
};

// Solves `system` (picked from `hir`) by its declared zones, or with a part
// count by automatic partitioning. `flat` only supplies the units of the
// printed values.
Result<void, Error> cmd_solve_ddm(const kivo_flat::flat::Flat& flat, const kivo_hir::Hir& hir,
                                  const kivo_hir::Model& system, const DdmFlags& flags, const std::string& doc_hash);

// What a decomposed solve reports, as the outputs read it.
struct DdmReport {
  std::vector<std::pair<std::string, double>> values;  // variable name and value, in the engine's order
  size_t zones = 0;
  size_t cuts = 0;
  size_t iterations = 0;
  double residual = 0.0;
  std::optional<size_t> parts;  // the automatic form's part count
  double seconds = 0.0;
  size_t threads = 1;
};

// The "system:" line with the decomposition figures and, unless `summary`,
// one line per value.
std::string ddm_text(const DdmReport& r, std::string_view system, bool full, bool summary);
// The "kivo.solve/v1" document of a decomposed solve as one line (no line
// feed); units come from the symbols of `flat`.
std::string ddm_json(const kivo_flat::flat::Flat& flat, const DdmReport& r, std::string_view system,
                     const std::string& doc_hash);

}  // namespace kivo::cmd_solve

namespace kivo::ddm_auto {

using kivo_core::Error;
using kivo_core::Result;

// Coordination settings of both forms.
inline constexpr double kTolerance = 1e-9;
inline constexpr uint32_t kMaxIterations = 50;

// The checks before any graph is built: the system's model by name, at least
// two parts, no declared zones, and at least as many instances as parts.
Result<const kivo_hir::Model*, Error> check_request(const kivo_hir::Hir& hir, std::string_view system, size_t parts);

// The graph of the instances of `model`, one node per instance (a repeated
// name is refused) and one edge "__conn{k}" per connection k between two
// different instances.
Result<kivo_graph::model::GraphModel, Error> instance_graph(const kivo_hir::Model& model);

// The instances of `model` split into `parts` regions over the graph of its
// instances (one edge "__conn{k}" per connection between two instances):
// (instance name, part from 1), sorted by name, then by part.
Result<std::vector<kivo_solve::solve::ddm::PartAssignment>, Error> assignment(const kivo_hir::Model& model,
                                                                             size_t parts);

// The checks, the assignment and the decomposed solve of `system` in `parts`
// parts.
Result<kivo_solve::solve::ddm::DdmSolution, Error> solve_auto(const kivo_hir::Hir& hir, std::string_view system,
                                                              size_t parts,
                                                              const kivo_solve::solve::ddm::DdmOptions& options);

}  // namespace kivo::ddm_auto
