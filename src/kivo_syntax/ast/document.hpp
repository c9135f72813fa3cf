// Document: the syntax tree of one model document or project manifest.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/ast/ports.hpp"
#include "kivo_syntax/ast/sections.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {

struct Document {
  std::string name;
  std::vector<UnitDef> units;
  std::vector<TypeDef> types;
  std::vector<PortTypeDef> port_types;
  std::vector<FunctionDef> functions;
  std::vector<OrderedSet> ordered_sets;
  std::vector<std::string> uses;  // library identifiers in document order
  std::vector<Domain> domains;
  std::vector<RecordDef> records;
  std::vector<std::pair<std::string, double>> named_numbers;  // never filled by the reader
  std::vector<ForeignObject> foreign_objects;
  std::vector<Annotation> annotations;
  std::vector<DocRef> doc_refs;
  std::vector<std::string> notes;  // the reader's informational notes
  std::vector<Model> models;
  std::optional<Project> project;
};

}  // namespace kivo_syntax::ast
