// Value readers of the task section and their refusal texts.
#include "kivo_syntax/tasks/values.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"

namespace kivo_syntax::tasks::values {

namespace {

using kivo_core::err;
using parser::common::span_of;
using parser::common::trim;

// Reads typed values from the attributes of a task element: the raw text is fetched, tested for
// blankness, trimmed and converted, and a failure comes back as a ParseError. Absent and blank
// count as the same thing, which the optional readers report as no value and required_num as a
// missing attribute. Refusals of a present value quote the raw text, not the trimmed one. Reals
// share read_real, and counts go through read_count.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Only `a` is folded, so `lower_word` must already be lower case or its capitals can never match.
// The size check keeps the index within both texts.
bool ascii_iequals(std::string_view a, std::string_view lower_word) {
  if (a.size() != lower_word.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower_word[i]) return false;
  }
  return true;
}

std::string not_a_number(std::string_view element, std::string_view name, std::string_view raw) {
  return fmt::format("<{} {}=\"{}\"> is not a number", element, name, raw);
}

}  // namespace

bool is_blank(std::string_view value) { return trim(value).empty(); }

// The absent case is tested first, so the dereference is valid. The readers below rely on this
// too: once is_blank(raw) is false, *raw may be used.
bool is_blank(std::optional<std::string_view> value) { return !value || is_blank(*value); }

// Infinities and NaN count as successful reads, so a caller that needs a finite number has to test
// for it, as parse_output_weight does.
std::optional<double> read_real(std::string_view text) {
  const std::string_view t = trim(text);
  return parser::common::float_literal(t);
}

std::string num(double v) { return kivo_core::number_text(v); }

// Only the last '>' is cut, so in a path the attribute lands on the innermost element:
// "<initialState><var>" with to="x" gives `<initialState><var to="x">`. The empty check must
// precede back().
std::string label_with(std::string_view label, std::string_view name, std::string_view raw) {
  std::string_view head = label;
  if (!head.empty() && head.back() == '>') head.remove_suffix(1);
  return fmt::format("{} {}=\"{}\">", head, name, raw);
}

ParseError unsupported(std::string message) {
  return ParseError(ParseError::Unsupported{std::move(message)});
}

// The views are copied into strings, so the error does not depend on the callers' texts staying
// alive.
ParseError missing_attr(std::string_view label, std::string_view name, std::string_view reason,
                        Node element) {
  return ParseError(ParseError::MissingAttr{std::string(label), std::string(name),
                                            std::string(reason), span_of(element)});
}

// There are three outcomes: an error, success without a value, and success with one. Callers must
// test the result first and the optional inside it second.
Result<std::optional<double>, ParseError> optional_num(Node element, std::string_view name) {
  const std::optional<std::string_view> raw = attr(element, name);
  if (is_blank(raw)) return std::optional<double>();
  const std::optional<double> v = read_real(*raw);
  if (!v) return err(unsupported(not_a_number(element.local_name(), name, *raw)));
  return v;
}

// Messages name the element by `label`, which can hold a whole path; `element` serves for the
// lookup and for the span of a missing attribute.
Result<double, ParseError> required_num(Node element, std::string_view label,
                                        std::string_view name, std::string_view reason) {
  const std::optional<std::string_view> raw = attr(element, name);
  if (is_blank(raw)) return err(missing_attr(label, name, reason, element));
  const std::optional<double> v = read_real(*raw);
  if (!v) return err(unsupported(label_with(label, name, *raw) + " is not a number"));
  return *v;
}

Result<double, ParseError> num_value(std::string_view name, std::string_view raw) {
  const std::optional<double> v = read_real(raw);
  if (!v) return err(unsupported(label_with("<samples><sample>", name, raw) + " is not a number"));
  return *v;
}

Result<std::optional<bool>, ParseError> optional_bool(Node element, std::string_view name) {
  const std::optional<std::string_view> raw = attr(element, name);
  if (is_blank(raw)) return std::optional<bool>();
  const std::string_view t = trim(*raw);
  // Words match in any letter case but digits only exactly, so "TRUE" and "1" pass while "01" is
  // refused.
  if (ascii_iequals(t, "true") || t == "1") return std::optional<bool>(true);
  if (ascii_iequals(t, "false") || t == "0") return std::optional<bool>(false);
  return err(unsupported(fmt::format("<{} {}=\"{}\"> is not a boolean (true/false/1/0)",
                                     element.local_name(), name, *raw)));
}

CountRead read_count(std::string_view t, uint64_t& out) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    // Just one sign is removed, so in "+-1" the '-' reaches the digit loop and is refused there.
    t.remove_prefix(1);
  }
  if (t.empty()) return CountRead::NotInteger;
  // The magnitude may reach 2^63 only for a negative value (the signed range).
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return CountRead::NotInteger;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With the limit 9223372036854775807 and v =
    // 922337203685477580, a next digit 7 gives the bound 922337203685477580 and passes; 8 gives
    // 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return CountRead::NotInteger;
    v = v * 10 + d;
  }
  // The sign is judged after the range, so "-3" is Negative but a value below -2^63 is NotInteger.
  // "-0" goes on and yields 0.
  if (negative && v != 0) return CountRead::Negative;
  out = v;
  return CountRead::Ok;
}

Result<std::optional<uint64_t>, ParseError> optional_usize(Node element, std::string_view name) {
  const std::optional<std::string_view> raw = attr(element, name);
  if (is_blank(raw)) return std::optional<uint64_t>();
  uint64_t v = 0;
  switch (read_count(trim(*raw), v)) {
    case CountRead::Ok:
      return std::optional<uint64_t>(v);
    case CountRead::NotInteger:
      return err(unsupported(
          fmt::format("<{} {}=\"{}\"> is not an integer", element.local_name(), name, *raw)));
    case CountRead::Negative:
      // Leaves the switch for the return below it, which thus serves negative values alone.
      break;
  }
  return err(unsupported(fmt::format("<{} {}=\"{}\"> is not a non-negative integer",
                                     element.local_name(), name, *raw)));
}

Result<std::optional<double>, ParseError> parse_output_weight(
    std::string_view label, std::optional<std::string_view> value) {
  if (is_blank(value)) return std::optional<double>();
  const std::optional<double> w = read_real(*value);
  if (!w) return err(unsupported(label_with(label, "weight", *value) + " is not a number"));
  // Written as a negated conjunction: NaN and the infinities fail isfinite, and 0 and -0 fail the
  // comparison with 0.
  if (!(std::isfinite(*w) && *w > 0)) {
    return err(unsupported(fmt::format(
        "{} weight=\"{}\": weight must be a finite positive number (got {}); 0 / negative / NaN "
        "silently degenerates the fit",
        label, *value, num(*w))));
  }
  return w;
}

}  // namespace kivo_syntax::tasks::values
