// Readers of spatial domains (`domains` sections), ordered sets (each
// `orderedSet` section) and record types (`recordTypes` sections).
#pragma once

#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/domains.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::domains {

using kivo_core::Result;
using xml::Node;

// One `domain` element: finite bounds, the discretisation children (later
// ones override earlier ones), at least one interval, lower < upper with
// absent bounds taken as 0 and 1.
Result<ast::Domain, ParseError> parse_domain(Node element);
// Appends each `domain` child of a `domains` section; other children are
// skipped. Domains read before a failure stay in `out`.
Result<void, ParseError> collect_domains(Node section, std::vector<ast::Domain>& out);

// The `orderedSet` section itself: its `element` children are the members.
ast::OrderedSet parse_ordered_set(Node section);

// One `recordType` element: each `field` child is a declaration.
Result<ast::RecordDef, ParseError> parse_record_type(Node element);
// Appends each `recordType` child of a `recordTypes` section; other
// children are skipped. Records read before a failure stay in `out`.
Result<void, ParseError> collect_record_types(Node section, std::vector<ast::RecordDef>& out);

}  // namespace kivo_syntax::parser::domains
