// Cutting a partitioned system model into zones: the checks that the model
// can be cut along its partitions, one self-contained zone model per
// partition (its instances, equations, connections, assignments and the
// system-level declarations it references) and the crosslinks between zones.
// Works on the resolved model only; nothing is flattened here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/records.hpp"
#include "kivo_solve/solve/ddm/error.hpp"

namespace kivo_solve::solve::ddm {

// One zone: the zone model and the partition it was cut from.
struct ZoneBuild {
  kivo_hir::Model model;
  uint32_t partition = 0;
};

// One crosslink, in document order. Paths are the instance name and the
// member segments joined with "."; zones are indices into the zone order.
struct LinkBuild {
  std::string source;
  std::string destination;
  std::string cut_name;  // empty until the solve names the cut parameter
  size_t source_zone = 0;
  size_t destination_zone = 0;
};

// The zones in ascending partition id, the links, the sorted partition ids
// (zone index -> id) and the way back (id -> zone index).
struct ZonePlan {
  std::vector<ZoneBuild> zones;
  std::vector<LinkBuild> links;
  std::vector<uint32_t> partition_ids;
  std::unordered_map<uint32_t, size_t> zone_of;
};

// Adds the first segment of every reference in `e` (operands, arguments,
// indices, field bases, array elements, conditionals and comprehensions
// included) to `names`. Function names are not references.
void collect_expr_refs(const kivo_core::Expr& e, std::set<std::string>& names);

// Text forms for messages: every operand parenthesised, so no precedence
// rules apply; arrays, conditionals and comprehensions as placeholders.
std::string render_expr(const kivo_core::Expr& e);
std::string render_eq(const kivo_hir::Equation& eq);

// `prefix` followed by "." and each segment.
std::string join_path(std::string_view prefix, std::span<const std::string> segments);

// The zone plan of `model`, or the first check that fails.
kivo_core::Result<ZonePlan, DdmError> build_zones(const kivo_hir::Model& model);

}  // namespace kivo_solve::solve::ddm
