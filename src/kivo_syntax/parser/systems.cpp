// Readers of connection endpoints, connections and connect rules: one
// element in, one syntax-tree record out.
#include "kivo_syntax/parser/systems.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/text.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::systems {

namespace {

using kivo_core::err;

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The words of `text` between runs of white space; no empty words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  size_t word_start = std::string_view::npos;
  size_t i = 0;
  while (i < text.size()) {
    const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(text, i);
    const bool blank = cp.valid && is_white_space(cp.cp);
    if (blank && word_start != std::string_view::npos) {
      words.emplace_back(text.substr(word_start, i - word_start));
      word_start = std::string_view::npos;
    } else if (!blank && word_start == std::string_view::npos) {
      word_start = i;
    }
    i += cp.len;
  }
  if (word_start != std::string_view::npos) words.emplace_back(text.substr(word_start));
  return words;
}

}  // namespace

namespace {

// The pieces of `text` into `ep`, whose instance and path are empty.
void read_endpoint(std::string_view text, kivo_core::Endpoint& ep) {
  size_t dot = text.find('.');
  ep.instance.assign(text.substr(0, dot));
  while (dot != std::string_view::npos) {
    const size_t start = dot + 1;
    dot = text.find('.', start);
    ep.path.emplace_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
  }
}

}  // namespace

kivo_core::Endpoint parse_endpoint(std::string_view text) {
  kivo_core::Endpoint ep;
  read_endpoint(text, ep);
  return ep;
}

bool parse_connect(Node element, ast::Connection& c) {
  // from, to and interface, read in one walk over the attributes.
  constexpr std::array<std::string_view, 3> kNames = {"from", "to", "interface"};
  std::array<std::optional<std::string_view>, kNames.size()> at;
  thread_local common::AttrPlaces places;
  common::attrs_into(element, kNames, at, places);
  const std::optional<std::string_view> from = at[0];
  if (!from) return false;
  const std::optional<std::string_view> to = at[1];
  if (!to) return false;

  // "crosslink" is already in the comparison form of element names.
  const bool crosslink = element.norm_name() == "crosslink";
  c.kind = crosslink ? "crosslink" : "connection";
  if (const auto words = at[2]) c.interface = split_words(*words);
  read_endpoint(*from, c.from);
  read_endpoint(*to, c.to);
  if (crosslink) c.tag = "link";
  c.span = common::span_of(element);
  c.from_partition = 0;
  c.to_partition = 0;
  return true;
}

Result<ast::ConnectRule, ParseError> parse_connect_rule(Node element) {
  const std::string_view from = common::trim(common::attr_or(element, "from", ""));
  const std::string_view to = common::trim(common::attr_or(element, "to", ""));
  if (from.empty()) return err(ParseError(ParseError::Missing{"connectRule@from"}));
  if (to.empty()) return err(ParseError(ParseError::Missing{"connectRule@to"}));

  ast::ConnectRule rule;
  rule.from = std::string(from);
  rule.to = std::string(to);
  rule.kind = std::string(common::attr_or(element, "kind", ""));
  rule.note = std::string(common::attr_or(element, "note", ""));
  rule.span = common::span_of(element);
  return rule;
}

}  // namespace kivo_syntax::parser::systems
