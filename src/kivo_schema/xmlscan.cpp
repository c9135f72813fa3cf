// The raw tag scanner: plain byte searches, linear in the text.
#include "kivo_schema/xmlscan.hpp"

#include <array>
#include <cstdint>
#include <cstring>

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


// Byte classes inside a tag: what ends a tag name (ASCII white space, '/',
// '>'), a quote, and the lead bytes of the multi-byte white space that
// `white_space_len` reads. One table lookup per byte keeps the common bytes
// on a single predictable branch.
enum : uint8_t { kNameEnd = 1, kQuote = 2, kGt = 4, kWideLead = 8 };

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 9; c <= 13; ++c) t[c] = kNameEnd;
  t[' '] = kNameEnd;
  t['/'] = kNameEnd;
  t['>'] = kNameEnd | kGt;
  t['"'] = kQuote;
  t['\''] = kQuote;
  for (unsigned c : {0xC2u, 0xE1u, 0xE2u, 0xE3u}) t[c] = kWideLead;
  return t;
}

constexpr std::array<uint8_t, 256> kClass = make_classes();

uint8_t class_of(char c) { return kClass[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<size_t> tag_end(std::string_view text, size_t start) {
  const char* s = text.data();
  const size_t n = text.size();
  size_t i = start;
  while (i < n) {
    const uint8_t k = class_of(s[i]);
    if ((k & (kQuote | kGt)) == 0) {
      ++i;
      continue;
    }
    if (k & kGt) return i;
    // A quoted value ends at the next quote of its own kind.
    const void* q = std::memchr(s + i + 1, s[i], n - i - 1);
    if (q == nullptr) return std::nullopt;
    i = static_cast<size_t>(static_cast<const char*>(q) - s) + 1;
  }
  return std::nullopt;
}

std::optional<RawTag> scan_tag(std::string_view text, size_t from) {
  const char* s = text.data();
  const size_t n = text.size();
  while (from < n) {
    // Tags often follow one another directly: look at `from` before searching.
    size_t p = from;
    if (s[p] != '<') {
      const void* lt = std::memchr(s + from, '<', n - from);
      if (lt == nullptr) return std::nullopt;
      p = static_cast<size_t>(static_cast<const char*>(lt) - s);
    }
    from = p + 1;
    size_t rest = n - p - 1;
    // Only markup after "<!" can be a comment or CDATA; most tags are not.
    const bool bang = rest >= 1 && s[p + 1] == '!';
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
    if (rest >= 1 && (s[p + 1] == '!' || s[p + 1] == '?')) {
      size_t q = text.find('>', p + 1);
      if (q == std::string_view::npos) return std::nullopt;
      from = q + 1;
      continue;
    }
    bool is_close = rest >= 1 && s[p + 1] == '/';
    size_t name_start = p + 1 + (is_close ? 1 : 0);
    size_t name_end = name_start;
    // A quote inside the name opens a quoted run for the tag's end; note it so
    // that the end is then searched from the tag's start as a whole.
    bool quote_in_name = false;
    while (name_end < n) {
      const uint8_t k = class_of(s[name_end]);
      if (k != 0) {
        if (k & kNameEnd) break;
        if ((k & kWideLead) && white_space_len(text, name_end) > 0) break;
        if (k & kQuote) quote_in_name = true;
      }
      ++name_end;
    }
    if (name_end == name_start) continue;
    // Without quotes before it the name holds no '>' and opens no quoted run,
    // so the tag's end is the first unquoted '>' from the name's end on.
    auto end = tag_end(text, quote_in_name ? p : name_end);
    if (!end) return std::nullopt;
    size_t last = *end;
    // The text before '>' ends with '/' (after ASCII white space) in a
    // self-closing tag; the '<' at `p` stops the walk.
    while (last > p && is_ascii_space(s[last - 1])) --last;
    RawTag tag;
    tag.name = text.substr(name_start, name_end - name_start);
    tag.start = p;
    tag.end = *end;
    tag.is_close = is_close;
    tag.self_closing = last > p && s[last - 1] == '/';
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

std::optional<std::string_view> attr_value(std::string_view tag, std::string_view name) {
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
    if (attr == name) return tag.substr(j + 1, close - j - 1);
    i = close + 1;
  }
  return std::nullopt;
}

std::string loc(std::string_view text, std::string_view file, size_t offset) {
  auto [line, col] = walk_line_col(text, std::min(offset, text.size()));
  return fmt::format("{}:{}:{}", file, line, col);
}

}  // namespace kivo_schema::xmlscan
