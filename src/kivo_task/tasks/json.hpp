// The JSON form of task outcomes and trajectories, and the unit table and
// unit coverage of a bound flat model.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kivo_task/tasks/outcome.hpp"

namespace kivo_task::tasks::json {

// `columns` becomes the simulate form's "columns" (an empty array when absent).
nlohmann::json outcome_to_json(const Outcome& outcome, const std::optional<std::vector<std::string>>& columns);
nlohmann::json trajectory_to_json(const kivo_numeric::trajectory::Trajectory& traj);

// Dotted variable path -> dimension text, ascending by path.
using UnitTable = std::map<std::string, std::string>;
UnitTable unit_table(const Flat& flat);
// {"complete", "known", "total"} over the unknowns, the parameters and the table.
nlohmann::json unit_coverage(const Flat& flat, const UnitTable& table);

}  // namespace kivo_task::tasks::json
