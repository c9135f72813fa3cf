// Section readers for a model's ports, cross-links and partitions.
#include "kivo_syntax/parser/model_ports.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/ports.hpp"
#include "kivo_syntax/parser/systems.hpp"

namespace kivo_syntax::parser::model {

namespace {

using common::attr;
using common::span_of;
using common::trim;
using kivo_core::err;

// The reader texts named Why go into a MissingAttr error as its reason and end up in the refusal
// after the dash. The tests compare that text whole, so a changed word here has to change there
// too.
constexpr std::string_view kPortNameWhy =
    "每个端口要有名字（`<instance>.<port>` 连接的寻址靠它；XSD PortInstanceType 把 name 标成 "
    "required）";
constexpr std::string_view kCrosslinkWhy =
    "a crosslink must name both endpoints (`from=\"a.p\" to=\"b.q\"`)";
constexpr std::string_view kPartitionIdWhy =
    "分区要有正整数 id（`<instance partition=\"N\">` 按它归属；XSD 标 required，0 保留给「未分区」）";
constexpr std::string_view kPartitionNameWhy =
    "分区要有名字（报告/诊断按名字指认分区；旧口径会静默丢弃无名分区）";

// An unsigned 32-bit number: surrounding white space removed, an optional
// `+`, then one or more decimal digits up to 4294967295; nothing otherwise.
std::optional<uint32_t> parse_u32(std::string_view text) {
  std::string_view t = trim(text);
  // One plus sign at most is dropped, and only after the trim: `++1` and `+ 1` still fail, because
  // the loop meets a character that is not a digit.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // This catches an empty text, a blank one and a lone `+`, which would otherwise pass the loop
  // untouched and come back as 0.
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v at or below 4294967295 before the next multiplication, so
    // the 64-bit value cannot wrap however long the text is. For 4294967296 the last step gives
    // 429496729 * 10 + 6, one above the limit, and the result is nothing.
    if (v > 4294967295ULL) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Reads one port and stops at the first problem, so the order of the checks decides which error is
// reported: name, size, unknown attributes, category, then connect class.
Result<ast::PortDecl, ParseError> read_port(Node element) {
  const auto name = attr(element, "name");
  // Trimming only serves the blank test. The name is stored as written, so ` a ` keeps its spaces.
  if (!name || trim(*name).empty()) {
    return err(ParseError(
        ParseError::MissingAttr{"<port>", "name", std::string(kPortNameWhy), span_of(element)}));
  }

  ast::PortDecl p;
  p.name = std::string(*name);
  p.port_type = std::string(attr(element, "portType").value_or(""));
  p.span = span_of(element);
  if (const auto size = attr(element, "size")) {
    const auto n = parse_u32(*size);
    // parse_u32 accepts 0, so zero is refused separately; an array needs at least one element. An
    // absent size skips this block and leaves the record's initial value in place.
    if (!n || *n == 0) {
      return err(ParseError(ParseError::Invalid{
          "port", p.name,
          fmt::format("size=\"{}\" 不是正整数；`size` 是端口数组的元素个数（1 = 标量端口，N>1 = "
                      "端口数组 X_1..X_N）",
                      *size),
          p.span}));
    }
    p.size = *n;
  }
  // Runs before the category and the connect class are read, so a misspelt attribute is reported
  // ahead of a bad value in either of them.
  KIVO_TRY(ports::reject_unknown_port_attrs(element, p.name));
  KIVO_TRY_ASSIGN(p.category, ports::parse_port_category(element));
  KIVO_TRY_ASSIGN(p.connect_class, ports::parse_connect_class(element));
  // An attribute written as `portSet=""` yields an engaged optional holding an empty string, which
  // stays distinct from no attribute.
  if (const auto set = attr(element, "portSet")) p.port_set.emplace(*set);
  return p;
}

Result<ast::PartitionDecl, ParseError> read_partition(Node element) {
  const auto id_text = attr(element, "id");
  if (!id_text) {
    return err(ParseError(ParseError::MissingAttr{"<partition>", "id",
                                                  std::string(kPartitionIdWhy), span_of(element)}));
  }
  // Fetched before the id is parsed so that the error for a bad id can quote the name; a missing
  // name shows there as an empty one.
  const auto name = attr(element, "name");
  const auto id = parse_u32(*id_text);
  if (!id) {
    return err(ParseError(ParseError::Invalid{
        "partition", std::string(name.value_or("")),
        fmt::format("id=\"{}\" 不是无符号整数；分区 id 从 1 起（0 保留给「未分区」）", *id_text),
        span_of(element)}));
  }
  if (!name || trim(*name).empty()) {
    return err(ParseError(ParseError::MissingAttr{
        "<partition>", "name", std::string(kPartitionNameWhy), span_of(element)}));
  }
  // Tested after the name, so id 0 without a name is reported as a missing name. The message
  // prints the parsed number: ` 00 ` appears as 0.
  if (*id == 0) {
    return err(ParseError(ParseError::Legacy{fmt::format("partition id=\"{}\" (reserved)", *id),
                                             "partition id=\"1..\"", span_of(element)}));
  }

  ast::PartitionDecl p;
  p.id = *id;
  p.name = std::string(*name);
  p.discipline = std::string(attr(element, "discipline").value_or(""));
  if (const auto layer = attr(element, "timeLayer")) {
    const auto n = parse_u32(*layer);
    if (!n) {
      return err(ParseError(ParseError::Invalid{
          "partition", p.name,
          fmt::format("timeLayer=\"{}\" 不是无符号整数（跨时层序号，0 = 未分层）", *layer),
          span_of(element)}));
    }
    // 0 is kept as a value: a written "not layered" differs from an absent
    // attribute.
    p.time_layer = *n;
  }
  return p;
}

}  // namespace

Result<void, ParseError> read_ports(Node section, ast::Model& model) {
  std::string scratch;
  for (Node child : common::children(section)) {
    if (child.norm_name() != "port") continue;
    // The first bad port ends the reading with its error; ports appended before it stay in the
    // model.
    KIVO_TRY_ASSIGN(auto port, read_port(child));
    model.ports.push_back(std::move(port));
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_links(Node section, ast::Model& model) {
  std::string scratch;
  for (Node child : common::children(section)) {
    const std::string_view n = child.norm_name();
    const kivo_core::Span span = span_of(child);
    // The comparison uses the normalised name, and the message shows it that way too:
    // `Cross_Link2` is reported as `crosslink2`.
    if (n != "crosslink") {
      return err(ParseError(ParseError::Unsupported{
          fmt::format("<links> child `<{}>` at {}:{} is not allowed; expected <crosslink>", n,
                      span.start, span.end)}));
    }
    // Only an absent attribute is refused here. An empty `from=""` passes this test, unlike a
    // blank port name.
    const auto from = attr(child, "from");
    if (!from) {
      return err(ParseError(
          ParseError::MissingAttr{"<links> crosslink", "from", std::string(kCrosslinkWhy), span}));
    }
    const auto to = attr(child, "to");
    if (!to) {
      return err(ParseError(
          ParseError::MissingAttr{"<links> crosslink", "to", std::string(kCrosslinkWhy), span}));
    }
    model.crosslinks.emplace_back(std::string(*from), std::string(*to));
    // The new connection is created in place at the end of the list and filled by parse_connect.
    // If that fails, pop_back removes the element again, so no partly filled connection remains.
    if (!systems::parse_connect(child, model.connections.emplace_back())) {
      model.connections.pop_back();
      return err(ParseError(ParseError::MissingAttr{
          "<links> crosslink", "from/to", "a crosslink must name both endpoints", span}));
    }
  }
  return kivo_core::Ok{};
}

Result<void, ParseError> read_partitions(Node section, ast::Model& model) {
  std::string scratch;
  for (Node child : common::children(section)) {
    // Other elements are skipped here, whereas read_links refuses them.
    if (child.norm_name() != "partition") continue;
    KIVO_TRY_ASSIGN(auto partition, read_partition(child));
    model.partitions.push_back(std::move(partition));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::parser::model
