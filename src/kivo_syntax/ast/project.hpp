// A project manifest and its system references.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo_syntax::ast {

struct SystemRef {
  std::string name;
  std::string src;
  std::string system;
  std::string libroot;
};

struct Project {
  std::string name;
  std::vector<SystemRef> systems;
  std::optional<std::string> version;
  std::optional<std::string> description;
};

}  // namespace kivo_syntax::ast
