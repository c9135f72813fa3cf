// Names of declaration roles and the empty block of a declaration's rarely set parts.
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {

constinit const VarDecl::Extras VarDecl::kNoExtras{};

const char* role_name(Role r) {
  switch (r) {
    case Role::Algebraic: return "Algebraic";
    case Role::State: return "State";
    case Role::Parameter: return "Parameter";
    case Role::Discrete: return "Discrete";
    case Role::Flow: return "Flow";
    case Role::Potential: return "Potential";
    case Role::Stream: return "Stream";
    case Role::Input: return "Input";
    case Role::Output: return "Output";
  }
  return "Algebraic";
}

}  // namespace kivo_syntax::ast
