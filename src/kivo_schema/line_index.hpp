// Byte offset to 1-based line and column (in characters) of a document text,
// through a per-thread index installed for the text under validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo_syntax::xml {
class Node;
}

namespace kivo_schema {

// The line feeds of one text, recognised by the text's address and length.
struct LineIndex {
  std::vector<size_t> newlines;  // offsets of every byte 10, ascending
  // Characters before each multiple of kStride bytes, so that a column on a
  // long line is counted from the nearest mark, not from the line start.
  static constexpr size_t kStride = 4096;
  std::vector<size_t> chars_at;
  const char* data = nullptr;
  size_t len = 0;

  static LineIndex build(std::string_view text);
  bool is_for(std::string_view text) const { return text.data() == data && text.size() == len; }
  // Line and column of `offset` (at most the text length) by binary search.
  std::pair<size_t, size_t> pos(std::string_view text, size_t offset) const;
};

// Puts back the index that was installed before it when it ends.
class LineIndexScope {
 public:
  explicit LineIndexScope(std::optional<LineIndex> previous) : previous_(std::move(previous)) {}
  ~LineIndexScope();
  LineIndexScope(const LineIndexScope&) = delete;
  LineIndexScope& operator=(const LineIndexScope&) = delete;

 private:
  std::optional<LineIndex> previous_;
};

// Installs the index of `text` for this thread until the scope ends.
[[nodiscard]] LineIndexScope line_index_scope(std::string_view text);

// Line and column of `offset`, nothing past the end; uses the installed index
// when it was built for this very text, else walks the text.
std::optional<std::pair<size_t, size_t>> line_col(std::string_view text, size_t offset);

// Line and column by walking the text from its start (offset at most its length).
std::pair<size_t, size_t> walk_line_col(std::string_view text, size_t offset);

// "file:line:col" of the node's start in `text`, or "file:1:1".
std::string node_loc(const kivo_syntax::xml::Node& node, std::string_view text, std::string_view file);
// "file:line:col" of a byte offset, or "file:1:1" past the end.
std::string offset_loc(std::string_view text, size_t offset, std::string_view file);

// Bytes walked by the lookups of this thread.
uint64_t scan_bytes();

}  // namespace kivo_schema
