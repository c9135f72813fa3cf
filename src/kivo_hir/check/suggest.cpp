// Name suggestions for unresolved references: the edit distance over
// Unicode characters and the few scope names closest to a written name.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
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

// The edit distance with its two working buffers kept between calls, so
// scoring a whole scope allocates only while the buffers grow. Memory is
// linear in the shorter text: only its characters and one row are held, the
// longer text is decoded as the rows advance.
class EditDistance {
 public:
  size_t operator()(std::string_view a, std::string_view b) {
    size_t na = char_count(a);
    size_t nb = char_count(b);
    if (na > nb) {
      std::swap(a, b);
      std::swap(na, nb);
    }
    // `a` is now the shorter text.
    if (na == 0) return nb;
    shorter_.clear();
    for (size_t i = 0; i < a.size();) {
      const auto [cp, len] = char_at(a, i);
      shorter_.push_back(cp);
      i += len;
    }
    row_.resize(na + 1);
    for (size_t j = 0; j <= na; ++j) row_[j] = j;
    size_t i = 0;
    for (size_t pos = 0; pos < b.size();) {
      const auto [cp, len] = char_at(b, pos);
      pos += len;
      ++i;
      size_t diag = row_[0];  // the previous row's value left of the cell
      row_[0] = i;
      for (size_t j = 1; j <= na; ++j) {
        const size_t up = row_[j];
        row_[j] = std::min({up + 1, row_[j - 1] + 1, diag + (shorter_[j - 1] == cp ? 0 : 1)});
        diag = up;
      }
    }
    return row_[na];
  }

 private:
  std::vector<char32_t> shorter_;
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
    for (const std::string& candidate : *scope) {
      const bool prefix = candidate.starts_with(name) || name.starts_with(candidate);
      if (!prefix) {
        // The distance is at least the difference in length; most names of
        // a scope are rejected here without filling a table.
        const size_t chars = char_count(candidate);
        const size_t gap = chars > name_chars ? chars - name_chars : name_chars - chars;
        if (gap > kMaxDistance) continue;
      }
      const size_t d = distance(name, candidate);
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
