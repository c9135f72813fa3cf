// Small builders of syntax-tree records for tests and generated models:
// the named fields set, every other field at its default.
#pragma once

#include <string>

#include "kivo_syntax/ast/connections.hpp"
#include "kivo_syntax/ast/domains.hpp"
#include "kivo_syntax/ast/instance.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast::make {

inline Instance instance(std::string name, std::string type) {
  Instance out;
  out.name = std::move(name);
  out.type = std::move(type);
  return out;
}

inline VarDecl var(std::string name, std::string ty = {}) {
  VarDecl out;
  out.name = std::move(name);
  if (!ty.empty()) out.ty = std::move(ty);
  return out;
}

inline RecordDef record(std::string name) {
  RecordDef out;
  out.name = std::move(name);
  return out;
}

inline ConnectRule connect_rule(std::string from, std::string to) {
  ConnectRule out;
  out.from = std::move(from);
  out.to = std::move(to);
  return out;
}

}  // namespace kivo_syntax::ast::make
