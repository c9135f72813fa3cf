// Builds the read-only XML element tree from expat's events, recording the
// byte range of every node, and answers the node handles' queries.
#include "kivo_syntax/xml/tree.hpp"

#include "kivo_syntax/xml/name_form.hpp"

#include "kivo_core/text.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

namespace kivo_syntax::xml {

using detail::kNone;
using detail::Rec;

namespace {

// Separates namespace URI, local name and prefix in the names expat reports.
// The byte 0xFF never occurs in UTF-8, so it cannot clash with any name or URI.
constexpr char kNsSep = '\xFF';

// Splits expat's "uri SEP local SEP prefix" (or "uri SEP local", or "local").
void split_name(std::string_view raw, std::string& local, std::string& prefix,
                std::string& uri) {
  const size_t a = raw.find(kNsSep);
  if (a == std::string_view::npos) {
    local.assign(raw);
    return;
  }
  uri.assign(raw.substr(0, a));
  const std::string_view rest = raw.substr(a + 1);
  const size_t b = rest.find(kNsSep);
  if (b == std::string_view::npos) {
    local.assign(rest);
  } else {
    local.assign(rest.substr(0, b));
    prefix.assign(rest.substr(b + 1));
  }
}

// "line L, column C" of a byte offset: lines break at LF, CR or CR LF, as in
// XML; columns count characters (UTF-8 lead bytes) from 1. A leading byte
// order mark takes no column.
std::string position_at(std::string_view text, uint64_t offset) {
  offset = std::min<uint64_t>(offset, text.size());
  uint64_t line = 1, column = 1;
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" && offset >= 3 ? 3 : 0;
  for (; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < offset && text[i + 1] == '\n') ++i;
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// A hash of a name, eight bytes at a step (names with their namespace URI
// run to dozens of bytes).
uint32_t name_hash(std::string_view key) {
  uint64_t h = key.size();
  const auto step = [&h](uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    step(w);
  }
  uint64_t tail = 0;
  if (i < key.size()) std::memcpy(&tail, key.data() + i, key.size() - i);
  step(tail);
  return static_cast<uint32_t>(h >> 32);
}

struct ByteCounts {
  uint64_t angles = 0;  // '<'
  uint64_t equals = 0;  // '='
};

// The bytes of `word` equal to `byte` (exact: no borrow crosses bytes).
inline uint64_t bytes_equal(uint64_t word, unsigned char byte) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  const uint64_t x = word ^ (0x0101010101010101ULL * byte);
  const uint64_t zero_high = ~(((x & kLow7) + kLow7) | x | kLow7);
  // One bit per matching byte, summed by a multiply into the top byte.
  return ((zero_high >> 7) * 0x0101010101010101ULL) >> 56;
}

// One pass over the text, eight bytes at a time.
ByteCounts count_angles_and_equals(std::string_view text) {
  ByteCounts c;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    c.angles += bytes_equal(word, '<');
    c.equals += bytes_equal(word, '=');
  }
  for (; i < text.size(); ++i) {
    c.angles += text[i] == '<';
    c.equals += text[i] == '=';
  }
  return c;
}

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The byte ranges of the attributes of one well-formed start tag, in the
// order written; namespace declarations (xmlns, xmlns:p) are left out, as
// expat leaves them out of the attribute list. The scan resumes where the
// previous attribute ended, so a tag costs one pass over its bytes.
struct AttrRange {
  uint64_t start, end;
  uint32_t qname_len;
};
void attribute_ranges(std::string_view tag, uint64_t base, std::vector<AttrRange>& out) {
  out.clear();
  size_t i = 1;  // past '<'
  while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const size_t name_start = i;
    while (i < tag.size() && !is_xml_space(tag[i]) && tag[i] != '=') ++i;
    const std::string_view qname = tag.substr(name_start, i - name_start);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    if (i >= tag.size()) break;
    const char quote = tag[i];
    const size_t close = tag.find(quote, i + 1);
    if (close == std::string_view::npos) break;
    i = close + 1;
    if (qname == "xmlns" || qname.starts_with("xmlns:")) continue;
    out.push_back(AttrRange{base + name_start, base + i, static_cast<uint32_t>(qname.size())});
  }
}

}  // namespace

