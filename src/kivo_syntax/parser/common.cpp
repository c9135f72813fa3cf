// Small readers shared by the whole document reader: name comparison forms,
// attribute lookups, element text, spans and a few common element shapes.
#include "kivo_syntax/parser/common.hpp"

#include <charconv>
#include <system_error>

#include <locale.h>  // newlocale
#include <stdlib.h>  // strtod_l

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/xml/name_form.hpp"

namespace kivo_syntax::parser::common {

namespace {

using kivo_core::err;

constexpr unsigned char ascii_lower(unsigned char b) {
  return (b >= 'A' && b <= 'Z') ? static_cast<unsigned char>(b + ('a' - 'A')) : b;
}

// Invalid bytes are kept apart from every code point by moving them above
// the Unicode range; they compare only with the same invalid byte.
constexpr char32_t kInvalidBase = 0x110000;

using xml::lower_simple;

// Walks a name as the sequence of characters of its comparison form, one at
// a time: '-' and '_' skipped, every character lower-cased; U+0130 yields
// two characters (i and a combining dot above).
class NormCursor {
 public:
  explicit NormCursor(std::string_view s) : s_(s) {}

  // The next character of the comparison form, or false at the end.
  bool next(char32_t& out) {
    if (pending_ != 0) {
      out = pending_;
      pending_ = 0;
      return true;
    }
    while (i_ < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[i_]);
      if (b < 0x80) {
        ++i_;
        if (b == '-' || b == '_') continue;
        out = ascii_lower(b);
        return true;
      }
      const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(s_, i_);
      i_ += cp.len;
      if (!cp.valid) {
        out = kInvalidBase + b;
        return true;
      }
      if (cp.cp == 0x130) {
        out = U'i';
        pending_ = 0x307;
        return true;
      }
      out = lower_simple(cp.cp);
      return true;
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  char32_t pending_ = 0;
};

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The byte length of a white-space character that ends `s` at `end`, or 0.
// Every multi-byte white-space character starts with a lead byte, so a match
// of its bytes at the end is always a whole character.
size_t white_space_suffix(std::string_view s, size_t end) {
  const auto at = [&](size_t back) { return static_cast<unsigned char>(s[end - back]); };
  const unsigned char last = at(1);
  if (last < 0x80) return is_white_space(last) ? 1 : 0;
  if (end >= 2 && at(2) == 0xC2 && (last == 0x85 || last == 0xA0)) return 2;
  if (end >= 3) {
    const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(s, end - 3);
    if (cp.valid && cp.len == 3 && is_white_space(cp.cp)) return 3;
  }
  return 0;
}

// Whether `name` is its own comparison form and pure ASCII.
bool ascii_normal(std::string_view name) {
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b == '-' || b == '_' || (b >= 'A' && b <= 'Z')) return false;
  }
  return true;
}

std::string trimmed_copy(std::optional<std::string_view> v) {
  return v ? std::string(trim(*v)) : std::string();
}

// The decimal floating-point literal of optional_f64: a sign, then digits
// with at most one point and at least one digit, then an optional exponent;
// or one of the words inf, infinity, nan in any letter case.
bool is_float_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  const auto word_is = [&](std::string_view w) {
    if (body.size() != w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char c = body[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != w[k]) return false;
    }
    return true;
  };
  if (word_is("inf") || word_is("infinity") || word_is("nan")) return true;

  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The nearest double of a checked literal. from_chars does not take a '+'
// and reports results beyond the double range as an error instead of
// rounding them to infinity or zero; those rare cases go through glibc's
// correctly rounded strtod in the C locale.
double float_value(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
  static const locale_t c_numeric =
      newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(digits);
  return strtod_l(copy.c_str(), nullptr, c_numeric);
}

ParseError expr_error(std::string message) { return ParseError(ParseError::Expr{std::move(message)}); }

Result<std::pair<Expr, Expr>, ParseError> equation_sides(const std::string& text) {
  auto sides = expr::parse_equation(text);
  if (!sides.ok()) {
    return err(expr_error(fmt::format("{} (text=\"{}\")", expr::to_text(sides.error()), text)));
  }
  return std::move(sides).value();
}

}  // namespace

std::optional<double> float_literal(std::string_view text) {
  if (!is_float_literal(text)) return std::nullopt;
  return float_value(text);
}

std::string norm(std::string_view name) {
  std::string scratch;
  return std::string(norm_into(name, scratch));
}

std::string_view norm_into(std::string_view name, std::string& scratch) {
  if (ascii_normal(name)) return name;
  scratch.clear();
  xml::append_comparison_form(scratch, name);
  return scratch;
}

