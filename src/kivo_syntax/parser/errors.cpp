// Display texts of ParseError.
#include "kivo_syntax/parser/errors.hpp"

#include "kivo_core/text.hpp"

namespace kivo_syntax::parser::errors {

// The separator is written before each item but the first, so a single item gives ["a"] with no
// comma.
std::string bracket_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    kivo_core::text::append_debug_quoted(out, items[i]);
  }
  out += ']';
  return out;
}

namespace {

// std::visit needs an overload for each alternative of ParseError::Variant, so a new kind of error
// does not compile until its text is added here.
struct Display {
  std::string operator()(const ParseError::Xml& e) const { return "xml: " + e.message; }
  std::string operator()(const ParseError::Expr& e) const { return "expression: " + e.message; }
  std::string operator()(const ParseError::Missing& e) const {
    return fmt::format("missing required attribute '{}'", e.attr);
  }
  // The two numbers after "at" are the start and end offsets of the span, not a line and a column.
  std::string operator()(const ParseError::Legacy& e) const {
    return fmt::format(
        "legacy spelling `<{}>` at {}:{} — use `<{}>` (compatibility expressions are no longer "
        "accepted)",
        e.found, e.span.start, e.span.end, e.canonical);
  }
  std::string operator()(const ParseError::LegacyDispatch& e) const {
    return fmt::format(
        "legacy dispatch channel `{}` at {}:{} — the compute-task kind is the `kind=` attribute "
        "now: use `{}` (the `dispatch=` string channel is gone — no compatibility alias, no "
        "parallel track)",
        e.found, e.span.start, e.span.end, e.canonical);
  }
  // The element is printed without added angle brackets, because its label may already contain
  // them, as in "<type><literal>".
  std::string operator()(const ParseError::MissingAttr& e) const {
    return fmt::format("missing required attribute `{}` on {} at {}:{} — {}", e.attr, e.element,
                       e.span.start, e.span.end, e.why);
  }
  // `found` is passed twice since the placeholders are filled in order and the text names the
  // spelling again near its end.
  std::string operator()(const ParseError::UnknownAttr& e) const {
    return fmt::format(
        "unknown attribute `{}` on <{} '{}'> at {}:{} — canonical attributes are {} (canonical "
        "XSD does not accept the legacy spelling `{}`; silently dropping it is silent "
        "degradation, which is forbidden — fix the spelling or remove the attribute)",
        e.found, e.element, e.decl_name, e.span.start, e.span.end, bracket_list(e.canonical),
        e.found);
  }
  // No prefix is added; the producer's message is already complete.
  std::string operator()(const ParseError::Unsupported& e) const { return e.message; }
  std::string operator()(const ParseError::UnknownValue& e) const {
    return fmt::format(
        "unknown value `{}` on <{} '{}'> at {}:{} — the accepted values are {} (an unrecognised "
        "value is never mapped to a default: it would silently change what this declaration "
        "means, which is silent degradation, which is forbidden — fix the spelling or drop the "
        "attribute)",
        e.found, e.element, e.decl_name, e.span.start, e.span.end, bracket_list(e.allowed));
  }
  std::string operator()(const ParseError::Invalid& e) const {
    return fmt::format("invalid <{} '{}'> at {}:{} — {}", e.element, e.decl_name, e.span.start,
                       e.span.end, e.why);
  }
};

}  // namespace

std::string to_text(const ParseError& e) { return std::visit(Display{}, e.v); }

std::optional<uint32_t> span_start(const ParseError& e) {
  // The return type is spelled out because the two branches yield different types, a number and
  // std::nullopt, and std::visit needs one type for all alternatives.
  return std::visit(
      [](const auto& alt) -> std::optional<uint32_t> {
        // The test is made at compile time for each alternative, since `alt.span` would not
        // compile for those without one, such as Xml or Missing. A new alternative with a member
        // named `span` is covered without a change here.
        if constexpr (requires { alt.span; }) return alt.span.start;
        else return std::nullopt;
      },
      e.v);
}

}  // namespace kivo_syntax::parser::errors