// Receives expat's callbacks and appends nodes to the tree under construction.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  std::string_view text;
  detail::TreeData* d = nullptr;
  uint64_t node_limit = 0;
  std::vector<uint32_t> open;     // open elements, the document node at the bottom
  std::vector<uint32_t> open_last;  // the last child of each open element so far
  uint32_t open_text = kNone;     // the text node still taking character data
  uint64_t prolog_end = 0;        // end of the last event before the root element
  std::string failure;            // our own refusal; set once, then the parser stops
  // The raw names seen so far (as expat reports them, namespace included)
  // in an open-addressing table: a power of two of slots, at most half full.
  struct NameSlot {
    uint32_t hash = 0;
    uint32_t id_plus_one = 0;  // 0: free
  };
  TextArena name_keys;
  std::vector<std::string_view> keys;  // by name id, held by name_keys
  std::vector<NameSlot> name_slots = std::vector<NameSlot>(256);
  std::vector<AttrRange> ranges;  // of the start tag being read

  uint64_t index() const { return static_cast<uint64_t>(XML_GetCurrentByteIndex(parser)); }
  uint64_t count() const { return static_cast<uint64_t>(XML_GetCurrentByteCount(parser)); }
  bool stopped() const { return !failure.empty(); }

  void fail(uint64_t offset, std::string_view what) {
    if (stopped()) return;
    failure = fmt::format("{}: {}", position_at(text, offset), what);
    XML_StopParser(parser, XML_FALSE);
  }

  // Appends a node under the innermost open element; kNone when the node
  // limit is reached (the parser is then stopped).
  uint32_t add_node(NodeKind kind, uint64_t start, uint64_t end) {
    if (d->nodes.size() >= node_limit) {
      fail(start, fmt::format("the document has more nodes than the limit of {}", node_limit));
      return kNone;
    }
    const uint32_t id = static_cast<uint32_t>(d->nodes.size());
    const uint32_t parent = open.back();
    Rec& r = d->nodes.emplace_back();
    r.set_kind(kind);
    r.start = start;
    r.end = end;
    r.parent = parent;
    uint32_t& last = open_last.back();
    if (last == kNone)
      d->nodes[parent].first_child = id;
    else
      d->nodes[last].next_sibling = id;
    last = id;
    if (open.size() == 1) prolog_end = end;
    return id;
  }

  uint32_t intern(std::string_view key) {
    const uint32_t hash = name_hash(key);
    size_t mask = name_slots.size() - 1;
    size_t i = hash & mask;
    for (; name_slots[i].id_plus_one != 0; i = (i + 1) & mask) {
      const NameSlot& s = name_slots[i];
      if (s.hash == hash && keys[s.id_plus_one - 1] == key) return s.id_plus_one - 1;
    }
    const uint32_t id = static_cast<uint32_t>(d->names.size());
    detail::Name& n = d->names.emplace_back();
    split_name(key, n.local_name, n.prefix, n.namespace_uri);
    append_comparison_form(n.norm, n.local_name);
    d->norms.push_back(n.norm);
    keys.push_back(name_keys.keep(key));
    name_slots[i] = NameSlot{hash, id + 1};
    if (2 * keys.size() > name_slots.size()) {
      std::vector<NameSlot> old(name_slots.size() * 2);
      old.swap(name_slots);
      mask = name_slots.size() - 1;
      for (const NameSlot& s : old) {
        if (s.id_plus_one == 0) continue;
        size_t k = s.hash & mask;
        while (name_slots[k].id_plus_one != 0) k = (k + 1) & mask;
        name_slots[k] = s;
      }
    }
    return id;
  }

  void append_content(Rec& r, const char* s, size_t len) {
    r.content_begin = d->text.size();
    r.content_size = len;
    d->text.append(s, len);
  }

  static TreeBuilder& self(void* p) { return *static_cast<TreeBuilder*>(p); }
  static kivo_core::Result<Tree, std::string> read_with_expat(std::string_view text, uint64_t node_limit);

  static void on_start(void* p, const XML_Char* name, const XML_Char** atts) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    // Until the end tag is seen the element ends with its start tag.
    const uint32_t id = b.add_node(NodeKind::Element, i, i + b.count());
    if (id == kNone) return;
    const uint32_t name_id = b.intern(name);
    const size_t attr_begin = b.d->attrs.size();
    if (*atts != nullptr) attribute_ranges(b.text.substr(i, b.count()), i, b.ranges);
    size_t k = 0;
    for (const XML_Char** a = atts; *a != nullptr; a += 2, ++k) {
      const uint32_t attr_name = b.intern(a[0]);
      detail::AttrRec& at = b.d->attrs.emplace_back();
      at.value = b.d->values.keep(std::string_view(a[1]));
      at.name = attr_name;
      if (k < b.ranges.size()) {
        at.start = b.ranges[k].start;
        at.end = b.ranges[k].end;
        at.qname_len = b.ranges[k].qname_len;
      }
    }
    if (b.d->attrs.size() > kNone) {
      b.fail(i, "the document has too many attributes");
      return;
    }
    Rec& r = b.d->nodes[id];
    r.name = name_id;
    r.content_begin = attr_begin;
    r.content_size = b.d->attrs.size() - attr_begin;
    b.open.push_back(id);
    b.open_last.push_back(kNone);
  }

  static void on_end(void* p, const XML_Char*) {
    TreeBuilder& b = self(p);
    if (b.stopped() || b.open.size() < 2) return;
    b.open_text = kNone;
    Rec& r = b.d->nodes[b.open.back()];
    b.open.pop_back();
    b.open_last.pop_back();
    // An empty-element tag reports its end as an empty event; the element
    // then ends where its start tag ended, which r.end already holds.
    if (const uint64_t c = b.count(); c != 0) r.end = b.index() + c;
  }

  // Opens a text node at the current event unless one is open already.
  Rec* text_node() {
    if (open_text == kNone) {
      const uint64_t i = index();
      open_text = add_node(NodeKind::Text, i, i);
      if (open_text == kNone) return nullptr;
      d->nodes[open_text].content_begin = d->text.size();
    }
    return &d->nodes[open_text];
  }

  // Character data comes in pieces (lines, references, CDATA contents); the
  // pieces of one run of text join into one node.
  static void on_text(void* p, const XML_Char* s, int len) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    Rec* r = b.text_node();
    if (r == nullptr) return;
    // The open text node's content always sits at the end of the buffer.
    b.d->text.append(s, static_cast<size_t>(len));
    r->content_size += static_cast<uint64_t>(len);
    r->end = b.index() + b.count();
  }

  // CDATA markup belongs to the text node's range.
  static void on_cdata_edge(void* p) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    if (Rec* r = b.text_node()) r->end = b.index() + b.count();
  }

  static void on_comment(void* p, const XML_Char* data) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    const uint32_t id = b.add_node(NodeKind::Comment, i, i + b.count());
    if (id == kNone) return;
    b.append_content(b.d->nodes[id], data, std::char_traits<char>::length(data));
  }

  static void on_pi(void* p, const XML_Char* target, const XML_Char* data) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    const uint32_t id = b.add_node(NodeKind::ProcessingInstruction, i, i + b.count());
    if (id == kNone) return;
    const uint32_t name_id = b.intern(target);
    Rec& r = b.d->nodes[id];
    r.name = name_id;
    b.append_content(r, data, std::char_traits<char>::length(data));
  }

  static void on_xml_decl(void* p, const XML_Char*, const XML_Char*, int) {
    TreeBuilder& b = self(p);
    b.prolog_end = b.index() + b.count();
  }

  // Refused outright: without a document type there are no entity
  // declarations to expand, so entity expansion attacks cannot start.
  static void on_doctype(void* p, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    TreeBuilder& b = self(p);
    // expat reports the declaration late (after its name or identifiers);
    // it starts at the first non-blank byte after the previous prolog event.
    uint64_t at = b.prolog_end;
    while (at < b.text.size() &&
           (b.text[at] == ' ' || b.text[at] == '\t' || b.text[at] == '\r' || b.text[at] == '\n'))
      ++at;
    b.fail(at, "document type declarations are not allowed");
  }
};

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

