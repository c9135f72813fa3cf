// The raw tag scanner: plain byte searches, linear in the text.
#include "kivo_schema/xmlscan.hpp"

#include <fmt/format.h>

#include "kivo_schema/line_index.hpp"
#include "kivo_schema/text.hpp"

namespace kivo_schema::xmlscan {

namespace {

bool starts_with_at(std::string_view text, size_t pos, std::string_view what) {
  return pos <= text.size() && text.substr(pos).starts_with(what);
}

// Length of the Unicode white-space character at `pos`, 0 when none. Covers
// the ASCII controls, space, and the white space of the Latin-1 and general
// punctuation blocks in UTF-8.
size_t white_space_len(std::string_view text, size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == ' ' || (c >= 9 && c <= 13)) return 1;
  auto at = [&](size_t k) {
    return pos + k < text.size() ? static_cast<unsigned char>(text[pos + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}


}  // namespace

std::optional<size_t> tag_end(std::string_view text, size_t start) {
  char quote = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (quote == 0) {
      if (c == '"' || c == '\'') quote = c;
      else if (c == '>') return i;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return std::nullopt;
}

std::optional<RawTag> scan_tag(std::string_view text, size_t from) {
  while (from < text.size()) {
    size_t p = text.find('<', from);
    if (p == std::string_view::npos) return std::nullopt;
    from = p + 1;
    size_t rest = text.size() - p - 1;
    // Only markup after "<!" can be a comment or CDATA; most tags are not.
    const bool bang = rest >= 1 && text[p + 1] == '!';
    if (bang && rest >= 3 && starts_with_at(text, p + 1, "!--")) {
      size_t q = text.find("-->", p + 4);
      if (q == std::string_view::npos) return std::nullopt;
      from = q + 2;
      continue;
    }
    if (bang && rest >= 8 && starts_with_at(text, p + 1, "![CDATA[")) {
      size_t q = text.find("]]>", p + 9);
      if (q == std::string_view::npos) return std::nullopt;
      from = q + 2;
      continue;
    }
    if (rest >= 1 && (text[p + 1] == '!' || text[p + 1] == '?')) {
      size_t q = text.find('>', p + 1);
      if (q == std::string_view::npos) return std::nullopt;
      from = q + 1;
      continue;
    }
    bool is_close = rest >= 1 && text[p + 1] == '/';
    size_t name_start = p + 1 + (is_close ? 1 : 0);
    size_t name_end = name_start;
    while (name_end < text.size()) {
      char c = text[name_end];
      if (c == '/' || c == '>' || white_space_len(text, name_end) > 0) break;
      ++name_end;
    }
    if (name_end == name_start) continue;
    auto end = tag_end(text, p);
    if (!end) return std::nullopt;
    std::string_view inner = text.substr(p, *end - p);
    while (!inner.empty() && is_ascii_space(inner.back())) inner.remove_suffix(1);
    RawTag tag;
    tag.name = text.substr(name_start, name_end - name_start);
    tag.start = p;
    tag.end = *end;
    tag.is_close = is_close;
    tag.self_closing = !inner.empty() && inner.back() == '/';
    return tag;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, size_t>> top_level_children(std::string_view text) {
  std::vector<std::pair<std::string, size_t>> out;
  auto root = scan_tag(text, 0);
  if (!root || root->self_closing) return out;
  int32_t depth = 0;
  size_t pos = root->end + 1;
  while (pos < text.size()) {
    auto tag = scan_tag(text, pos);
    if (!tag) break;
    if (depth == 0 && !tag->is_close) out.emplace_back(std::string(tag->name), tag->start);
    if (tag->is_close) --depth;
    else if (!tag->self_closing) ++depth;
    if (depth < 0) break;
    pos = tag->end + 1;
  }
  return out;
}

std::optional<std::string> attr_value(std::string_view tag, std::string_view name) {
  size_t i = 0;
  size_t n = tag.size();
  if (i < n && tag[i] == '<') ++i;
  if (i < n && (tag[i] == '/' || tag[i] == '?')) ++i;
  // The element name.
  while (i < n && !is_ascii_space(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  while (i < n) {
    char c = tag[i];
    if (is_ascii_space(c) || c == '/' || c == '>') {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A stray quoted run: skip it whole so its content is never read as names.
      size_t q = tag.find(c, i + 1);
      if (q == std::string_view::npos) return std::nullopt;
      i = q + 1;
      continue;
    }
    size_t name_start = i;
    while (i < n && !is_ascii_space(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/' &&
           tag[i] != '"' && tag[i] != '\'')
      ++i;
    std::string_view attr = tag.substr(name_start, i - name_start);
    size_t j = i;
    while (j < n && is_ascii_space(tag[j])) ++j;
    if (j >= n || tag[j] != '=') continue;  // a name without a value
    ++j;
    while (j < n && is_ascii_space(tag[j])) ++j;
    if (j >= n || (tag[j] != '"' && tag[j] != '\'')) {
      if (attr == name) return std::nullopt;
      i = j;
      continue;
    }
    char quote = tag[j];
    size_t close = tag.find(quote, j + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (attr == name) return std::string(tag.substr(j + 1, close - j - 1));
    i = close + 1;
  }
  return std::nullopt;
}

std::string loc(std::string_view text, std::string_view file, size_t offset) {
  auto [line, col] = walk_line_col(text, std::min(offset, text.size()));
  return fmt::format("{}:{}:{}", file, line, col);
}

}  // namespace kivo_schema::xmlscan
