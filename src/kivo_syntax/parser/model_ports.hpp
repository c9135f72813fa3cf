// Readers of a model's boundary sections: `ports` (PortDecl records),
// `links` (cross-links between partitions) and `partitions`.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/model.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::model {

using kivo_core::Result;
using xml::Node;

// Every `port` child becomes a PortDecl appended to `model.ports`; children
// of other names are skipped.
Result<void, ParseError> read_ports(Node section, ast::Model& model);

// Every element child must be a `crosslink`; each is appended both as its
// raw (from, to) pair to `model.crosslinks` and as a Connection to
// `model.connections`.
Result<void, ParseError> read_links(Node section, ast::Model& model);

// Every `partition` child becomes a PartitionDecl appended to
// `model.partitions`; children of other names are skipped. Partitions are
// not compared with each other here.
Result<void, ParseError> read_partitions(Node section, ast::Model& model);

}  // namespace kivo_syntax::parser::model
