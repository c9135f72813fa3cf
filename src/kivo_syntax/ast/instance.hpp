// Instances of model types inside a composite model or system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/optional_text.hpp"
#include "kivo_syntax/ast/sections.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// A network may hold hundreds of thousands of instances, nearly all without
// a count or a condition: each of those takes one pointer.
struct Instance {
  std::string name;
  std::string type;  // the instantiated model type, unresolved
  std::vector<std::pair<std::string, Expr>> sets;
  std::vector<Annotation> annotations;
  OptionalText count;
  OptionalText condition;
  Span span;
  uint32_t partition = 0;  // 0: no partition
  bool redeclare = false;
};

}  // namespace kivo_syntax::ast