inline bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Reads the plain form that nearly every document takes, straight into the
// tree, several times faster than expat's events: ASCII names with at most
// one prefix, the five predefined entities and character references, UTF-8
// text, comments, an optional XML declaration of version 1.0. It gives up
// (read() is false) on anything else — a carriage return, CDATA, a document
// type, a processing instruction, a name outside ASCII, a duplicate or
// namespaced-but-undeclared name, any fault at all, or the node limit — and
// the caller then reads the text with expat, so that every verdict and
// every message outside the plain form stays expat's own. Within the plain
// form it builds the very tree the expat reading builds.
class PlainReader {
 public:
  explicit PlainReader(TreeBuilder& b) : b_(b), t_(b.text), d_(*b.d) {}

  bool read() {
    size_t i = b_.prolog_end;  // past a byte order mark
    if (t_.substr(i, 5) == "<?xml") {
      if (!xml_decl(i)) return false;
    }
    bool seen_root = false;
    while (true) {
      // Between markup outside the root only blanks may stand.
      while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n')) ++i;
      if (i >= t_.size()) return seen_root;
      if (t_[i] != '<') return false;
      if (t_.substr(i, 4) == "<!--") {
        if (!comment(i)) return false;
        continue;
      }
      if (seen_root) return false;
      if (!element(i)) return false;
      seen_root = true;
    }
  }

