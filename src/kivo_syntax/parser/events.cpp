// Reader of `events` sections. Alternatives nested in alternatives are read
// from an explicit stack, so the nesting depth of a document is unbounded.
#include "kivo_syntax/parser/events.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::model {

namespace {

using common::attr;
using common::norm_into;
using common::quoted;
using common::span_of;
using kivo_core::err;
using kivo_core::Span;

std::optional<Node> element_from(std::optional<Node> n) {
  while (n && !n->is_element()) n = n->next_sibling();
  return n;
}

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

Result<ast::EventAction, ParseError> read_action(Node element, std::string_view normalised) {
  const std::optional<std::string_view> value = attr(element, "value");
  if (!value) return err(ParseError(ParseError::Missing{"value"}));
  auto parsed = expr::parse(*value);
  if (!parsed.ok()) {
    return err(
        ParseError(ParseError::Expr{fmt::format("<{}> value={} parse error: {}", normalised,
                                                quoted(*value), expr::to_text(parsed.error()))}));
  }
  KIVO_TRY_ASSIGN(const std::string_view path, common::path_attr(element));
  ast::EventAction action;
  action.kind =
      normalised == "reinit" ? ast::EventAction::Kind::Reinit : ast::EventAction::Kind::Assign;
  action.path = std::string(path);
  action.value = std::move(parsed).value();
  return action;
}

// An element still to be read, with the chain it joins (none for the
// outermost element of a call without `in_chain`).
struct PendingWhen {
  Node element;
  std::optional<uint32_t> chain;
};

}  // namespace

Result<void, ParseError> parse_when(Node element, std::vector<ast::Event>& events, bool in_chain,
                                    uint32_t chain, uint32_t& counter) {
  std::vector<PendingWhen> pending;
  pending.push_back({element, in_chain ? std::optional<uint32_t>(chain) : std::nullopt});
  std::vector<Node> alternatives;
  std::string scratch;
  while (!pending.empty()) {
    const PendingWhen p = pending.back();
    pending.pop_back();

    const std::optional<std::string_view> cond = attr(p.element, "condition");
    if (!cond) return err(ParseError(ParseError::Missing{"condition"}));
    auto parsed = expr::parse(*cond);
    if (!parsed.ok()) {
      return err(ParseError(ParseError::Expr{fmt::format(
          "<when> condition={} parse error: {}", quoted(*cond), expr::to_text(parsed.error()))}));
    }
    ast::Event ev;
    ev.condition = std::move(parsed).value();

    alternatives.clear();
    for (auto c = element_from(p.element.first_child()); c; c = element_from(c->next_sibling())) {
      const std::string_view n = c->norm_name();
      if (n == "assign" || n == "reinit") {
        KIVO_TRY_ASSIGN(auto action, read_action(*c, n));
        ev.actions.push_back(std::move(action));
      } else if (n == "elsewhen") {
        alternatives.push_back(*c);
      } else if (n == "when") {
        const Span s = span_of(*c);
        return err(unsupported(fmt::format(
            "<when> cannot be nested inside <when> at {}:{} — use <elsewhen> for chained "
            "alternatives",
            s.start, s.end)));
      } else {
        const Span s = span_of(*c);
        return err(unsupported(fmt::format(
            "<events> child `<{}>` at {}:{} is not allowed inside <when>; expected <assign>, "
            "<reinit>, or <elsewhen>",
            n, s.start, s.end)));
      }
    }

    if (p.chain) {
      ev.chain = p.chain;
    } else if (!alternatives.empty()) {
      ev.chain = counter++;
    }
    ev.span = span_of(p.element);
    // Alternatives go on the stack last first, so the first one is read
    // next, with everything nested in it, before the second.
    for (size_t i = alternatives.size(); i-- > 0;) pending.push_back({alternatives[i], ev.chain});
    events.push_back(std::move(ev));
  }
  return {};
}

Result<void, ParseError> read_events(Node section, std::vector<ast::Event>& events) {
  uint32_t counter = 1;
  std::optional<size_t> when_at;    // position of the most recent `when`'s event
  std::optional<uint32_t> current;  // chain of the most recent `when` or `elsewhen`
  std::string scratch;
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling())) {
    const std::string_view n = c->norm_name();
    if (n == "when") {
      const size_t at = events.size();
      KIVO_TRY(parse_when(*c, events, false, 0, counter));
      when_at = at;
      current = events[at].chain;
    } else if (n == "elsewhen") {
      if (!current) {
        current = counter++;
        // Only the `when` itself can lack a number here: it had no nested
        // alternatives, or it would carry one already.
        if (when_at) {
          for (size_t i = *when_at; i < events.size(); ++i)
            if (!events[i].chain) events[i].chain = current;
        }
      }
      KIVO_TRY(parse_when(*c, events, true, *current, counter));
    } else {
      const Span s = span_of(*c);
      return err(unsupported(fmt::format(
          "<events> child `<{}>` at {}:{} is not allowed; expected <when> or <elsewhen>", n,
          s.start, s.end)));
    }
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
