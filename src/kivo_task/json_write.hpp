// The JSON text writer of task outcomes and of the `tasks` envelope: members
// in ascending byte order of their names, floats in their shortest digits
// (1.0, 0.00001, 1e-6, 1e16), non-finite floats as null.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kivo_task::json_write {

// A float as a JSON value: a number when finite, else null.
nlohmann::json number(double v);

// One line, no line feed.
std::string dump(const nlohmann::json& value);
// Two spaces of indentation per level, one member or element per line.
std::string dump_pretty(const nlohmann::json& value);

// The number text of a finite float.
std::string float_text(double v);

}  // namespace kivo_task::json_write
