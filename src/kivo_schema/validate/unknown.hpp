// Checks of the element tree against the language's vocabulary: the root and
// its namespace, unknown elements and attributes, and `<set>` values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_schema/validate/report.hpp"

namespace kivo_core::surface_expr {
class Expr;
}
namespace kivo_syntax::xml {
class Node;
class Tree;
}

namespace kivo_schema::validate::unknown {

using Findings = std::vector<ValidationFinding>;
using kivo_syntax::xml::Node;

bool is_known_sub_tag(std::string_view name);
bool is_known_attr(std::string_view name);

// Root name and namespace (F3); `text` is the document the tree was read from.
void run_f3_root_structure(std::string_view file, const Node& root, Findings& findings,
                           ValidationSummary& summary);

// Unknown elements (F7), recognised but unmodelled ones (F6) and unknown
// attributes (F7) of `root` and everything below it.
void walk_unknown_visit(const Node& root, std::string_view text, std::string_view file,
                        Findings& findings, ValidationSummary& summary);

// `<set>` values under instances and system scopes (F18).
void run_f18_set_values_visit(const Node& root, std::string_view text, std::string_view file,
                              Findings& findings, ValidationSummary& summary);

// A number or boolean, or negations and arithmetic of them.
bool is_numeric_constant(const kivo_core::surface_expr::Expr& e);

// The F7 findings of the document, or the XML reader's error text.
kivo_core::Result<Findings, std::string> check_canonical_names(std::string_view text, std::string_view file);
// The same over the tree the XML reader built from `text`.
Findings check_canonical_names(const kivo_syntax::xml::Tree& tree, std::string_view text, std::string_view file);

}  // namespace kivo_schema::validate::unknown
