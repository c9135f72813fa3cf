// Readers of clocks and observe groups, and the shared decimal-literal reader.
#include "kivo_syntax/parser/model_clocks.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <locale.h>  // newlocale
#include <stdlib.h>  // strtod_l

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

bool ascii_word_is(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower_word[k]) return false;
  }
  return true;
}

bool is_f64_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (ascii_word_is(body, "inf") || ascii_word_is(body, "infinity") || ascii_word_is(body, "nan")) {
    return true;
  }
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

// An interval a sample clock can tick at: positive, not NaN.
bool usable_interval(double v) { return v > 0.0; }

}  // namespace

std::optional<double> f64_literal(std::string_view text) {
  if (!is_f64_literal(text)) return std::nullopt;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
  // from_chars reports values beyond the double range as an error instead of
  // rounding them; glibc's strtod rounds correctly, read in the C locale.
  static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(digits);
  return strtod_l(copy.c_str(), nullptr, c_numeric);
}

Result<std::pair<std::string, double>, ParseError> parse_clock(Node element) {
  std::string name(common::attr_or(element, "name", "c"));
  const std::string_view interval_text = common::attr_or(element, "interval", "1");
  const std::optional<double> interval = f64_literal(interval_text);
  if (!interval || !usable_interval(*interval)) {
    // A malformed interval used to become 1.0 without a word, which silently
    // changes the sampling rate; a zero, negative or NaN interval cannot tick.
    return err(ParseError(ParseError::Invalid{
        "clock", name,
        fmt::format("interval {} is not a positive number; the accepted form is a decimal "
                    "literal greater than 0 such as `0.01`, `1e-3` or `inf` (reading it as 1.0 "
                    "would silently change the sampling rate)",
                    common::quoted(interval_text)),
        common::span_of(element)}));
  }
  return std::pair<std::string, double>(std::move(name), *interval);
}

Result<void, ParseError> read_clocks(Node section, ast::Model& model) {
  std::string scratch;
  for (Node child : common::children(section)) {
    if (common::norm_into(child.local_name(), scratch) != "clock") {
      return err(ParseError(ParseError::Unsupported{fmt::format(
          "`<clocks>` only accepts `<clock>` children (XSD kivo-canonical-basic.xsd:464); found "
          "`<{}>`",
          child.local_name())}));
    }
    KIVO_TRY_ASSIGN(auto clock, parse_clock(child));
    model.clocks.push_back(std::move(clock));
  }
  return {};
}

Result<void, ParseError> read_clock(Node element, ast::Model& model) {
  KIVO_TRY_ASSIGN(auto clock, parse_clock(element));
  model.clocks.push_back(std::move(clock));
  return {};
}

void read_observe(Node element, ast::Model& model) {
  ast::Observe group;
  group.name = std::string(common::attr_or(element, "name", "default"));
  std::string scratch;
  for (Node child : common::children(element)) {
    if (common::norm_into(child.local_name(), scratch) != "var") continue;
    const std::optional<std::string_view> path = common::attr(child, "path");
    if (!path || path->empty()) continue;
    std::optional<std::string> label;
    if (const auto name = common::attr(child, "name")) label.emplace(*name);
    group.vars.emplace_back(std::string(*path), std::move(label));
  }
  group.span = common::span_of(element);
  model.observes.push_back(std::move(group));
}

}  // namespace kivo_syntax::parser::model