 private:
  struct Binding {
    std::string_view prefix;  // empty: the default namespace
    std::string_view uri;
  };
  struct RawAttr {
    std::string_view qname;
    size_t value_at, value_len;  // into values_
    uint64_t start, end;
  };
  struct Open {
    std::string_view qname;
    size_t bindings;  // bindings_ in force outside the element
  };

  bool room_for_node() const { return d_.nodes.size() < b_.node_limit; }

  // A name at `i`: NCName, or NCName ':' NCName; `colon` is its position or npos.
  bool qname(size_t& i, size_t& colon) const {
    colon = std::string_view::npos;
    const size_t start = i;
    if (i >= t_.size() || !is_name_start(static_cast<unsigned char>(t_[i]))) return false;
    ++i;
    while (i < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i]);
      if (is_name_char(c)) {
        ++i;
      } else if (c == ':' && colon == std::string_view::npos && i + 1 < t_.size() &&
                 is_name_start(static_cast<unsigned char>(t_[i + 1]))) {
        colon = i - start;
        ++i;
      } else {
        break;
      }
    }
    return true;
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
  void skip_blanks(size_t& i) const {
    while (i < t_.size() && is_blank(t_[i])) ++i;
  }

  // One UTF-8 sequence of a character XML allows, from a lead byte >= 0x80
  // at `i`; refuses overlong forms, surrogates, U+FFFE and U+FFFF, code
  // points past U+10FFFF and, to stay clear of every corner, the C1 controls.
  bool utf8(size_t& i) const {
    const auto at = [&](size_t k) { return k < t_.size() ? static_cast<unsigned char>(t_[k]) : 0u; };
    const unsigned c = at(i);
    const auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1) || (c == 0xC2 && at(i + 1) < 0xA0)) return false;
      i += 2;
      return true;
    }
    if (c >= 0xE0 && c <= 0xEF) {
      const unsigned c1 = at(i + 1);
      if (!cont(i + 1) || !cont(i + 2)) return false;
      if (c == 0xE0 && c1 < 0xA0) return false;
      if (c == 0xED && c1 >= 0xA0) return false;
      if (c == 0xEF && c1 == 0xBF && at(i + 2) >= 0xBE) return false;
      i += 3;
      return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      const unsigned c1 = at(i + 1);
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if (c == 0xF0 && c1 < 0x90) return false;
      if (c == 0xF4 && c1 >= 0x90) return false;
      i += 4;
      return true;
    }
    return false;
  }

  // A reference at `i` (its '&'), decoded onto `out`.
  bool reference(size_t& i, std::string& out) const {
    const size_t semi = t_.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) return false;
    const std::string_view ref = t_.substr(i + 1, semi - i - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty() || digits.size() > 8) return false;
      uint32_t cp = 0;
      for (const char ch : digits) {
        uint32_t v;
        if (ch >= '0' && ch <= '9') v = static_cast<uint32_t>(ch - '0');
        else if (hex && ch >= 'a' && ch <= 'f') v = static_cast<uint32_t>(ch - 'a' + 10);
        else if (hex && ch >= 'A' && ch <= 'F') v = static_cast<uint32_t>(ch - 'A' + 10);
        else return false;
        cp = cp * (hex ? 16 : 10) + v;
      }
      const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
      if (!allowed) return false;
      kivo_core::text::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return false;
    }
    i = semi + 1;
    return true;
  }

  // `<?xml version="1.0" [encoding="UTF-8"] [standalone="yes"|"no"] ?>` at `i`.
  bool xml_decl(size_t& i) const {
    size_t k = i + 5;
    const auto pseudo = [&](std::string_view name, std::initializer_list<std::string_view> values) {
      size_t j = k;
      if (j >= t_.size() || !is_blank(t_[j])) return false;
      skip_blanks(j);
      if (t_.substr(j, name.size()) != name) return false;
      j += name.size();
      skip_blanks(j);
      if (j >= t_.size() || t_[j] != '=') return false;
      ++j;
      skip_blanks(j);
      if (j >= t_.size() || (t_[j] != '"' && t_[j] != '\'')) return false;
      const char q = t_[j];
      const size_t close = t_.find(q, j + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view v = t_.substr(j + 1, close - j - 1);
      if (std::find(values.begin(), values.end(), v) == values.end()) return false;
      k = close + 1;
      return true;
    };
    if (!pseudo("version", {"1.0"})) return false;
    pseudo("encoding", {"UTF-8", "utf-8"});
    pseudo("standalone", {"yes", "no"});
    skip_blanks(k);
    if (t_.substr(k, 2) != "?>") return false;
    b_.prolog_end = k + 2;
    i = k + 2;
    return true;
  }

  // `<!-- … -->` at `i`, as a comment node under the innermost open element.
  bool comment(size_t& i) {
    const size_t body = i + 4;
    const size_t dashes = t_.find("--", body);
    if (dashes == std::string_view::npos || dashes + 2 >= t_.size() || t_[dashes + 2] != '>') return false;
    for (size_t k = body; k < dashes;) {
      const unsigned char c = static_cast<unsigned char>(t_[k]);
      if (c >= 0x80) {
        if (!utf8(k)) return false;
      } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
        return false;
      } else {
        ++k;
      }
    }
    if (!room_for_node()) return false;
    b_.open_text = kNone;
    const uint32_t id = b_.add_node(NodeKind::Comment, i, dashes + 3);
    b_.append_content(d_.nodes[id], t_.data() + body, dashes - body);
    i = dashes + 3;
    return true;
  }

  // Character data from `i` to the next '<', appended to the open text node.
  bool text(size_t& i) {
    const size_t start = i;
    scratch_.clear();
    size_t run = i;  // start of the bytes not yet copied to scratch_
    while (i < t_.size() && t_[i] != '<') {
      const unsigned char c = static_cast<unsigned char>(t_[i]);
      if (c >= 0x80) {
        if (!utf8(i)) return false;
      } else if (c == '&') {
        scratch_.append(t_.data() + run, i - run);
        if (!reference(i, scratch_)) return false;
        run = i;
      } else if (c == '>') {
        if (i >= start + 2 && t_[i - 1] == ']' && t_[i - 2] == ']') return false;
        ++i;
      } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
        return false;
      } else {
        ++i;
      }
    }
    if (i == start) return true;
    if (!room_for_node()) return false;
    const uint32_t id = b_.add_node(NodeKind::Text, start, i);
    Rec& r = d_.nodes[id];
    r.content_begin = d_.text.size();
    if (scratch_.empty()) {
      d_.text.append(t_.data() + start, i - start);
    } else {
      d_.text.append(scratch_);
      d_.text.append(t_.data() + run, i - run);
    }
    r.content_size = d_.text.size() - r.content_begin;
    b_.open_text = kNone;
    return true;
  }

  // The namespace of a prefix in force, or nothing when it is not bound.
  std::optional<std::string_view> lookup(std::string_view prefix) const {
    for (size_t k = bindings_.size(); k-- > 0;)
      if (bindings_[k].prefix == prefix) return bindings_[k].uri;
    if (prefix.empty()) return std::string_view();
    return std::nullopt;  // the reserved prefix xml too: expat reads it
  }

  // The name as expat reports it: "uri SEP local SEP prefix", "uri SEP
  // local" or "local".
  std::string_view expanded(std::string_view qname, size_t colon, bool is_attribute, std::string& out) const {
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (prefix.empty() && is_attribute) return local;
    const auto uri = lookup(prefix);
    if (!uri || (!prefix.empty() && uri->empty())) return {};
    if (uri->empty()) return local;
    out.assign(*uri);
    out += kNsSep;
    out += local;
    if (!prefix.empty()) {
      out += kNsSep;
      out += prefix;
    }
    return out;
  }

  // The tree's number of a name as written, through a small cache of the
  // names last seen: most documents repeat a few dozen names, and their
  // expanded form (namespace included) costs a copy and a longer hash. A
  // change of the namespaces in force empties the cache. kNone: the prefix
  // is not bound.
  uint32_t name_id(std::string_view qname, size_t colon, bool is_attribute) {
    const size_t n = qname.size();
    const size_t h = (n * 131 + static_cast<unsigned char>(qname[0]) * 31 +
                      static_cast<unsigned char>(qname[n - 1]) * 7 + static_cast<unsigned char>(qname[n / 2])) &
                     (kCacheHalf - 1);
    Slot& slot = cache_[h + (is_attribute ? kCacheHalf : 0)];
    if (slot.generation == generation_ && slot.len == n && std::memcmp(slot.data, qname.data(), n) == 0)
      return slot.id;
    const std::string_view key = expanded(qname, colon, is_attribute, key_);
    if (key.empty()) return kNone;
    const uint32_t id = b_.intern(key);
    slot = Slot{qname.data(), static_cast<uint32_t>(n), generation_, id};
    return id;
  }

  // The element at `i` and everything inside it, without recursion.
  bool element(size_t& i) {
    std::vector<Open> open;
    do {
      if (t_.substr(i, 2) == "</") {
        if (open.empty()) return false;
        size_t k = i + 2, colon;
        if (!qname(k, colon)) return false;
        if (t_.substr(i + 2, k - i - 2) != open.back().qname) return false;
        skip_blanks(k);
        if (k >= t_.size() || t_[k] != '>') return false;
        b_.open_text = kNone;
        Rec& r = d_.nodes[b_.open.back()];
        r.end = k + 1;
        b_.open.pop_back();
        b_.open_last.pop_back();
        if (bindings_.size() != open.back().bindings) {
          bindings_.resize(open.back().bindings);
          ++generation_;
        }
        open.pop_back();
        i = k + 1;
      } else if (t_.substr(i, 4) == "<!--") {
        if (open.empty() || !comment(i)) return false;
      } else if (t_[i] == '<') {
        bool empty = false;
        if (!start_tag(i, open, empty)) return false;
        if (empty && open.empty()) return true;
      } else {
        if (open.empty() || !text(i)) return false;
      }
      if (open.empty()) return true;
    } while (i < t_.size());
    return false;
  }

  // A start tag at `i`; `empty` when it is an empty-element tag.
  bool start_tag(size_t& i, std::vector<Open>& open, bool& empty) {
    const size_t start = i;
    size_t k = i + 1, colon;
    if (!qname(k, colon)) return false;
    const std::string_view name = t_.substr(i + 1, k - i - 1);
    const size_t name_colon = colon;
    attrs_.clear();
    values_.clear();
    const size_t outer_bindings = bindings_.size();
    while (true) {
      const size_t before = k;
      skip_blanks(k);
      if (k >= t_.size()) return false;
      if (t_[k] == '>') {
        ++k;
        break;
      }
      if (t_[k] == '/') {
        if (k + 1 >= t_.size() || t_[k + 1] != '>') return false;
        k += 2;
        empty = true;
        break;
      }
      if (k == before) return false;  // attributes stand apart
      const size_t attr_start = k;
      if (!qname(k, colon)) return false;
      const std::string_view aname = t_.substr(attr_start, k - attr_start);
      skip_blanks(k);
      if (k >= t_.size() || t_[k] != '=') return false;
      ++k;
      skip_blanks(k);
      if (k >= t_.size() || (t_[k] != '"' && t_[k] != '\'')) return false;
      const char quote = t_[k];
      ++k;
      const size_t value_at = values_.size();
      size_t run = k;
      while (true) {
        if (k >= t_.size()) return false;
        const unsigned char c = static_cast<unsigned char>(t_[k]);
        if (c == static_cast<unsigned char>(quote)) break;
        if (c >= 0x80) {
          if (!utf8(k)) return false;
        } else if (c == '&') {
          values_.append(t_.data() + run, k - run);
          if (!reference(k, values_)) return false;
          run = k;
        } else if (c == '<') {
          return false;
        } else if (c == '\t' || c == '\n') {
          // Attribute values are normalised: each blank becomes a space.
          values_.append(t_.data() + run, k - run);
          values_ += ' ';
          run = ++k;
        } else if (c < 0x20 || c == 0x7F) {
          return false;
        } else {
          ++k;
        }
      }
      values_.append(t_.data() + run, k - run);
      ++k;  // past the closing quote
      if (aname == "xmlns" || aname.starts_with("xmlns:")) {
        const std::string_view uri(values_.data() + value_at, values_.size() - value_at);
        const std::string_view prefix = aname == "xmlns" ? std::string_view() : aname.substr(6);
        if (uri.empty() || uri == kXmlNamespace || uri == kXmlnsNamespace || prefix == "xml" ||
            prefix == "xmlns")
          return false;
        for (size_t m = outer_bindings; m < bindings_.size(); ++m)
          if (bindings_[m].prefix == prefix) return false;
        bindings_.push_back(Binding{prefix, uri_texts_.keep(uri)});
        values_.resize(value_at);
        continue;
      }
      attrs_.push_back(RawAttr{aname, value_at, values_.size() - value_at, attr_start, k});
    }

    // Names in the namespaces now in force; a repeated name is a fault.
    if (!room_for_node()) return false;
    if (bindings_.size() != outer_bindings) ++generation_;
    const uint32_t element_name = name_id(name, name_colon, false);
    if (element_name == kNone) return false;
    b_.open_text = kNone;
    const uint32_t id = b_.add_node(NodeKind::Element, start, k);
    d_.nodes[id].name = element_name;
    const size_t attr_begin = d_.attrs.size();
    for (size_t a = 0; a < attrs_.size(); ++a) {
      const RawAttr& ra = attrs_[a];
      const uint32_t attr_name = name_id(ra.qname, ra.qname.find(':'), true);
      if (attr_name == kNone) return false;
      const detail::Name& n = d_.names[attr_name];
      // Two prefixes of one namespace make the same name.
      for (size_t m = attr_begin; m < d_.attrs.size(); ++m) {
        const detail::Name& o = d_.names[d_.attrs[m].name];
        if (o.local_name == n.local_name && o.namespace_uri == n.namespace_uri) return false;
      }
      detail::AttrRec& at = d_.attrs.emplace_back();
      at.value = d_.values.keep(std::string_view(values_.data() + ra.value_at, ra.value_len));
      at.start = ra.start;
      at.end = ra.end;
      at.qname_len = static_cast<uint32_t>(ra.qname.size());
      at.name = attr_name;
    }
    if (d_.attrs.size() > kNone) return false;
    Rec& r = d_.nodes[id];
    r.content_begin = attr_begin;
    r.content_size = d_.attrs.size() - attr_begin;
    i = k;
    if (empty) {
      if (bindings_.size() != outer_bindings) {
        bindings_.resize(outer_bindings);
        ++generation_;
      }
      return true;
    }
    b_.open.push_back(id);
    b_.open_last.push_back(kNone);
    open.push_back(Open{name, outer_bindings});
    return true;
  }

  static constexpr size_t kCacheHalf = 256;
  struct Slot {
    const char* data = nullptr;
    uint32_t len = 0;
    uint32_t generation = 0;  // valid only while it equals generation_
    uint32_t id = 0;
  };

  TreeBuilder& b_;
  std::string_view t_;
  std::array<Slot, 2 * kCacheHalf> cache_{};
  uint32_t generation_ = 1;
  detail::TreeData& d_;
  std::vector<Binding> bindings_;
  TextArena uri_texts_;
  std::vector<RawAttr> attrs_;
  std::string values_;   // decoded values of the start tag being read
  std::string key_;      // the expanded name being interned
  std::string scratch_;  // decoded character data
};

}  // namespace

