// The decision task: picks one of the named candidates written in the task,
// by one objective value or over the Pareto front of two, optionally through
// a bounded Pareto archive with crowding-distance pruning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_task/tasks/bound_task.hpp"
#include "kivo_task/tasks/errors.hpp"

namespace kivo_task::tasks::decision {

struct Candidate {
  std::string name;
  double primary = 0.0;
  std::optional<double> secondary;  // present in the two-objective shape
};

struct DecisionOutcome {
  std::string chosen;
  double chosen_value = 0.0;
  std::optional<double> secondary_value;
  std::vector<Candidate> candidates;
  std::vector<std::string> pareto_front;
  std::string direction;  // "min" or "max"
  bool multi_objective = false;
};

kivo_core::Result<DecisionOutcome, TaskError> run_decision(const BoundTask& bound);

// The parsed `<objective>` text: the direction and the optional archive bound.
struct ObjectiveSpec {
  bool maximize = false;
  std::optional<uint64_t> bound;
};
// The reason text on failure.
kivo_core::Result<ObjectiveSpec, std::string> parse_objective_text(std::string_view text);

// Over the common length: a[j] <= b[j] everywhere and < somewhere.
bool dominates_vec(std::span<const double> a, std::span<const double> b);

struct ParetoPoint {
  std::vector<double> values;
  size_t index = 0;
};

struct ArchiveInsert {
  bool accepted = false;
  std::optional<size_t> dominated_by;
  std::vector<size_t> removed;
  std::optional<size_t> evicted;
};

// A bounded set of mutually non-dominated points (every objective minimised).
class ParetoArchive {
 public:
  static kivo_core::Result<ParetoArchive, TaskError> create(size_t bound);

  kivo_core::Result<ArchiveInsert, TaskError> insert(size_t index, std::vector<double> values);

  const std::vector<ParetoPoint>& points() const { return points_; }
  std::optional<size_t> objectives() const { return objectives_; }
  size_t bound() const { return bound_; }

 private:
  explicit ParetoArchive(size_t bound) : bound_(bound) {}
  std::optional<size_t> objectives_;
  std::vector<ParetoPoint> points_;
  size_t bound_ = 1;
};

// One distance per point, in input order; boundary points are +inf.
std::vector<double> crowding_distances(const std::vector<std::span<const double>>& points);

// Positions of the non-dominated two-objective candidates, ascending.
std::vector<size_t> compute_pareto_front_from(const std::vector<Candidate>& candidates);
std::vector<std::string> compute_pareto_front(const std::vector<Candidate>& candidates);
// Position of the chosen front member: smallest primary, then secondary.
kivo_core::Result<size_t, TaskError> pick_pareto(const std::vector<Candidate>& candidates);

}  // namespace kivo_task::tasks::decision