namespace {

// The rest of two names from their first byte beyond ASCII on, compared
// through the decoding cursors. Nothing is pending at that point, since only
// a non-ASCII character yields two characters.
bool norm_eq_decoded(std::string_view a, std::string_view b) {
  NormCursor ca(a), cb(b);
  char32_t x = 0, y = 0;
  for (;;) {
    const bool more_a = ca.next(x);
    const bool more_b = cb.next(y);
    if (more_a != more_b) return false;
    if (!more_a) return true;
    if (x != y) return false;
  }
}

// ASCII runs are compared in place (most lookups differ at the first
// character); the first non-ASCII byte on either side hands the rest of both
// texts to the decoding cursors.
inline bool norm_eq_inline(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && (a[i] == '-' || a[i] == '_')) ++i;
    while (j < b.size() && (b[j] == '-' || b[j] == '_')) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[j]);
    if ((x | y) >= 0x80) return norm_eq_decoded(a.substr(i), b.substr(j));
    if (ascii_lower(x) != ascii_lower(y)) return false;
    ++i, ++j;
  }
}

}  // namespace

bool norm_eq(std::string_view a, std::string_view b) { return norm_eq_inline(a, b); }

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(s, begin);
    if (!cp.valid || !is_white_space(cp.cp)) break;
    begin += cp.len;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = white_space_suffix(s, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool name_is(Node node, std::string_view name) {
  // Names in the tree are UTF-8 (expat checks them), so equal comparison
  // forms are exactly what norm_eq compares.
  if (ascii_normal(name)) return node.norm_name() == name;
  return norm_eq(node.local_name(), name);
}

std::optional<std::string_view> attr(Node node, std::string_view name) {
  // Most elements read for an optional attribute have none at all.
  if (!node.is_element() || node.attributes().empty()) return std::nullopt;
  // The tree holds the comparison form of every name, so an ASCII name is
  // put in that form once (every '-' and '_' dropped, letters lower-cased)
  // and compared whole.
  char form[64];
  size_t len = 0;
  bool ascii = true;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || len == sizeof form) {
      ascii = false;
      break;
    }
    if (b != '-' && b != '_') form[len++] = static_cast<char>(ascii_lower(b));
  }
  if (ascii) return node.attribute_value_by_norm(std::string_view(form, len));
  for (const xml::Attribute& a : node.attributes()) {
    if (norm_eq_inline(a.local_name, name)) return std::string_view(a.value);
  }
  return std::nullopt;
}

std::string_view attr_or(Node node, std::string_view name, std::string_view fallback) {
  const std::optional<std::string_view> v = attr(node, name);
  return v ? *v : fallback;
}

Result<std::string_view, ParseError> required_attr(Node node, std::string_view name) {
  return required_value(attr(node, name), name);
}

Result<std::string_view, ParseError> required_value(std::optional<std::string_view> value,
                                                    std::string_view name) {
  if (!value || value->empty()) return err(ParseError(ParseError::Missing{std::string(name)}));
  return *value;
}

namespace {

void attrs_into_places(Node node, std::span<const std::string_view> norms,
                       std::span<std::optional<std::string_view>> out, AttrPlaces* places) {
  std::fill(out.begin(), out.end(), std::nullopt);
  if (!node.is_element()) return;
  std::string scratch;
  size_t at = 0;
  for (const xml::Attribute& a : node.attributes()) {
    AttrPlaces::Place* place = places != nullptr && at < places->places.size() ? &places->places[at] : nullptr;
    ++at;
    size_t k = 0;
    if (place != nullptr && place->known && place->name == a.local_name) {
      k = place->k;
    } else {
      const std::string_view n = norm_into(a.local_name, scratch);
      while (k < norms.size() && n != norms[k]) ++k;
      if (place != nullptr) {
        place->name.assign(a.local_name);
        place->k = k;
        place->known = true;
      }
    }
    // The first attribute of each comparison form counts, as in attr().
    if (k < norms.size() && !out[k]) out[k] = a.value;
  }
}

}  // namespace

void attrs_into(Node node, std::span<const std::string_view> norms,
                std::span<std::optional<std::string_view>> out) {
  attrs_into_places(node, norms, out, nullptr);
}

void attrs_into(Node node, std::span<const std::string_view> norms,
                std::span<std::optional<std::string_view>> out, AttrPlaces& places) {
  attrs_into_places(node, norms, out, &places);
}