namespace {

// Starts the tree of `text` in `b`: reserves so that arrays rarely regrow
// while reading, and opens the document node.
void start_tree(TreeBuilder& b, detail::TreeData& d, std::string_view text, uint64_t node_limit) {
  b.text = text;
  b.d = &d;
  b.node_limit = node_limit;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") b.prolog_end = 3;

  // Every element, comment and PI starts at a '<', at most one text node
  // follows each '<' (or precedes the first) and every attribute has its
  // '='; reserve pages never written are never touched. The caps keep the
  // reserve proportional to the text for garbage input (a megabyte of '<');
  // real documents hold well under one node per 8 bytes and one attribute
  // per 16, and arrays simply grow past the reserve when they do not.
  const ByteCounts counts = count_angles_and_equals(text);
  const uint64_t angles = counts.angles;
  const uint64_t equals = counts.equals;
  d.nodes.reserve(std::min({2 * angles + 2, text.size() / 8 + 16, b.node_limit}));
  d.attrs.reserve(std::min<uint64_t>(equals, text.size() / 16 + 16));
  d.text.reserve(text.size());
  b.open.reserve(64);
  b.open_last.reserve(64);

  Rec& doc = d.nodes.emplace_back();
  doc.set_kind(NodeKind::Document);
  doc.end = text.size();
  b.open.push_back(0);
  b.open_last.push_back(kNone);
}

}  // namespace

