// Reader of one model instance: legacy spellings are refused first, then the
// type and name, the `set` children, and the partition, count, condition
// and redeclare attributes, in that order.
#include "kivo_syntax/parser/model_instances.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

std::optional<std::string> optional_text(std::optional<std::string_view> v) {
  if (v) return std::string(*v);
  return std::nullopt;
}

// The attributes an instance reader looks at, in comparison form, and their
// positions.
constexpr std::array<std::string_view, 10> kInstanceAttrs = {
    "modeltype", "component", "type", "name", "subsystem", "if", "partition", "count", "condition", "redeclare"};
enum InstanceAttr : size_t {
  kModelType, kComponent, kType, kName, kSubsystem, kIf, kPartition, kCount, kCondition, kRedeclare
};

}  // namespace

Result<void, ParseError> push_instance(Node element, ast::Model& model) {
  const kivo_core::Span span = common::span_of(element);
  std::array<std::optional<std::string_view>, kInstanceAttrs.size()> at;
  thread_local common::AttrPlaces places;
  common::attrs_into(element, kInstanceAttrs, at, places);
  if (at[kModelType]) {
    return err(legacy("instance model-type=…", "instance type=…", span));
  }
  if (at[kComponent]) {
    return err(legacy("instance component=…", "instance type=…", span));
  }

  KIVO_TRY_ASSIGN(const std::string_view type, common::required_value(at[kType], "type"));
  KIVO_TRY_ASSIGN(const std::string_view name, common::required_value(at[kName], "name"));
  // The record is read in place, in the room the list makes for it, and
  // dropped again unless it is read whole.
  ast::Instance& inst = model.instances.emplace_back();
  struct DropUnlessKept {
    std::vector<ast::Instance>& list;
    bool kept = false;
    ~DropUnlessKept() {
      if (!kept) list.pop_back();
    }
  } drop{model.instances};
  inst.type = std::string(type);
  inst.name = std::string(name);

  // The children are walked through the sibling links: a system may hold
  // a million instances, and a list of children each would cost as many
  // allocations.
  for (std::optional<Node> c = element.first_child(); c; c = c->next_sibling()) {
    if (!c->is_element()) continue;
    const Node child = *c;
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

  if (at[kSubsystem]) {
    return err(legacy("instance subsystem=…", "instance partition=…", span));
  }
  if (at[kIf]) {
    return err(legacy("instance if=…", "instance condition=…", span));
  }

  const std::string_view partition = at[kPartition].value_or("0");
  const std::optional<uint32_t> id = parse_u32(partition);
  if (!id) {
    return err(ParseError(ParseError::Expr{fmt::format(
        "<instance partition={}>: expected a non-negative integer", common::quoted(partition))}));
  }
  inst.partition = *id;
  inst.count = optional_text(at[kCount]);
  inst.condition = optional_text(at[kCondition]);
  inst.redeclare = common::parse_redeclare(at[kRedeclare]);
  inst.span = span;
  drop.kept = true;
  return {};
}

}  // namespace kivo_syntax::parser::model
