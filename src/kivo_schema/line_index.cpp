// The per-thread line index and the two lookup routes, which agree on every
// offset that lies on a character boundary.
#include "kivo_schema/line_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema {

namespace {

// One index per thread, so validations running in parallel do not replace each other's.
thread_local std::optional<LineIndex> scoped_index;
thread_local uint64_t scan_bytes_counter = 0;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a character: `é` takes two bytes but adds one.
size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

}  // namespace

LineIndex LineIndex::build(std::string_view text) {
  LineIndex idx;
  idx.newlines.reserve(text.size() / 64 + 1);
  idx.chars_at.reserve(text.size() / kStride + 1);
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The mark is stored before byte `i` is counted, so entry `m` holds the characters that
    // precede byte `m * kStride`.
    if (i % kStride == 0) idx.chars_at.push_back(chars);
    if (text[i] == '\n') idx.newlines.push_back(i);
    chars += is_continuation(text[i]) ? 0 : 1;
  }
  idx.data = text.data();
  idx.len = text.size();
  return idx;
}

std::pair<size_t, size_t> LineIndex::pos(std::string_view text, size_t offset) const {
  offset = std::min(offset, text.size());
  size_t k = static_cast<size_t>(std::partition_point(newlines.begin(), newlines.end(),
                                                      [&](size_t nl) { return nl < offset; }) -
                                 newlines.begin());
  size_t line_start = k == 0 ? 0 : newlines[k - 1] + 1;
  // A short distance is counted directly, without the marks.
  if (offset - line_start <= kStride) {
    std::string_view slice = text.substr(line_start, offset - line_start);
    scan_bytes_counter += slice.size();
    return {k + 1, count_chars(slice) + 1};
  }
  // Characters before `at`, from the mark at or below it.
  auto chars_before = [&](size_t at) {
    const size_t mark = at / kStride;
    const std::string_view rest = text.substr(mark * kStride, at - mark * kStride);
    scan_bytes_counter += rest.size();
    return chars_at[mark] + count_chars(rest);
  };
  return {k + 1, chars_before(offset) - chars_before(line_start) + 1};
}

// Scopes must end in the reverse order of their creation, or an older index would replace a newer
// one.
LineIndexScope::~LineIndexScope() { scoped_index = std::move(previous_); }

LineIndexScope line_index_scope(std::string_view text) {
  scan_bytes_counter += text.size();
  // The previous index is moved out before the new one takes its place. The new index knows `text`
  // only by address and length, so the text must stay alive and unchanged while the scope lasts.
  std::optional<LineIndex> previous = std::move(scoped_index);
  scoped_index = LineIndex::build(text);
  return LineIndexScope(std::move(previous));
}

std::pair<size_t, size_t> walk_line_col(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  scan_bytes_counter += offset;
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset; ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      col = 1;
    } else if (!is_continuation(c)) {
      ++col;
    }
  }
  return {line, col};
}

std::optional<std::pair<size_t, size_t>> line_col(std::string_view text, size_t offset) {
  // Both routes below clamp the offset, so without this test an offset past the end would give the
  // last position instead of nothing. An offset equal to the length is accepted.
  if (offset > text.size()) return std::nullopt;
  if (scoped_index && scoped_index->is_for(text)) return scoped_index->pos(text, offset);
  return walk_line_col(text, offset);
}

std::string offset_loc(std::string_view text, size_t offset, std::string_view file) {
  if (auto lc = line_col(text, offset)) return fmt::format("{}:{}:{}", file, lc->first, lc->second);
  return fmt::format("{}:1:1", file);
}

std::string node_loc(const kivo_syntax::xml::Node& node, std::string_view text, std::string_view file) {
  return offset_loc(text, static_cast<size_t>(node.start()), file);
}

// The total also includes the bytes read to build an index and never goes back, so a cost is
// measured as the difference between two calls.
uint64_t scan_bytes() { return scan_bytes_counter; }

}  // namespace kivo_schema