// Builds the tree from expat's events; the reader of every text the plain
// reader passes on, and the one whose verdict and messages count.
kivo_core::Result<Tree, std::string> TreeBuilder::read_with_expat(std::string_view text, uint64_t node_limit) {
  Tree tree;
  TreeBuilder b;
  start_tree(b, *tree.data_, text, node_limit);

  // The text is UTF-8 whatever its declaration says, so offsets and contents
  // refer to the same bytes.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owner(
      XML_ParserCreateNS("UTF-8", kNsSep), &XML_ParserFree);
  if (owner == nullptr) throw std::bad_alloc();
  XML_Parser parser = owner.get();
  b.parser = parser;
  XML_SetReturnNSTriplet(parser, XML_TRUE);
  XML_SetUserData(parser, &b);
  XML_SetElementHandler(parser, &TreeBuilder::on_start, &TreeBuilder::on_end);
  XML_SetCharacterDataHandler(parser, &TreeBuilder::on_text);
  XML_SetCdataSectionHandler(parser, &TreeBuilder::on_cdata_edge, &TreeBuilder::on_cdata_edge);
  XML_SetCommentHandler(parser, &TreeBuilder::on_comment);
  XML_SetProcessingInstructionHandler(parser, &TreeBuilder::on_pi);
  XML_SetXmlDeclHandler(parser, &TreeBuilder::on_xml_decl);
  XML_SetStartDoctypeDeclHandler(parser, &TreeBuilder::on_doctype);

  // XML_Parse takes an int length; anything longer goes in 1 GiB pieces.
  constexpr size_t kChunk = size_t{1} << 30;
  size_t done = 0;
  XML_Status status = XML_STATUS_OK;
  do {
    const size_t len = std::min(kChunk, text.size() - done);
    const bool last = done + len == text.size();
    status = XML_Parse(parser, text.data() + done, static_cast<int>(len), last ? XML_TRUE : XML_FALSE);
    done += len;
  } while (status == XML_STATUS_OK && done < text.size());

  if (b.stopped()) return kivo_core::err(std::move(b.failure));
  if (status != XML_STATUS_OK) {
    const XML_Index at = XML_GetErrorByteIndex(parser);
    const uint64_t offset = at < 0 ? text.size() : static_cast<uint64_t>(at);
    return kivo_core::err(fmt::format("{}: {}", position_at(text, offset),
                                      XML_ErrorString(XML_GetErrorCode(parser))));
  }
  return tree;
}

