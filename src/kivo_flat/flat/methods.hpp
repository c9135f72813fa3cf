// Method expansion: the methods of a model flattened into the fixes and
// frees they ask for and, per method, the assignments it makes, following
// "run" commands.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_syntax/ast/settings.hpp"

namespace kivo_flat::flat::methods {

using kivo_core::surface_expr::Expr;

// A path split at its first ".": "pump.speed" is (pump, speed).
struct FixRow {
  std::string head, tail;
  Expr value;
};
struct FreeRow {
  std::string head, tail;
};

struct Expansion {
  std::vector<FixRow> fixes;
  std::vector<FreeRow> frees;
  // Method name -> (target path, value) of every set command it reaches.
  types::OrderedMap<std::string, types::MethodBody> assignments;
};

// For each method in declaration order, its commands in order with every
// "run" expanded in place (each method at most once per starting method, so
// cycles end). Fix and free paths without "." and runs of methods that do
// not exist contribute nothing. Never fails.
Expansion expand_methods(std::span<const kivo_syntax::ast::Method> methods);

}  // namespace kivo_flat::flat::methods
