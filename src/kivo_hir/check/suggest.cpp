// Name suggestions for unresolved references: the edit distance over
// Unicode characters and the few scope names closest to a written name.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/text.hpp"
#include "kivo_hir/check/check.hpp"

namespace kivo_hir::check::suggest {

namespace {

using kivo_core::text::decode_utf8;

// The character at byte `i` of `s` and its byte length. A byte that starts
// no valid UTF-8 sequence stands for itself, mapped past the Unicode range
// so that it only ever equals the same stray byte, never a real character.
std::pair<char32_t, size_t> char_at(std::string_view s, size_t i) {
  const auto d = decode_utf8(s, i);
  if (d.valid) return {d.cp, d.len};
  return {static_cast<char32_t>(0x110000u + static_cast<unsigned char>(s[i])), 1};
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += char_at(s, i).second) ++n;
  return n;
}

void decode(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = char_at(s, i);
    out.push_back(cp);
    i += len;
  }
}

// The edit distance with its working buffers kept between calls, so scoring
// a whole scope allocates only while the buffers grow. Characters both texts
// begin or end with are set aside first (they never change the distance).
// With a limit, only the band of cells within `limit` of the diagonal is
// filled and the walk stops once a whole row exceeds the limit, so the cost
// is the length times the limit; any distance above the limit is reported
// as `limit + 1`.
class EditDistance {
 public:
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  size_t operator()(std::string_view a, std::string_view b, size_t limit = kUnbounded) {
    decode(a, a_);
    decode(b, b_);
    std::span<const char32_t> x(a_);
    std::span<const char32_t> y(b_);
    size_t common = 0;
    while (common < x.size() && common < y.size() && x[common] == y[common]) ++common;
    x = x.subspan(common);
    y = y.subspan(common);
    common = 0;
    while (common < x.size() && common < y.size() &&
           x[x.size() - 1 - common] == y[y.size() - 1 - common])
      ++common;
    x = x.first(x.size() - common);
    y = y.first(y.size() - common);
    // `x` is the shorter rest.
    if (x.size() > y.size()) std::swap(x, y);
    const size_t nx = x.size();
    const size_t ny = y.size();
    if (ny - nx > limit) return limit + 1;
    if (nx == 0) return ny;
    // Cells further than `band` from the diagonal are never needed; their
    // value is taken as `cap`, above every distance that matters.
    const size_t band = std::min(limit, ny);
    const size_t cap = band + 1;
    row_.assign(nx + 1, cap);
    for (size_t j = 0; j <= std::min(nx, band); ++j) row_[j] = j;
    for (size_t i = 1; i <= ny; ++i) {
      const size_t lo = i > band ? i - band : 0;
      const size_t hi = std::min(nx, i + band);
      // The cell left of the band reads as out of reach.
      size_t left = cap;
      size_t diag = lo > 0 ? row_[lo - 1] : 0;
      size_t row_min = cap;
      for (size_t j = lo; j <= hi; ++j) {
        const size_t up = row_[j];
        size_t v;
        if (j == 0) {
          v = i <= band ? i : cap;
        } else {
          v = std::min({up + 1, left + 1, diag + (x[j - 1] == y[i - 1] ? 0 : 1)});
          if (v > cap) v = cap;
        }
        diag = up;
        row_[j] = v;
        left = v;
        row_min = std::min(row_min, v);
      }
      if (lo > 0) row_[lo - 1] = cap;
      if (row_min > limit) return limit + 1;
    }
    // Exact, or `cap` = limit + 1 when the band was narrower than the text.
    return row_[nx];
  }

 private:
  std::vector<char32_t> a_;
  std::vector<char32_t> b_;
  std::vector<size_t> row_;
};

}  // namespace

size_t levenshtein(std::string_view a, std::string_view b) { return EditDistance()(a, b); }

namespace {

// The names of all `scopes` close to `name`; no name may be in two of them.
std::vector<std::string> suggestions_in(std::string_view name,
                                        std::initializer_list<const Scope*> scopes) {
  constexpr size_t kMaxDistance = 2;
  constexpr size_t kMaxSuggestions = 3;

  EditDistance distance;
  const size_t name_chars = char_count(name);
  std::vector<std::pair<size_t, std::string_view>> close;
  for (const Scope* scope : scopes) {
    for (const std::string_view candidate : *scope) {
      const bool prefix = candidate.starts_with(name) || name.starts_with(candidate);
      if (!prefix) {
        // The distance is at least the difference in length; most names of
        // a scope are rejected here without filling a table.
        const size_t chars = char_count(candidate);
        const size_t gap = chars > name_chars ? chars - name_chars : name_chars - chars;
        if (gap > kMaxDistance) continue;
      }
      // Only a prefix is kept at any distance; for the others a distance
      // above the cut-off is all that matters.
      const size_t d = distance(name, candidate, prefix ? EditDistance::kUnbounded : kMaxDistance);
      if (d <= kMaxDistance || prefix) close.emplace_back(d, candidate);
    }
  }
  // Distance, then byte order of the name: a total order, so the result does
  // not depend on the order the set hands out its names.
  std::stable_sort(close.begin(), close.end());
  std::vector<std::string> out;
  std::string_view previous;
  for (size_t k = 0; k < close.size() && out.size() < kMaxSuggestions; ++k) {
    if (k > 0 && close[k].second == previous) continue;
    previous = close[k].second;
    out.emplace_back(previous);
  }
  return out;
}

}  // namespace

std::vector<std::string> suggestions(std::string_view name, const Scope& scope) {
  return suggestions_in(name, {&scope});
}

std::vector<std::string> suggestions(std::string_view name, const ModelScope& scope) {
  return suggestions_in(name, {&scope.global(), &scope.own()});
}

}  // namespace kivo_hir::check::suggest
