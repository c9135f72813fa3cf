// Structural checks of the element tree as written: the five top-level
// sections, references by name, library identifiers and wrapper elements.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_schema/validate/report.hpp"

namespace kivo_syntax::ast {
struct Document;
}
namespace kivo_syntax::xml {
class Node;
}

namespace kivo_schema::structure {

using kivo_syntax::xml::Node;
using validate::ValidationFinding;
using validate::ValidationSummary;
using Findings = std::vector<ValidationFinding>;

// Where a check finds its element positions: the document text and its label.
struct Source {
  std::string_view text;
  std::string_view file;
};

// Level of a top-level section name (ASCII case ignored): units 0 to systems 4.
std::optional<uint8_t> level_rank(std::string_view name);

// Order and uniqueness of the five sections (F8); true when nothing was found.
bool check_five_level(const Node& root, Source src, Findings& findings, ValidationSummary& summary);

// The declared names of the document: models, port types, variable types,
// record types, each in document order.
struct Declared {
  std::vector<std::string> models;
  std::vector<std::string> port_types;
  std::vector<std::string> types;
  std::vector<std::string> records;
};
Declared collect_declared(const kivo_syntax::ast::Document& doc);

// References of `port`, `instance` and typed elements (F10) and `bind` (F-BIND).
void check_references(const Node& root, Source src, const Declared& declared, Findings& findings,
                      ValidationSummary& summary);
void report_bind(const Node& bind, Source src, Findings& findings, ValidationSummary& summary);

// `<use library>` values that are not group:name:version triples (F11).
void check_use_registry(const Node& root, Source src, Findings& findings, ValidationSummary& summary);
// The `library` values of all `use` elements, as written.
std::vector<std::string> collect_use_libraries(const Node& root);

// Instances outside their wrappers (F-INSTANCE-DIRECT) and members of a model
// type outside theirs (F-CONTAINER-DIRECT).
void check_instance_direct(const Node& root, Source src, Findings& findings, ValidationSummary& summary);
void check_container_direct(const Node& root, Source src, Findings& findings, ValidationSummary& summary);

}  // namespace kivo_schema::structure
