// Reader of `units` sections: `unit` rows, directly or inside groups nested
// to any depth, walked with an explicit stack.
#include "kivo_syntax/parser/units.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::units {

namespace {

using kivo_core::err;

ParseError expr_error(std::string message) {
  return ParseError(ParseError::Expr{std::move(message)});
}

Result<void, ParseError> read_unit(Node element, std::vector<ast::UnitDef>& out) {
  const std::string_view name = common::attr_or(element, "name", "");
  const std::string_view scale_text = common::attr_or(element, "scale", "1");
  const std::string_view offset_text = common::attr_or(element, "offset", "0");

  auto scale = parse_float(scale_text);
  if (!scale.ok()) {
    return err(expr_error(fmt::format("invalid <unit name=\"{}\"> scale literal `{}`: {}", name,
                                      scale_text, scale.error())));
  }
  auto offset = parse_float(offset_text);
  if (!offset.ok()) {
    return err(expr_error(fmt::format("invalid <unit name=\"{}\"> offset literal `{}`: {}", name,
                                      offset_text, offset.error())));
  }

  ast::UnitDef unit;
  unit.name = std::string(name);
  if (const auto base = common::attr(element, "base")) {
    const std::string_view b = common::trim(*base);
    if (!b.empty()) unit.base = std::string(b);
  }
  unit.scale = *scale;
  unit.offset = *offset;
  unit.text = common::text(element);
  out.push_back(std::move(unit));
  return kivo_core::Ok{};
}

}  // namespace

Result<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return err(std::string("cannot parse float from empty string"));
  const std::optional<double> v = common::float_literal(text);
  if (!v) return err(std::string("invalid float literal"));
  return *v;
}

Result<void, ParseError> collect_units(Node section, std::vector<ast::UnitDef>& out) {
  // Each frame is the next child to visit at one level of grouping; a group
  // pushes a frame for its first child and the walk resumes after it.
  std::vector<std::optional<Node>> stack;
  stack.push_back(section.first_child());
  std::string scratch;
  while (!stack.empty()) {
    std::optional<Node>& cursor = stack.back();
    if (!cursor) {
      stack.pop_back();
      continue;
    }
    const Node child = *cursor;
    cursor = child.next_sibling();
    if (!child.is_element()) continue;
    const std::string_view n = child.norm_name();
    if (n == "unit") {
      KIVO_TRY(read_unit(child, out));
    } else if (n == "group" || n == "unitsbase" || n == "unitsderived") {
      // `cursor` may dangle once the stack grows; it is not used again.
      stack.push_back(child.first_child());
    }
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::parser::units
