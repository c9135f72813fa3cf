// Connection-class rules: `<connectRules>` blocks, their legacy spellings,
// and the class pairs that a system's connections join.
#pragma once

#include <set>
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

namespace kivo_schema::connect_rules {

using kivo_syntax::xml::Node;
using validate::ValidationFinding;
using validate::ValidationSummary;
using Findings = std::vector<ValidationFinding>;

// The trimmed, non-empty `connectClass` values of every `port` element.
std::set<std::string> collect_port_connect_classes(const Node& root);

// Checks every rule block below `root`; adds the rule count to
// `connect_rules_total`.
void check_connect_rules(const Node& root, std::string_view text, std::string_view file, Findings& findings,
                         ValidationSummary& summary, const std::set<std::string>& declared);

// Reports `<connect-rules>` and `<connectRule>` spellings; returns how many.
size_t check_legacy_connect_rules_aliases(const Node& root, std::string_view text, std::string_view file,
                                          Findings& findings, ValidationSummary& summary);

// The class pairs of every system's connections against its rule table.
void check_connect_rule_pairs(const kivo_syntax::ast::Document& doc, std::string_view text, std::string_view file,
                              Findings& findings, ValidationSummary& summary);

// The listing of allowed pairs in the advice: "a↔b, c↔c, w↔(any but w)".
std::string listing(const std::set<std::pair<std::string, std::string>>& allowed,
                    const std::set<std::string>& wildcards);

}  // namespace kivo_schema::connect_rules
