// The partition plan of a system model: one zone per bound partition with
// the graph of its zone model and one default graph-mode task, one cut per
// partition link; and the zone graph builder behind it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/segments.hpp"
#include "kivo_graph/model.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_graph::from_hir {

// One graph-mode task attached to a zone; the alternatives' order is the
// task number (0 simulate … 6 control).
struct HookKind {
  struct Simulate {
    double dt = 0.0;
    uint64_t max_iter = 0;
    double t_start = 0.0;
    double t_end = 0.0;
  };
  struct Optimize {
    uint64_t max_iter = 0;
  };
  struct Estimate {};
  struct Sensitivity {
    double step = 0.0;
    std::vector<std::string> params;
  };
  struct Validate {};
  struct Surrogate {
    uint64_t count = 0;
    std::string kind;
  };
  struct Control {
    uint64_t steps = 0;
    double value = 0.0;
  };
  std::variant<Simulate, Optimize, Estimate, Sensitivity, Validate, Surrogate, Control> v;
};

struct ZonePlan {
  std::string name;  // the zone model's name
  model::GraphModel graph;
  std::vector<HookKind> hooks;
  uint32_t partition_id = 0;
};

struct CutEdge {
  std::string name;  // "cut_p{from}_{from path}_to_p{to}_{to path}"
  uint32_t from_partition = 0;
  std::string from_path;
  uint32_t to_partition = 0;
  std::string to_path;
  std::optional<std::pair<uint32_t, double>> interface;  // (identifier, value), copied unread
};

struct LayerPlan {
  std::string name;
  double a = 0.0, b = 0.0, c = 0.0;
};

struct GraphPlan {
  std::vector<ZonePlan> zones;
  std::vector<CutEdge> cuts;
  std::vector<LayerPlan> layers;
  std::vector<LayerPlan> layers_extra;
  std::map<std::string, std::string> meta;  // "source_model", "n_zones", "n_cuts"
};

struct GraphFromHirError {
  struct NoPartitions {
    std::string model;
  };
  struct NoZoneModel {
    std::string partition;
    uint32_t id = 0;
  };
  struct ZoneModelNotInHir {
    std::string partition;
    uint32_t zone_model = 0;
  };
  struct UndeclaredPartition {
    uint32_t id = 0;
  };
  std::variant<NoPartitions, NoZoneModel, ZoneModelNotInHir, UndeclaredPartition> v;

  std::string text() const;
};

// The first segment, then "." and each further segment.
std::string format_endpoint_path(const std::string& first, const kivo_core::Segments& further);

// One node per instance (kind "instance", "instance_of" "Model#{id}") and
// one edge "conn_{k}" per connection whose value is the from endpoint's
// value minus the to endpoint's (not-a-number while either is missing).
model::GraphModel graph_model_from_zone_hir(const kivo_hir::Model& zone);

// `system` must index `hir.models`.
kivo_core::Result<GraphPlan, GraphFromHirError> graph_partition_from_hir(const kivo_hir::Hir& hir,
                                                                         kivo_core::ModelId system);

}  // namespace kivo_graph::from_hir
