// Instances of model types inside a composite model or system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/sections.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;
using kivo_core::surface_expr::Expr;

struct Instance {
  std::string name;
  std::string type;  // the instantiated model type, unresolved
  std::vector<std::pair<std::string, Expr>> sets;
  std::vector<Annotation> annotations;
  std::optional<std::string> count;
  std::optional<std::string> condition;
  Span span;
  uint32_t partition = 0;  // 0: no partition
  bool redeclare = false;
};

}  // namespace kivo_syntax::ast
