/*
 * Derives array shapes from dimension entries and expression tops, and compares them leniently.
 * Entries pass through one literal reader; what it cannot size becomes an axis of unknown size,
 * which matches any other. An expression with no known shape gives none, which callers must keep
 * apart from the empty shape of a scalar.
 */
#include "kivo_hir/check/shape.hpp"

#include <fmt/core.h>

#include <limits>

namespace kivo_hir::check::shape {

namespace se = kivo_core::surface_expr;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The digits of a decimal literal (trimmed, "+" dropped), or none when the
// entry is no literal.
std::optional<std::string_view> literal_digits(std::string_view entry) {
  // Trimming happens once, before the sign is dropped: ` +12 ` gives `12`, but `+ 12` is no
  // literal.
  std::string_view t = trimmed(entry);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  return t;
}

}  // namespace

std::string_view trimmed(std::string_view entry) {
  while (!entry.empty() && is_space(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && is_space(entry.back())) entry.remove_suffix(1);
  return entry;
}

bool is_decimal_literal(std::string_view entry) { return literal_digits(entry).has_value(); }

std::optional<uint64_t> literal_size(std::string_view entry) {
  const std::optional<std::string_view> digits = literal_digits(entry);
  if (!digits) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : *digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: 18446744073709551615 is accepted, and the same
    // digits ending in 6 give none.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<Shape> expr_shape(const se::Expr& e, const ArrayDims& arrays) {
  switch (e.kind()) {
    case se::Kind::Ref: {
      const auto& segments = e.get_if<se::Ref>()->segments;
      if (segments.size() != 1) return std::nullopt;
      const auto it = arrays.find(segments.front());
      if (it == arrays.end()) return std::nullopt;
      Shape s;
      s.reserve(it->second.size());
      // A symbolic entry keeps its axis without a size: `3`, `n` becomes [3, ?].
      for (const std::string& entry : it->second) s.push_back(literal_size(entry));
      return s;
    }
    case se::Kind::Num:
    case se::Kind::Bool:
    case se::Kind::Str:
    case se::Kind::Neg:
      return Shape{};
    case se::Kind::Array: {
      const auto& rows = e.get_if<se::Array>()->rows;
      if (rows.empty() || rows.front().empty()) return Shape{};
      const uint64_t n = rows.front().size();
      // One row is a vector: three elements give [3], while two rows of three give [2, 3].
      if (rows.size() == 1) return Shape{n};
      for (const auto& row : rows)
        if (row.size() != n) return Shape{n};
      return Shape{static_cast<uint64_t>(rows.size()), n};
    }
    default:
      return std::nullopt;
  }
}

bool shapes_compatible(const Shape& a, const Shape& b) {
  // Must precede the axis count test, which would reject a scalar against [3].
  if (a.empty() || b.empty()) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] && b[i] && *a[i] != *b[i]) return false;
  return true;
}

std::string shape_str(const Shape& s) {
  if (s.empty()) return "scalar";
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += ", ";
    if (s[i])
      out += fmt::format("{}", *s[i]);
    else
      out += '?';
  }
  out += ']';
  return out;
}

}  // namespace kivo_hir::check::shape
