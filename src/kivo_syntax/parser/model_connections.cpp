// Readers of a model's wiring sections. Connection loops are read here but
// not expanded: flattening evaluates the bounds and instantiates them.
#include "kivo_syntax/parser/model_connections.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/systems.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;
using kivo_core::surface_expr::Expr;

// One bound of a loop range: `piece` is the untrimmed text on its side of
// the `..`, `side` is "lower" or "upper".
Result<Expr, ParseError> parse_bound(std::string_view range, std::string_view piece,
                                     std::string_view side) {
  // Only the parser gets the trimmed text; the message quotes `piece` with its blanks, so ` 1 ..
  // (2 ` reports the upper bound as `  (2 `.
  auto parsed = expr::parse(common::trim(piece));
  if (!parsed.ok()) {
    return err(ParseError(ParseError::Expr{
        fmt::format("<connections><for in={}>: {} bound {}: {}", common::quoted(range), side,
                    common::quoted(piece), expr::to_text(parsed.error()))}));
  }
  return std::move(parsed).value();
}

// The checks run in a fixed order: `in`, the `..`, the lower bound, the upper bound, `var`, then
// the children. A loop with several mistakes reports the first in that order, and the tests pin
// it.
Result<ast::ForConn, ParseError> read_loop(Node loop) {
  const kivo_core::Span span = common::span_of(loop);
  const std::optional<std::string_view> range = common::attr(loop, "in");
  if (!range) {
    return err(ParseError(ParseError::MissingAttr{
        "<connections><for>", "in",
        "connection loops must declare `in=\"lo..hi\"`; the old default `1..1` silently changed "
        "the bounds",
        span}));
  }
  // The first `..` splits the range, so `1..n..m` gives `1` and `n..m`, and the second piece fails
  // as an expression. `1.5` has a single dot and is refused here.
  const size_t dots = range->find("..");
  if (dots == std::string_view::npos) {
    return err(ParseError(ParseError::Unsupported{
        fmt::format("<connections><for in={}>: expected `lo..hi` (a range, not a single value)",
                    common::quoted(*range))}));
  }
  ast::ForConn out;
  KIVO_TRY_ASSIGN(out.lo, parse_bound(*range, range->substr(0, dots), "lower"));
  // Skipping the two dots cannot run past the end: for `1..` the offset equals the length and
  // `substr` yields an empty piece, which `parse_bound` then handles.
  KIVO_TRY_ASSIGN(out.hi, parse_bound(*range, range->substr(dots + 2), "upper"));

  const std::optional<std::string_view> var = common::attr(loop, "var");
  if (!var) {
    return err(ParseError(ParseError::MissingAttr{
        "<connections><for>", "var",
        "connection loops must name the iteration variable (`var=\"i\" in=\"1..n\"`)", span}));
  }
  // Only a missing `var` is refused; `var=""` is kept as an empty name.
  out.var = std::string(*var);

  std::string scratch;
  for (Node child : common::children(loop)) {
    if (child.norm_name() != "connection") {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "<connections><for> child `<{}>` at {} is not a connection; expected <connection>",
          child.local_name(), kivo_core::span::debug_text(common::span_of(child)))}));
    }
    // The connection is read straight into a new last slot, which is taken off again when an
    // endpoint is missing.
    if (!systems::parse_connect(child, out.connections.emplace_back())) {
      out.connections.pop_back();
      return err(ParseError(ParseError::MissingAttr{
          "<connections><for> connection", "from/to",
          "a looped connection must name both endpoints; an endpoint-less one would be "
          "silently dropped",
          common::span_of(child)}));
    }
  }
  out.span = span;
  return out;
}

}  // namespace

Result<void, ParseError> read_connections(Node section, ast::Model& model) {
  const std::vector<Node> kids = common::children(section);
  // The count covers loops and skipped children too, so it is an upper bound on the connections
  // this section adds.
  common::reserve_more(model.connections, kids.size());
  for (Node child : kids) {
    const std::string_view n = child.norm_name();
    if (n == "connection") {
      if (!systems::parse_connect(child, model.connections.emplace_back())) {
        // Without this the model would keep a partly read connection after the refusal;
        // connections read earlier in the section do stay.
        model.connections.pop_back();
        return err(ParseError(ParseError::MissingAttr{
            "<connections> connection", "from/to",
            "a connection must name both endpoints (`from=\"a.p\" to=\"b.q\"`); an endpoint-less "
            "connection would be silently dropped",
            common::span_of(child)}));
      }
    } else if (n == "for") {
      // The loop is read completely before it is appended, so a refused loop leaves `conn_loops`
      // as it was.
      KIVO_TRY_ASSIGN(auto loop, read_loop(child));
      model.conn_loops.push_back(std::move(loop));
    }
  }
  return {};
}

Result<void, ParseError> read_connect_rules(Node section, ast::Model& model) {
  for (Node child : common::children(section)) {
    // Compared as written: `Rule` or `RULE` is not a rule.
    if (child.local_name() != "rule") continue;
    // A rule that fails to read ends the section, with the rules before it already in the model.
    KIVO_TRY_ASSIGN(auto rule, systems::parse_connect_rule(child));
    model.connect_rules.push_back(std::move(rule));
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
