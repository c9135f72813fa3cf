// Records of the document sections whose readers are still to come: unit
// definitions, functions, ordered sets, domains, record types, foreign
// objects, annotations, project manifests, and the model sections for
// settings, events, state machines, observe groups, methods and selectors.
// Each keeps the fields that the reader already relies on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kivo_core/span.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;

struct UnitDef {};
struct FunctionDef {
  std::string name;
  // The directory of the document the function was read from.
  std::optional<std::string> source_dir;
};
struct OrderedSet {};
struct Domain {};
struct RecordDef {};
struct ForeignObject {};
struct Annotation {};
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
struct SetAssign {};
struct InitialAssign {};
struct Event {};
struct StateMachine {};
struct Observe {};
struct Method {};
struct Selector {};
struct PresetAssign {};

}  // namespace kivo_syntax::ast
