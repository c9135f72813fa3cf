// Unit definitions of a document: one record per `unit` row, as written;
// the unit registry is built from them later, in library resolution.
#pragma once

#include <optional>
#include <string>

namespace kivo_syntax::ast {

// One declared unit: value in base = scale * value in the unit + offset.
struct UnitDef {
  std::string name;                 // raw `name`; empty when absent
  std::optional<std::string> base;  // trimmed; absent when missing or blank
  double scale = 1.0;
  double offset = 0.0;
  std::string text;  // the element's own text, trimmed
};

}  // namespace kivo_syntax::ast
