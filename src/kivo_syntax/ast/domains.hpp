// Spatial domains, ordered sets and record types of a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {

using kivo_core::Span;

// One spatial interval with its discretisation. Absent bounds stay absent;
// the reader has already checked that (lower or 0) < (upper or 1).
struct Domain {
  std::string name;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::string> method;  // trimmed, never blank
  uint64_t intervals = 1;             // at least 1
  Span span;
};

struct OrderedSet {
  std::string name;
  std::vector<std::string> members;  // trimmed texts, in document order
  bool is_static = true;
  Span span;
};

// A record type: its fields are declarations like model variables.
struct RecordDef {
  std::string name;
  std::vector<VarDecl> fields;
  Span span;
};

}  // namespace kivo_syntax::ast
