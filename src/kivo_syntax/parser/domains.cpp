// Readers of domains, ordered sets and record types, in the order of checks
// that their messages report.
#include "kivo_syntax/parser/domains.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/types.hpp"
#include "kivo_syntax/parser/units.hpp"

namespace kivo_syntax::parser::domains {

namespace {

using kivo_core::err;

// Every refusal worded in this file is built here, so all of them carry the Expr kind. Errors from
// the declaration reader keep the kind they came with.
ParseError expr_error(std::string message) {
  return ParseError(ParseError::Expr{std::move(message)});
}

// A bound attribute: absent stays absent; a present value (even empty) is
// trimmed and must be a finite number.
Result<std::optional<double>, ParseError> read_bound(Node element, std::string_view name) {
  const std::optional<std::string_view> raw = common::attr(element, name);
  // Not a failure: parse_domain puts 0 or 1 in place of an absent bound when it compares the two.
  if (!raw) return std::optional<double>();
  const auto v = units::parse_float(common::trim(*raw));
  // The finiteness test refuses a parse that succeeds with infinity or NaN. The message quotes the
  // raw text, so " nan " appears with its spaces.
  if (!v.ok() || !std::isfinite(*v)) {
    return err(expr_error(fmt::format(
        "invalid <domain {}=\"{}\"> literal: expected finite float", name, *raw)));
  }
  return std::optional<double>(*v);
}

// An unsigned 64-bit decimal: an optional '+', then one or more ASCII digits
// and nothing else.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both "" and a lone "+". In "++4" the second sign reaches the loop and fails there as a
  // non-digit.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a next
    // digit 5 gives exactly UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Folds only the ASCII letters of `s`; `lower` must already be in lower case. Nothing is trimmed,
// so " false" fails on its length.
bool ascii_lower_is(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

Result<ast::Domain, ParseError> parse_domain(Node element) {
  ast::Domain d;
  // The bounds are read before the children, so a bad bound is reported ahead of a bad
  // discretization.
  KIVO_TRY_ASSIGN(d.lower_bound, read_bound(element, "lowerBound"));
  KIVO_TRY_ASSIGN(d.upper_bound, read_bound(element, "upperBound"));

  std::string scratch;
  for (Node child : common::children(element)) {
    if (child.norm_name() != "discretization") continue;
    // A child without the attribute counts as "1" and also overrides: intervals="3" followed by a
    // bare child ends at 1. The text is not trimmed, so "4 " is refused.
    const std::string_view intervals = common::attr_or(child, "intervals", "1");
    const std::optional<uint64_t> n = parse_u64(intervals);
    if (!n) {
      return err(expr_error(fmt::format(
          "invalid <discretization intervals=\"{}\"> literal: expected positive integer",
          intervals)));
    }
    d.intervals = *n;
    if (const auto method = common::attr(child, "method")) {
      const std::string_view m = common::trim(*method);
      if (!m.empty()) d.method = std::string(m);
    }
  }
  // Tested after the loop, so a 0 in an earlier child is forgiven when a later child replaces it.
  if (d.intervals == 0) {
    return err(expr_error("invalid <domain>: <discretization intervals> must be >= 1"));
  }
  // The defaults serve this comparison alone; `d` keeps an absent bound absent. A lone
  // lowerBound="2" is compared with 1 and refused.
  const double lo = d.lower_bound.value_or(0.0);
  const double hi = d.upper_bound.value_or(1.0);
  if (!(lo < hi)) {
    return err(expr_error(fmt::format(
        "invalid <domain>: require lowerBound < upperBound (got lowerBound={}, upperBound={})",
        kivo_core::number_text(lo), kivo_core::number_text(hi))));
  }
  d.name = std::string(common::attr_or(element, "name", ""));
  d.span = common::span_of(element);
  return d;
}

Result<void, ParseError> collect_domains(Node section, std::vector<ast::Domain>& out) {
  std::string scratch;
  for (Node child : common::children(section)) {
    if (child.norm_name() != "domain") continue;
    KIVO_TRY_ASSIGN(auto d, parse_domain(child));
    out.push_back(std::move(d));
  }
  return kivo_core::Ok{};
}

ast::OrderedSet parse_ordered_set(Node section) {
  ast::OrderedSet set;
  std::string scratch;
  for (Node child : common::children(section)) {
    if (child.norm_name() != "element") continue;
    // Members keep document order, and duplicates or empty elements are kept as they come.
    set.members.push_back(common::text(child));
  }
  const std::string_view flag = common::attr_or(section, "static", "true");
  // Only these three words, in either case, turn the flag off. Other text, such as "no" or an
  // empty value, leaves the set static.
  set.is_static = !(ascii_lower_is(flag, "0") || ascii_lower_is(flag, "off") ||
                    ascii_lower_is(flag, "false"));
  set.name = std::string(common::attr_or(section, "name", ""));
  set.span = common::span_of(section);
  return set;
}

Result<ast::RecordDef, ParseError> parse_record_type(Node element) {
  ast::RecordDef rec;
  std::string scratch;
  for (Node child : common::children(element)) {
    if (child.norm_name() != "field") continue;
    // Algebraic is the role of a field that names none; role="state" on the field replaces it.
    KIVO_TRY_ASSIGN(auto field, types::parse_vardecl_extra(child, ast::Role::Algebraic, {}));
    rec.fields.push_back(std::move(field));
  }
  rec.name = std::string(common::attr_or(element, "name", ""));
  rec.span = common::span_of(element);
  return rec;
}

Result<void, ParseError> collect_record_types(Node section, std::vector<ast::RecordDef>& out) {
  std::string scratch;
  for (Node child : common::children(section)) {
    if (child.norm_name() != "recordtype") continue;
    // A refused field discards its whole record, because the push comes after the read.
    KIVO_TRY_ASSIGN(auto rec, parse_record_type(child));
    out.push_back(std::move(rec));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_syntax::parser::domains
