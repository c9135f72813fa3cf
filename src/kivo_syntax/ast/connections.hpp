// Connections, connection loops and connect rules of the syntax tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kivo_core/init_schedule.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/boxed.hpp"

namespace kivo_syntax::ast {

using kivo_core::Endpoint;
using kivo_core::Span;
using kivo_core::surface_expr::Expr;

// One connection or cross-link. A network may hold hundreds of thousands;
// the interface and tag, which only cross-links are given, take a pointer
// each.
struct Connection {
  Endpoint from;
  Endpoint to;
  std::string kind;    // "connection" or "crosslink"
  TextList interface;  // words of the `interface` attribute
  BoxedText tag;       // "link" for a cross-link, else empty
  Span span;
  uint32_t from_partition = 0;  // stamped by resolution for cross-links
  uint32_t to_partition = 0;
};

// A connection loop; the connections still hold the loop variable.
struct ForConn {
  std::string var;
  Expr lo;
  Expr hi;
  std::vector<Connection> connections;
  Span span;
};

struct ConnectRule {
  std::string from;
  std::string to;
  std::string kind;
  std::string note;
  Span span;
};

}  // namespace kivo_syntax::ast
