// Small readers shared by every part of the document reader: spelling-
// tolerant name comparison, attribute lookups, element text and children,
// spans, and readers of a few common element shapes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/huge_pages.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::common {

using kivo_core::Result;
using kivo_core::Span;
using kivo_core::surface_expr::Expr;
using xml::Node;

// The comparison form of a name: every '-' and '_' removed, every other
// character in its full Unicode lower-case mapping.
std::string norm(std::string_view name);
// The same without allocating when `name` is already in comparison form and
// ASCII: returns `name` itself, else the form built in `scratch`.
std::string_view norm_into(std::string_view name, std::string& scratch);
// Whether two names have equal comparison forms; builds neither form.
bool norm_eq(std::string_view a, std::string_view b);

// Whether the local name of `node` is norm_eq to `name`; fastest when
// `name` is in comparison form already (lower-case ASCII without '-' and
// '_'), which is compared with the form the tree holds.
bool name_is(Node node, std::string_view name);

// Trims characters with the Unicode White_Space property at both ends.
std::string_view trim(std::string_view s);

// The raw value of the first attribute whose local name is norm_eq to
// `name`; nothing when none matches or the node is not an element.
std::optional<std::string_view> attr(Node node, std::string_view name);
// attr(), or `fallback` only when no attribute matches (an empty value is
// returned as it is).
std::string_view attr_or(Node node, std::string_view name, std::string_view fallback);
// The raw value; Missing(name) when absent or empty (blanks are a value).
Result<std::string_view, ParseError> required_attr(Node node, std::string_view name);
// The same check on a value already read for the attribute `name`.
Result<std::string_view, ParseError> required_value(std::optional<std::string_view> value,
                                                    std::string_view name);
// What attr() gives for each of `norms` (ASCII names already in comparison
// form: lower case, no '-' or '_'), into the same position of `out`, read in
// one walk over the attributes instead of one per name.
void attrs_into(Node node, std::span<const std::string_view> norms,
                std::span<std::optional<std::string_view>> out);

// The attribute names attrs_into met last at the first places of an
// element, each with its position in the table of names it was given.
// A reader of many elements of one shape (a system's instances or
// connections) keeps one for its one table: a name spelled as the one met
// last at its place then needs no comparison form and no search of the
// table. The names are copies, so it may outlive the trees it read.
struct AttrPlaces {
  struct Place {
    std::string name;
    size_t k = 0;  // into the table; its size when the name is none of it
    bool known = false;
  };
  std::array<Place, 4> places;
};
// attrs_into with `places`, which must always be given the same `norms`.
void attrs_into(Node node, std::span<const std::string_view> norms,
                std::span<std::optional<std::string_view>> out, AttrPlaces& places);

// The node's text, trimmed: an element's first child when that is a text
// node; a text or comment node's content; empty otherwise.
std::string text(Node node);
// The same text as a view into the tree.
std::string_view text_view(Node node);
// The element children in document order.
std::vector<Node> children(Node node);
// Makes room for `more` entries after those `out` holds, at once: a section
// of 100,000 entries otherwise regrows its list some twenty times. The
// capacity at least doubles, so many small sections stay linear too.
template <class T>
void reserve_more(std::vector<T>& out, size_t more) {
  if (out.size() + more <= out.capacity()) return;
  out.reserve(std::max(out.size() + more, 2 * out.capacity()));
  // A fresh block, whose first size() + more entries are written next.
  const size_t bytes = (out.size() + more) * sizeof(T);
  if (bytes >= kListAdviceBytes) kivo_core::advise_huge_pages(out.data(), bytes);
  kivo_core::enter_pages(out.data() + out.size(), more * sizeof(T), kivo_core::entry_threads());
}
// The node's byte range, each offset saturated at 4294967295.
Span span_of(Node node);

// The `path` attribute, or the legacy `name=` refusal, or Missing("path").
Result<std::string_view, ParseError> path_attr(Node element);
// (path, parsed `value`) of a set-like element.
Result<std::pair<std::string, Expr>, ParseError> path_value(Node element);
// The nearest double of a decimal floating-point literal: an optional sign,
// digits with at most one point and at least one digit, an optional
// exponent; or inf, infinity or nan in any letter case. Magnitudes beyond
// the double range round to infinity or zero. None for any other text
// (nothing is trimmed).
std::optional<double> float_literal(std::string_view text);
// An optional decimal floating-point attribute.
Result<std::optional<double>, ParseError> optional_f64(Node element, std::string_view name);
// A `doc` element's reference; nothing without a usable `ref`.
std::optional<ast::DocRef> parse_doc_ref(Node element);
// "true", "1" or "yes" (trimmed, ASCII case folded) are true; all else false.
bool parse_redeclare(std::optional<std::string_view> value);
// An `equation` element's text as an Equation; nothing for a blank text.
Result<std::optional<ast::Equation>, ParseError> collect_equation(
    Node element, std::optional<std::string> scope);
// The two sides of an initial-value assignment; nothing for a blank text.
Result<std::optional<std::pair<Expr, Expr>>, ParseError> collect_initial_assign(Node element);

// A user text in quoted form: double quotes, with backslash escapes for a
// quote, a backslash and control characters.
std::string quoted(std::string_view s);

}  // namespace kivo_syntax::parser::common
