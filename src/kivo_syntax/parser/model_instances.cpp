// Reader of one model instance: legacy spellings are refused first, then the
// type and name, the `set` children, and the partition, count, condition
// and redeclare attributes, in that order.
#include "kivo_syntax/parser/model_instances.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_syntax/parser/annotation.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

ParseError legacy(std::string found, std::string canonical, kivo_core::Span span) {
  return ParseError(ParseError::Legacy{std::move(found), std::move(canonical), span});
}

// An unsigned 32-bit decimal: an optional '+', then one or more digits and
// nothing else.
std::optional<uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(ch - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<std::string> optional_text(Node element, std::string_view name) {
  if (const auto v = common::attr(element, name)) return std::string(*v);
  return std::nullopt;
}

}  // namespace

Result<void, ParseError> push_instance(Node element, ast::Model& model) {
  const kivo_core::Span span = common::span_of(element);
  if (common::attr(element, "model-type")) {
    return err(legacy("instance model-type=…", "instance type=…", span));
  }
  if (common::attr(element, "component")) {
    return err(legacy("instance component=…", "instance type=…", span));
  }

  ast::Instance inst;
  KIVO_TRY_ASSIGN(const std::string_view type, common::required_attr(element, "type"));
  KIVO_TRY_ASSIGN(const std::string_view name, common::required_attr(element, "name"));
  inst.type = std::string(type);
  inst.name = std::string(name);

  std::string scratch;
  for (Node child : common::children(element)) {
    const std::string_view n = child.norm_name();
    if (n == "set") {
      KIVO_TRY_ASSIGN(auto pair, common::path_value(child));
      inst.sets.push_back(std::move(pair));
    } else if (n == "annotation") {
      // Without a source directory: instance icons meet the disk checks
      // only when the whole document is validated.
      KIVO_TRY_ASSIGN(auto a, annotation::parse_annotation(child, std::nullopt));
      inst.annotations.push_back(std::move(a));
    } else if (n == "parameter") {
      return err(legacy(std::string(child.local_name()), "set", common::span_of(child)));
    } else {
      return err(ParseError(
          ParseError::Unsupported{fmt::format("<instance> does not support child <{}>", n)}));
    }
  }

  if (common::attr(element, "subsystem")) {
    return err(legacy("instance subsystem=…", "instance partition=…", span));
  }
  if (common::attr(element, "if")) {
    return err(legacy("instance if=…", "instance condition=…", span));
  }

  const std::string_view partition = common::attr_or(element, "partition", "0");
  const std::optional<uint32_t> id = parse_u32(partition);
  if (!id) {
    return err(ParseError(ParseError::Expr{fmt::format(
        "<instance partition={}>: expected a non-negative integer", common::quoted(partition))}));
  }
  inst.partition = *id;
  inst.count = optional_text(element, "count");
  inst.condition = optional_text(element, "condition");
  inst.redeclare = common::parse_redeclare(common::attr(element, "redeclare"));
  inst.span = span;
  model.instances.push_back(std::move(inst));
  return {};
}

}  // namespace kivo_syntax::parser::model