std::string text(Node node) { return std::string(text_view(node)); }

std::string_view text_view(Node node) {
  if (!node.valid()) return {};
  switch (node.kind()) {
    case xml::NodeKind::Element: {
      const std::optional<Node> first = node.first_child();
      if (!first || first->kind() != xml::NodeKind::Text) return {};
      return trim(first->content());
    }
    case xml::NodeKind::Text:
    case xml::NodeKind::Comment:
      return trim(node.content());
    default:
      return {};
  }
}

std::vector<Node> children(Node node) {
  if (!node.valid()) return {};
  return node.element_children();
}

Span span_of(Node node) {
  if (!node.valid()) return Span{};
  return Span::from_offsets(node.start(), node.end());
}

Result<std::string_view, ParseError> path_attr(Node element) {
  const std::optional<std::string_view> path = attr(element, "path");
  if (path && !path->empty()) return *path;
  if (attr(element, "name")) {
    const std::string_view tag = element.local_name();
    return err(ParseError(ParseError::Legacy{fmt::format("<{} name=…>", tag),
                                             fmt::format("<{} path=…>", tag),
                                             span_of(element)}));
  }
  return err(ParseError(ParseError::Missing{"path"}));
}

Result<std::pair<std::string, Expr>, ParseError> path_value(Node element) {
  KIVO_TRY_ASSIGN(const std::string_view path_view, path_attr(element));
  std::string path(path_view);
  const std::optional<std::string_view> value = attr(element, "value");
  if (!value || value->empty()) return err(ParseError(ParseError::Missing{"value"}));
  auto parsed = expr::parse(*value);
  if (!parsed.ok()) {
    return err(expr_error(fmt::format("<{} path={} value={}>: expression parse error: {}",
                                      element.local_name(), quoted(path), quoted(*value),
                                      expr::to_text(parsed.error()))));
  }
  return std::pair<std::string, Expr>(std::move(path), std::move(parsed).value());
}

Result<std::optional<double>, ParseError> optional_f64(Node element, std::string_view name) {
  const std::optional<std::string_view> value = attr(element, name);
  if (!value || value->empty()) return std::optional<double>();
  if (!is_float_literal(*value)) {
    return err(expr_error(fmt::format("<{} {}={}>: expected a numeric literal: {}",
                                      element.local_name(), name, quoted(*value),
                                      "invalid float literal")));
  }
  return std::optional<double>(float_value(*value));
}

std::optional<ast::DocRef> parse_doc_ref(Node element) {
  std::string ref = trimmed_copy(attr(element, "ref"));
  if (ref.empty()) return std::nullopt;
  ast::DocRef doc;
  doc.ref = std::move(ref);
  std::string title = trimmed_copy(attr(element, "title"));
  if (!title.empty()) doc.title = std::move(title);
  doc.summary = trimmed_copy(attr(element, "summary"));
  if (doc.summary.empty()) doc.summary = text(element);
  doc.span = span_of(element);
  return doc;
}

bool parse_redeclare(std::optional<std::string_view> value) {
  if (!value) return false;
  const std::string_view t = trim(*value);
  const auto is = [&](std::string_view word) {
    if (t.size() != word.size()) return false;
    for (size_t i = 0; i < t.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != word[i]) return false;
    }
    return true;
  };
  return is("true") || is("1") || is("yes");
}

Result<std::optional<ast::Equation>, ParseError> collect_equation(
    Node element, std::optional<std::string> scope) {
  const std::string body = text(element);
  if (body.empty()) return std::optional<ast::Equation>();
  KIVO_TRY_ASSIGN(auto sides, equation_sides(body));
  ast::Equation eq{.desc = {},
                   .domain = std::nullopt,
                   .scope = std::move(scope),
                   .lhs = std::move(sides.first),
                   .rhs = std::move(sides.second),
                   .span = span_of(element)};
  std::string domain = trimmed_copy(attr(element, "domain"));
  if (!domain.empty()) eq.domain = std::move(domain);
  return std::optional<ast::Equation>(std::move(eq));
}

Result<std::optional<std::pair<Expr, Expr>>, ParseError> collect_initial_assign(Node element) {
  const std::string body = text(element);
  if (body.empty()) return std::optional<std::pair<Expr, Expr>>();
  KIVO_TRY_ASSIGN(auto sides, equation_sides(body));
  return std::optional<std::pair<Expr, Expr>>(std::move(sides));
}

std::string quoted(std::string_view s) { return kivo_core::text::debug_quoted(s); }

}  // namespace kivo_syntax::parser::common