kivo_core::Result<Tree, std::string> Tree::parse(std::string_view text, const ParseOptions& options) {
  // Ids are 32-bit with kNone reserved, which bounds the count of nodes.
  const uint64_t node_limit = std::min<uint64_t>(options.node_limit, kNone);
  if (node_limit == 0)
    return kivo_core::err(fmt::format("{}: the document has more nodes than the limit of 0", position_at(text, 0)));
  {
    Tree tree;
    TreeBuilder b;
    start_tree(b, *tree.data_, text, node_limit);
    if (options.plain_form && PlainReader(b).read()) return tree;
  }
  return TreeBuilder::read_with_expat(text, node_limit);
}

Tree::Tree() : data_(std::make_unique<detail::TreeData>()) {}
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

Node Tree::document() const { return data_ ? Node(data_.get(), 0) : Node(); }

size_t Tree::node_count() const { return data_ ? data_->nodes.size() : 0; }

std::optional<Node> Tree::root_element() const {
  if (!data_) return std::nullopt;
  for (uint32_t c = data_->nodes[0].first_child; c != kNone; c = data_->nodes[c].next_sibling)
    if (data_->nodes[c].kind() == NodeKind::Element) return Node(data_.get(), c);
  return std::nullopt;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  for (uint32_t c = rec().first_child; c != kNone; c = data_->nodes[c].next_sibling)
    out.push_back(Node(data_, c));
  return out;
}

std::vector<Node> Node::element_children() const {
  std::vector<Node> out;
  for (uint32_t c = rec().first_child; c != kNone; c = data_->nodes[c].next_sibling)
    if (data_->nodes[c].kind() == NodeKind::Element) out.push_back(Node(data_, c));
  return out;
}

}  // namespace kivo_syntax::xml
