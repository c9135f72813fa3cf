// The opt-in graph router: an interface through which graph-mode work on a
// partitioned system could reach the partition graph without this layer
// depending on it, and the process-wide slot the command line registers its
// backend in. No task path reads the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_numeric/trajectory.hpp"
#include "kivo_task/tasks/sensitivity.hpp"

namespace kivo_task::tasks::opt_in {

// An owned value of erased type carried from `plan` to `route`.
class GraphPlanHandle {
 public:
  template <class T>
  static GraphPlanHandle make(T value) {
    GraphPlanHandle h;
    h.value_ = std::shared_ptr<void>(new T(std::move(value)), [](void* p) { delete static_cast<T*>(p); });
    h.type_ = &typeid(T);
    return h;
  }
  // The stored value when its type is T, else nothing.
  template <class T>
  const T* downcast_ref() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  bool empty() const { return value_ == nullptr; }

 private:
  std::shared_ptr<void> value_;
  const std::type_info* type_ = nullptr;
};

// The result of one graph-mode task, in plain values; one alternative per
// hook kind (simulate, optimize, estimate, sensitivity, validate, surrogate,
// control).
struct GraphOutcome {
  struct Simulate {
    kivo_numeric::trajectory::Trajectory traj;
  };
  struct Optimize {
    double best = 0.0;
  };
  struct Estimate {
    double value = 0.0;
  };
  struct Sensitivity {
    std::vector<sensitivity::SensitivityCase> cases;
  };
  struct Validate {
    std::vector<std::pair<std::string, double>> metrics;  // (name, value), in the runner's order
  };
  // What a surrogate of one node would be built from.
  struct SurrogateInfo {
    std::string node;
    std::string kind;
    std::vector<std::string> features;  // the node's variable names
    uint64_t count = 0;
    double value = 0.0;  // the node's function value (0 without one)
  };
  struct Surrogate {
    std::vector<SurrogateInfo> infos;  // by node name
  };
  struct Control {
    std::vector<std::pair<std::string, std::vector<double>>> traces;  // (node name, one value per step), by name
  };
  std::variant<Simulate, Optimize, Estimate, Sensitivity, Validate, Surrogate, Control> v;
};

// Why planning or routing failed.
struct GraphRouteError {
  struct Plan {
    std::string text;  // the partition error's display text
  };
  struct WrongHandle {};
  struct ZoneRange {
    size_t index = 0, count = 0;
  };
  struct HookRange {
    size_t index = 0, count = 0;
  };
  struct Simulate {
    double value = 0.0;  // what the runner reported instead of a result
  };
  struct Sensitivity {
    std::vector<std::string> names;
  };
  struct Control {};
  std::variant<Plan, WrongHandle, ZoneRange, HookRange, Simulate, Sensitivity, Control> v;

  // One line naming the failure.
  std::string text() const;
};

// Two operations, in this order: `plan` builds the partition plan of a
// system model; `route` runs one graph-mode task (hook) of one zone.
class GraphRouter {
 public:
  virtual ~GraphRouter() = default;
  virtual kivo_core::Result<GraphPlanHandle, GraphRouteError> plan(const kivo_hir::Hir& hir,
                                                                    kivo_core::ModelId system) const = 0;
  virtual kivo_core::Result<GraphOutcome, GraphRouteError> route(const GraphPlanHandle& plan, size_t zone,
                                                                  size_t hook) const = 0;
};

namespace router_slot {
// A reader-writer lock over the registered router; empty until start-up
// registers one.
struct Slot {
  std::shared_mutex lock;
  const GraphRouter* router = nullptr;
};
// Created on first use.
Slot& SLOT();
}  // namespace router_slot

// Stores the router (of static lifetime), replacing any earlier one.
void set_graph_router(const GraphRouter& router);
// The registered router, if any.
const GraphRouter* graph_router();

}  // namespace kivo_task::tasks::opt_in
