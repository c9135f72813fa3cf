// A project manifest and its system references. Every text is kept exactly
// as written; the references are followed by the command line, not here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kivo_core/span.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;

struct SystemRef {
  std::string name;  // never blank; unique within the project
  std::string src;   // the model document, relative to the manifest's folder; never blank
  std::optional<std::string> system;
  std::optional<std::string> libroot;
  Span span;
};

struct Project {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<SystemRef> systems;  // every systemRef of every systems child, in order
};

}  // namespace kivo_syntax::ast
