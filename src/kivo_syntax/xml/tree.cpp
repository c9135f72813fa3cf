// Builds the read-only XML element tree from expat's events, recording the
// byte range of every node, and answers the node handles' queries.
#include "kivo_syntax/xml/tree.hpp"

#include "kivo_syntax/xml/name_form.hpp"

#include "kivo_core/huge_pages.hpp"

#include "kivo_core/text.hpp"

#include <expat.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <deque>
#include <memory>
#include <new>

namespace kivo_syntax::xml {

using detail::kNone;
using detail::Rec;

// Lines break at LF, CR or CR LF, as in XML; columns count characters (UTF-8
// lead bytes) from 1. A leading byte order mark takes no column.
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

// Whether `a` and `b` hold the same bytes, without a call for the short
// names a document repeats: whole words, the last one overlapping the one
// before it, so that no load reaches past either text.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  const auto word8 = [](const char* at) {
    uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  const auto word4 = [](const char* at) {
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 32) return std::memcmp(p, q, n) == 0;
    for (size_t i = 0; i + 8 < n; i += 8)
      if (word8(p + i) != word8(q + i)) return false;
    return word8(p + n - 8) == word8(q + n - 8);
  }
  if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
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

// One pass over the text: sixteen bytes at a step where SSE2 is at hand
// (every x86-64), else eight.
ByteCounts count_angles_and_equals(std::string_view text) {
  ByteCounts c;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i zero = _mm_setzero_si128();
  const auto sum = [&zero](__m128i bytes) {
    const __m128i halves = _mm_sad_epu8(bytes, zero);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(halves)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(halves, halves)));
  };
  while (i + 16 <= text.size()) {
    // One counter per byte lane, summed before any can pass 255.
    __m128i n_lt = zero, n_eq = zero;
    const size_t steps = std::min<size_t>((text.size() - i) / 16, 255);
    for (size_t k = 0; k < steps; ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      n_lt = _mm_sub_epi8(n_lt, _mm_cmpeq_epi8(v, lt));
      n_eq = _mm_sub_epi8(n_eq, _mm_cmpeq_epi8(v, eq));
    }
    c.angles += sum(n_lt);
    c.equals += sum(n_eq);
  }
#endif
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

// Byte classes of the scan of a start tag, one table lookup per byte.
enum : uint8_t { kSpace = 1, kNameEnd = 2, kTagNameEnd = 4, kQuote = 8 };
constexpr std::array<uint8_t, 256> kTagBytes = [] {
  std::array<uint8_t, 256> t{};
  for (const char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kSpace | kNameEnd | kTagNameEnd;
  t['='] = kNameEnd;  // ends an attribute's name
  t['>'] = kTagNameEnd;  // '>' and '/' end the element's name
  t['/'] = kTagNameEnd;
  t['"'] = kQuote;
  t['\''] = kQuote;
  return t;
}();
inline bool is(char c, uint8_t cls) { return (kTagBytes[static_cast<unsigned char>(c)] & cls) != 0; }

// The byte ranges of the attributes of one well-formed start tag, in the
// order written; namespace declarations (xmlns, xmlns:p) are left out, as
// expat leaves them out of the attribute list. The scan resumes where the
// previous attribute ended, so a tag costs one pass over its bytes.
struct AttrRange {
  uint64_t start, end;
  uint64_t value_begin;  // just past the opening quote
  uint32_t qname_len;
};
void attribute_ranges(std::string_view tag, uint64_t base, std::vector<AttrRange>& out) {
  out.clear();
  size_t i = 1;  // past '<'
  while (i < tag.size() && !is(tag[i], kTagNameEnd)) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is(tag[i], kSpace)) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const size_t name_start = i;
    while (i < tag.size() && !is(tag[i], kNameEnd)) ++i;
    const std::string_view qname = tag.substr(name_start, i - name_start);
    while (i < tag.size() && !is(tag[i], kQuote)) ++i;
    if (i >= tag.size()) break;
    const size_t open = i;
    const size_t close = tag.find(tag[open], open + 1);
    if (close == std::string_view::npos) break;
    i = close + 1;
    if (qname == "xmlns" || qname.starts_with("xmlns:")) continue;
    out.push_back(AttrRange{base + name_start, base + i, base + open + 1, static_cast<uint32_t>(qname.size())});
  }
}

}  // namespace

namespace {

// Whether expat's NUL-terminated `decoded` is exactly the bytes `raw` (which
// hold no NUL: the XML reader refuses it); never reads past either.
bool same_text(const XML_Char* decoded, std::string_view raw) {
  return std::strncmp(decoded, raw.data(), raw.size()) == 0 && decoded[raw.size()] == '\0';
}

}  // namespace

// Receives expat's callbacks and appends nodes to the tree under construction.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  std::string_view text;          // the document, as the tree views it (TreeData::src)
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
  // The name found last at each place of a start tag (the element's own,
  // then its attributes' in order). Documents hold long runs of like
  // elements, so a name mostly equals the one before it at its place, which
  // one comparison confirms without measuring, hashing or probing.
  std::array<uint32_t, 8> last_at;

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
    // Filled in whole before it is stored: setting the bit fields of a
    // record just stored would read back a word its last stores only
    // partly wrote, which stalls the store buffer at every node.
    Rec r;
    r.set_kind(kind);
    r.start = start;
    r.end = end;
    r.parent = parent;
    r.attr_begin = static_cast<uint32_t>(d->attrs.size());
    d->nodes.push_back(r);
    uint32_t& last = open_last.back();
    if (last != kNone) d->nodes[last].next_sibling = id;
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
    d->name_views.push_back(detail::NameView{n.local_name, n.prefix, n.namespace_uri, n.norm});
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

  // The number of the name whose raw key is `uri` SEP `local` (just `local`
  // when `uri` is empty), as intern gives it for expat's key. `hint` is the
  // number found last at the same place, or kNone; it is confirmed by one
  // comparison, and set to the number found.
  //
  // The URI is a view of the document text, which stays put while it is
  // read, so a URI of the same place and length as one confirmed before for
  // the hinted name is that name's URI again: only the local name is then
  // compared.
  uint32_t intern_hinted(uint32_t& hint, std::string_view uri, std::string_view local) {
    const size_t size = uri.empty() ? local.size() : uri.size() + 1 + local.size();
    if (hint != kNone) {
      const std::string_view key = keys[hint];
      if (key.size() == size) {
        if (uri.empty()) {
          if (same_bytes(key, local)) return hint;
        } else if (same_bytes(key.substr(uri.size() + 1), local)) {
          if (hint < uri_seen.size() && uri_seen[hint].data() == uri.data() && uri_seen[hint].size() == uri.size())
            return hint;
          if (key[uri.size()] == kNsSep && key.substr(0, uri.size()) == uri) {
            if (hint >= uri_seen.size()) uri_seen.resize(std::max<size_t>(hint + 1, 2 * uri_seen.size()));
            uri_seen[hint] = uri;
            return hint;
          }
        }
      }
    }
    std::string_view key = local;
    if (!uri.empty()) {
      key_scratch.assign(uri);
      key_scratch += kNsSep;
      key_scratch.append(local);
      key = key_scratch;
    }
    return hint = intern(key);
  }
  std::string key_scratch;
  // By name number: the URI view last confirmed for the name by
  // intern_hinted (empty: none yet).
  std::vector<std::string_view> uri_seen;

  bool read_plain();

  uint32_t intern_at(size_t place, const XML_Char* raw) {
    if (place >= last_at.size()) return intern(raw);
    const uint32_t last = last_at[place];
    if (last != kNone) {
      // The key holds no NUL, so strncmp stops within `raw`, whose byte
      // after an equal prefix is then its terminator or more of its name.
      const std::string_view key = keys[last];
      if (std::strncmp(raw, key.data(), key.size()) == 0 && raw[key.size()] == '\0') return last;
    }
    return last_at[place] = intern(raw);
  }

  // Keeps node `id`'s content from here on in TreeData::text, starting with
  // `so_far`; later pieces of an open text node are appended after it.
  void keep_content(uint32_t id, std::string_view so_far) {
    Rec& r = d->nodes[id];
    r.decoded = 1;
    if (r.kind() != NodeKind::ProcessingInstruction) r.name = static_cast<uint32_t>(d->contents.size());
    d->contents.push_back(detail::ContentSpan{d->text.size(), so_far.size(), id});
    d->text.append(so_far);
  }

  static TreeBuilder& self(void* p) { return *static_cast<TreeBuilder*>(p); }
  // Reads `text` into `tree`: first as a plain document when `plain_first`,
  // else, or when it is not one, with expat.
  static kivo_core::Result<Tree, std::string> read_with_expat(Tree tree, std::string_view text, uint64_t node_limit,
                                                              bool plain_first);

  static void on_start(void* p, const XML_Char* name, const XML_Char** atts) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    const uint64_t tag_len = b.count();
    // Until the end tag is seen the element ends with its start tag.
    const uint32_t id = b.add_node(NodeKind::Element, i, i + tag_len);
    if (id == kNone) return;
    const uint32_t name_id = b.intern_at(0, name);
    if (*atts != nullptr) {
      // Attribute ranges are kept relative to the tag in 32 bits.
      if (tag_len > std::numeric_limits<uint32_t>::max()) {
        b.fail(i, "the document has too many attributes");
        return;
      }
      attribute_ranges(b.text.substr(i, tag_len), i, b.ranges);
    }
    size_t k = 0;
    for (const XML_Char** a = atts; *a != nullptr; a += 2, ++k) {
      const uint32_t attr_name = b.intern_at(k + 1, a[0]);
      if (b.d->attrs.size() >= kNone) {
        b.fail(i, "the document has too many attributes");
        return;
      }
      detail::AttrSpan span{.name = attr_name};
      bool in_place = false;
      if (k < b.ranges.size()) {
        const AttrRange& r = b.ranges[k];
        span.offset = static_cast<uint32_t>(r.start - i);
        span.size = static_cast<uint32_t>(r.end - r.start);
        span.qname_len = r.qname_len;
        in_place = same_text(a[1], b.text.substr(r.value_begin, r.end - 1 - r.value_begin));
      }
      detail::AttrRec& at = b.d->add_attr(span);
      if (!in_place) {
        at.decoded = 1;
        b.d->decoded_attrs.push_back(static_cast<uint32_t>(b.d->attrs.size() - 1));
        b.d->decoded_values.push_back(b.d->values.keep(std::string_view(a[1])));
      }
    }
    b.d->nodes[id].name = name_id;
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
    }
    return &d->nodes[open_text];
  }

  // A text node's content stays its range of the text while every piece
  // repeats the bytes that follow the range; from the first piece that does
  // not (a reference, a line end, CDATA) the content is copied.
  void keep_text_content(Rec& r) {
    keep_content(open_text, text.substr(r.start, r.end - r.start));
  }

  // Character data comes in pieces (lines, references, CDATA contents); the
  // pieces of one run of text join into one node.
  static void on_text(void* p, const XML_Char* s, int len) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    Rec* r = b.text_node();
    if (r == nullptr) return;
    const uint64_t i = b.index();
    const uint64_t c = b.count();
    const size_t n = static_cast<size_t>(len);
    if (!r->decoded) {
      if (i == r->end && c == n && std::memcmp(s, b.text.data() + i, n) == 0) {
        r->end = i + c;
        return;
      }
      b.keep_text_content(*r);
    }
    // The open text node's content always sits at the end of the buffer.
    b.d->text.append(s, n);
    b.d->contents[r->name].size += n;
    r->end = i + c;
  }

  // CDATA markup belongs to the text node's range but not to its content.
  static void on_cdata_edge(void* p) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    Rec* r = b.text_node();
    if (r == nullptr) return;
    if (!r->decoded) b.keep_text_content(*r);
    r->end = b.index() + b.count();
  }

  static void on_comment(void* p, const XML_Char* data) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    const uint64_t c = b.count();
    const uint32_t id = b.add_node(NodeKind::Comment, i, i + c);
    if (id == kNone) return;
    // Read in place from between "<!--" and "-->" unless line ends were
    // normalised.
    if (c < 7 || !same_text(data, b.text.substr(i + 4, c - 7))) b.keep_content(id, data);
  }

  static void on_pi(void* p, const XML_Char* target, const XML_Char* data) {
    TreeBuilder& b = self(p);
    if (b.stopped()) return;
    b.open_text = kNone;
    const uint64_t i = b.index();
    const uint32_t id = b.add_node(NodeKind::ProcessingInstruction, i, i + b.count());
    if (id == kNone) return;
    b.d->nodes[id].name = b.intern(target);
    b.keep_content(id, data);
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

// Byte classes of the reader of plain documents, one table lookup per byte.
enum : uint8_t { kPlainNameStart = 1, kPlainName = 2, kPlainBlank = 4, kPlainText = 8, kPlainValue = 16 };
constexpr std::array<uint8_t, 256> kPlainBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = kPlainText | kPlainValue;
  // '<' and '&' end plain text and values; ']' in text is plain unless it
  // starts "]]>", which the reader looks at on its own.
  t['<'] = 0;
  t['&'] = 0;
  t[']'] = kPlainValue;
  for (const char c : {'\t', '\n'}) t[static_cast<unsigned char>(c)] = kPlainText | kPlainBlank;
  t[' '] |= kPlainBlank;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] |= kPlainNameStart | kPlainName;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] |= kPlainNameStart | kPlainName;
  t['_'] |= kPlainNameStart | kPlainName;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] |= kPlainName;
  t['-'] |= kPlainName;
  t['.'] |= kPlainName;
  return t;
}();

// The namespace names no default namespace may be bound to.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// The first index from `i` (at most `n`) that is not plain text in the sense
// of kPlainText, or `i` itself when fewer than sixteen bytes remain before
// one: sixteen bytes at a step where SSE2 is at hand, so that long runs of
// text (equations) cost a few steps; the caller's byte loop reads the rest.
inline size_t skip_plain_text(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i bracket = _mm_set1_epi8(']');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compares: bytes from 0x80 are negative, so below 0x20 too.
    const __m128i printable = _mm_andnot_si128(_mm_cmplt_epi8(v, below), _mm_cmplt_epi8(v, del));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                      _mm_cmpeq_epi8(v, bracket));
    const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf));
    const __m128i plain = _mm_or_si128(_mm_andnot_si128(stop, printable), blank);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(plain));
    if (mask != 0xFFFFu) return i + static_cast<size_t>(std::countr_zero(~mask));
    i += 16;
  }
#else
  (void)s;
  (void)n;
#endif
  return i;
}

// A start tag of more attributes is left to expat, so that the check for a
// repeated name stays a short scan.
constexpr size_t kMaxPlainAttributes = 64;

}  // namespace

// Reads the plain form that written and generated documents nearly always
// take, without expat: ASCII only, no carriage return, no reference,
// processing instruction, CDATA section, document type or prefixed name, no
// XML declaration but a plain one of version 1.0 in UTF-8, and no tab or
// line end inside an attribute value; names and attribute values
// then read as their bytes and every node keeps its bytes in place. Builds
// the very tree expat's events build. Gives up (false) at the first thing
// outside that form, well-formed or not, and before any node past the
// limit: the caller then reads the whole text with expat, which builds the
// tree or reports the fault as always.
bool TreeBuilder::read_plain() {
  const char* s = text.data();
  const size_t n = text.size();
  const auto cls = [s](size_t at) { return kPlainBytes[static_cast<unsigned char>(s[at])]; };
  const auto skip_blanks = [&](size_t at) {
    while (at < n && (cls(at) & kPlainBlank) != 0) ++at;
    return at;
  };
  // The end of the name that starts at `at`, whose first byte may start one.
  const auto name_end = [&](size_t at) {
    ++at;
    while (at < n && (cls(at) & kPlainName) != 0) ++at;
    return at;
  };
  // Each open element's name as written, its default namespace and its
  // name's number.
  struct Frame {
    std::string_view qname, uri;
    uint32_t name_id;
  };
  // The names met last as a child of an element of each name, and as each
  // attribute of an element of each name, by that name's number: documents
  // repeat the same shapes, so these nearly always name the next one.
  constexpr size_t kHintedAttributes = 8;
  std::vector<uint32_t> child_hints;
  std::vector<std::array<uint32_t, kHintedAttributes>> attribute_hints;
  uint32_t root_hint = kNone, spare_hint = kNone;
  std::vector<Frame> frames;
  frames.reserve(64);
  struct PlainAttribute {
    size_t name, name_len, end;
  };
  std::vector<PlainAttribute> tag_attrs;
  tag_attrs.reserve(kMaxPlainAttributes);
  // The end of the quoted value at `at` when it is one of `allowed`, else 0.
  const auto quoted_one_of = [&](size_t at, std::initializer_list<std::string_view> allowed) -> size_t {
    if (at >= n || (s[at] != '"' && s[at] != '\'')) return 0;
    for (const std::string_view v : allowed) {
      const size_t end = at + 1 + v.size();
      if (end < n && text.substr(at + 1, v.size()) == v && s[end] == s[at]) return end + 1;
    }
    return 0;
  };
  // `name` "=" at `at`, blanks around the sign allowed: the index after the
  // sign and its blanks, else 0.
  const auto pseudo_attribute = [&](size_t at, std::string_view name) -> size_t {
    if (text.substr(at, name.size()) != name) return 0;
    at = skip_blanks(at + name.size());
    if (at >= n || s[at] != '=') return 0;
    return skip_blanks(at + 1);
  };
  bool root_seen = false;
  size_t i = 0;
  // An XML declaration of version 1.0, in UTF-8 if it names an encoding,
  // makes no node; any other declaration is left to expat.
  if (text.substr(0, 5) == "<?xml" && n > 5 && (cls(5) & kPlainBlank) != 0) {
    size_t at = pseudo_attribute(skip_blanks(5), "version");
    at = at ? quoted_one_of(at, {"1.0"}) : 0;
    if (at == 0) return false;
    if (const size_t blank_end = skip_blanks(at); blank_end > at && text.substr(blank_end, 8) == "encoding") {
      at = pseudo_attribute(blank_end, "encoding");
      at = at ? quoted_one_of(at, {"UTF-8", "utf-8"}) : 0;
      if (at == 0) return false;
    }
    at = skip_blanks(at);
    if (text.substr(at, 2) != "?>") return false;
    i = at + 2;
  }
  while (true) {
    if (frames.empty()) {
      // Outside the root element only blanks and comments, and before it
      // one element.
      i = skip_blanks(i);
      if (i == n) return root_seen;
      if (s[i] != '<' || (root_seen && text.substr(i, 4) != "<!--")) return false;
    } else {
      // Character data up to the next tag.
      const size_t from = i;
      // Most elements follow a tag at once; a run of text is skipped in
      // wide steps up to its first byte that needs a look of its own.
      if (i < n && s[i] != '<') i = skip_plain_text(s, i, n);
      while (i < n) {
        if ((cls(i) & kPlainText) != 0) {
          ++i;
        } else if (s[i] == ']' && !(i + 2 < n && s[i + 1] == ']' && s[i + 2] == '>')) {
          ++i;
        } else {
          break;
        }
      }
      if (i == n || s[i] != '<') return false;
      if (i > from) {
        if (d->nodes.size() >= node_limit) return false;
        add_node(NodeKind::Text, from, i);
      }
    }
    const size_t lt = i;  // at '<'
    if (i + 1 >= n) return false;
    if (s[i + 1] == '!') {
      // A comment of plain bytes, kept in place; "--" only at its end, which
      // no '-' may precede.
      if (text.substr(i, 4) != "<!--") return false;
      size_t j = i + 4;
      while (true) {
        if (j >= n) return false;
        if (s[j] == '-' && j + 1 < n && s[j + 1] == '-') {
          if (j + 2 < n && s[j + 2] == '>') break;
          return false;
        }
        if ((cls(j) & (kPlainText | kPlainValue)) == 0 && s[j] != '<' && s[j] != '&') return false;
        ++j;
      }
      if (d->nodes.size() >= node_limit) return false;
      i = j + 3;
      add_node(NodeKind::Comment, lt, i);
      continue;
    }
    if (s[i + 1] == '/') {
      if (frames.empty()) return false;
      i += 2;
      if (i >= n || (cls(i) & kPlainNameStart) == 0) return false;
      const size_t end = name_end(i);
      if (!same_bytes(std::string_view(s + i, end - i), frames.back().qname)) return false;
      i = skip_blanks(end);
      if (i >= n || s[i] != '>') return false;
      ++i;
      d->nodes[open.back()].end = i;
      open.pop_back();
      open_last.pop_back();
      frames.pop_back();
      continue;
    }
    ++i;
    if ((cls(i) & kPlainNameStart) == 0) return false;
    const size_t name_begin = i;
    i = name_end(i);
    const std::string_view qname(s + name_begin, i - name_begin);
    std::optional<std::string_view> declared;  // the tag's own xmlns
    tag_attrs.clear();
    bool empty = false;
    while (true) {
      const size_t before = i;
      i = skip_blanks(i);
      if (i >= n) return false;
      if (s[i] == '>') {
        ++i;
        break;
      }
      if (s[i] == '/') {
        if (i + 1 >= n || s[i + 1] != '>') return false;
        i += 2;
        empty = true;
        break;
      }
      // An attribute, after at least one blank.
      if (i == before || (cls(i) & kPlainNameStart) == 0) return false;
      const size_t name_at = i;
      i = name_end(i);
      const std::string_view name(s + name_at, i - name_at);
      i = skip_blanks(i);
      if (i >= n || s[i] != '=') return false;
      i = skip_blanks(i + 1);
      if (i >= n || (s[i] != '"' && s[i] != '\'')) return false;
      const char quote = s[i];
      const size_t value_begin = ++i;
      while (i < n && s[i] != quote && (cls(i) & kPlainValue) != 0) ++i;
      if (i >= n || s[i] != quote) return false;
      const std::string_view value(s + value_begin, i - value_begin);
      ++i;
      if (name == "xmlns") {
        if (declared || value == kXmlNamespace || value == kXmlnsNamespace) return false;
        declared = value;
        continue;
      }
      if (tag_attrs.size() == kMaxPlainAttributes) return false;
      for (const PlainAttribute& a : tag_attrs)
        if (same_bytes(std::string_view(s + a.name, a.name_len), name)) return false;
      tag_attrs.push_back(PlainAttribute{name_at, name.size(), i});
    }
    if (d->nodes.size() >= node_limit || d->attrs.size() + tag_attrs.size() >= kNone ||
        i - lt > std::numeric_limits<uint32_t>::max())
      return false;
    const uint32_t id = add_node(NodeKind::Element, lt, i);
    const std::string_view uri = declared ? *declared : frames.empty() ? std::string_view() : frames.back().uri;
    uint32_t* hint = &root_hint;
    if (!frames.empty()) {
      const uint32_t parent = frames.back().name_id;
      if (parent >= child_hints.size()) child_hints.resize(std::max<size_t>(parent + 1, 2 * child_hints.size()), kNone);
      hint = &child_hints[parent];
    }
    const uint32_t name_id = intern_hinted(*hint, uri, qname);
    if (!tag_attrs.empty() && name_id >= attribute_hints.size()) {
      std::array<uint32_t, kHintedAttributes> none;
      none.fill(kNone);
      attribute_hints.resize(std::max<size_t>(name_id + 1, 2 * attribute_hints.size()), none);
    }
    for (size_t k = 0; k < tag_attrs.size(); ++k) {
      const PlainAttribute& a = tag_attrs[k];
      uint32_t& attribute_hint = k < kHintedAttributes ? attribute_hints[name_id][k] : spare_hint;
      const uint32_t attr_name = intern_hinted(attribute_hint, {}, std::string_view(s + a.name, a.name_len));
      d->add_attr(detail::AttrSpan{static_cast<uint32_t>(a.name - lt), static_cast<uint32_t>(a.end - a.name),
                                   static_cast<uint32_t>(a.name_len), attr_name});
    }
    d->nodes[id].name = name_id;
    root_seen = true;
    if (!empty) {
      open.push_back(id);
      open_last.push_back(kNone);
      frames.push_back(Frame{qname, uri, name_id});
    }
  }
}

namespace {

// Asks for huge pages behind the reserve of a large array: a large
// document's node records then fill a few hundred pages instead of tens of
// thousands, each of which would cost a page fault. Pages never written stay
// untouched either way. Below four huge pages the advice does not pay.
template <class T>
void advise_huge_pages(const std::vector<T>& v) {
  const size_t bytes = v.capacity() * sizeof(T);
  if (bytes >= (size_t{8} << 20)) kivo_core::advise_huge_pages(v.data(), bytes);
}

// Starts the tree of `text` in `b`: reserves so that arrays rarely regrow
// while reading, and opens the document node.
void start_tree(TreeBuilder& b, detail::TreeData& d, std::string_view text, uint64_t node_limit, bool reserve) {
  b.text = text;
  b.d = &d;
  b.node_limit = node_limit;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") b.prolog_end = 3;
  b.last_at.fill(kNone);
  b.open.reserve(64);
  b.open_last.reserve(64);
  b.open.push_back(0);
  b.open_last.push_back(kNone);
  if (!reserve) return;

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
  // The attributes get twice the room of their estimate: a large reserve is
  // then mapped apart from the heap, as it was when each attribute took 16
  // bytes, so it goes back whole when the tree does and leaves no hole in
  // the heap for later stages to fragment. The unused half is never touched.
  d.attrs.reserve(2 * std::min<uint64_t>(equals, text.size() / 16 + 16));
  advise_huge_pages(d.nodes);
  advise_huge_pages(d.attrs);
}

// Opens the document node of an empty tree.
void open_document(detail::TreeData& d, std::string_view text) {
  Rec& doc = d.nodes.emplace_back();
  doc.set_kind(NodeKind::Document);
  doc.end = text.size();
}

}  // namespace

// Builds the tree of `text` (the text `tree` views) from expat's events.
kivo_core::Result<Tree, std::string> TreeBuilder::read_with_expat(Tree tree, std::string_view text,
                                                                  uint64_t node_limit, bool plain_first) {
  detail::TreeData& d = *tree.data_;
  open_document(d, text);
  if (plain_first) {
    TreeBuilder plain;
    start_tree(plain, d, text, node_limit, true);
    if (plain.read_plain()) return tree;
    // Anything else is read by expat from the start, into the reserve.
    d.nodes.clear();
    d.attrs.clear();
    d.wide_attrs.clear();
    d.wide_spans.clear();
    d.names.clear();
    d.name_views.clear();
    open_document(d, text);
  }
  TreeBuilder b;
  start_tree(b, d, text, node_limit, !plain_first);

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
  // Smaller pieces would keep expat's own copy of the input small, but after
  // every piece but the last expat walks its bytes again for line numbers.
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
  return read(text, options, true);
}

kivo_core::Result<Tree, std::string> detail::parse_with_expat(std::string_view text, const ParseOptions& options) {
  return Tree::read(text, options, false);
}

kivo_core::Result<Tree, std::string> Tree::read(std::string_view text, const ParseOptions& options,
                                                bool plain_first) {
  // Ids are 32-bit with kNone reserved, which bounds the count of nodes.
  const uint64_t node_limit = std::min<uint64_t>(options.node_limit, kNone);
  if (node_limit == 0)
    return kivo_core::err(fmt::format("{}: the document has more nodes than the limit of 0", position_at(text, 0)));
  Tree tree;
  detail::TreeData& d = *tree.data_;
  if (options.borrow_text) {
    d.src = text;
  } else {
    // Read from the tree's own copy, so that what it reads in place is its own.
    d.own_text.assign(text);
    d.src = d.own_text;
  }
  const std::string_view src = d.src;
  return TreeBuilder::read_with_expat(std::move(tree), src, node_limit, plain_first);
}

Tree::Tree() : data_(std::make_unique<detail::TreeData>()) {}
Tree::~Tree() = default;
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;

Node Tree::document() const { return data_ ? Node(data_.get(), 0) : Node(); }

size_t Tree::node_count() const { return data_ ? data_->nodes.size() : 0; }

std::optional<Node> Tree::root_element() const {
  if (!data_) return std::nullopt;
  for (std::optional<Node> c = document().first_child(); c; c = c->next_sibling())
    if (c->is_element()) return c;
  return std::nullopt;
}

std::vector<uint8_t> Tree::name_uses(std::optional<Node> except) const {
  std::vector<uint8_t> uses;
  if (!data_) return uses;
  const detail::TreeData& d = *data_;
  uses.resize(d.name_views.size());
  const uint32_t skipped = except ? except->id() : kNone;
  for (uint32_t id = 0; id < d.nodes.size(); ++id) {
    const Rec& r = d.nodes[id];
    if (r.kind() == NodeKind::Element && id != skipped) uses[r.name] |= kElementName;
  }
  for (const detail::AttrRec& a : d.attrs) uses[d.name_of(a)] |= kAttributeName;
  return uses;
}

size_t Tree::name_count() const { return data_ ? data_->name_views.size() : 0; }

std::string_view Tree::local_name_of(uint32_t name) const {
  assert(data_ && name < data_->name_views.size());
  return data_->name_views[name].local_name;
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  for (std::optional<Node> c = first_child(); c; c = c->next_sibling()) out.push_back(*c);
  return out;
}

std::vector<Node> Node::element_children() const {
  std::vector<Node> out;
  for (std::optional<Node> c = first_child(); c; c = c->next_sibling())
    if (c->is_element()) out.push_back(*c);
  return out;
}

detail::AttrRec& detail::TreeData::add_attr(const AttrSpan& s) {
  AttrRec& a = attrs.emplace_back();
  if (s.offset < AttrRec::kWide && s.size <= 0xFFFF && s.qname_len <= 0x7FFF && s.name <= 0xFFFF) [[likely]] {
    a.offset = static_cast<uint16_t>(s.offset);
    a.size = static_cast<uint16_t>(s.size);
    a.qname_len = static_cast<uint16_t>(s.qname_len) & 0x7FFF;
    a.name = static_cast<uint16_t>(s.name);
  } else {
    a.offset = AttrRec::kWide;
    wide_attrs.push_back(static_cast<uint32_t>(attrs.size() - 1));
    wide_spans.push_back(s);
  }
  return a;
}

detail::AttrSpan detail::TreeData::wide_span(uint32_t k) const {
  const auto at = std::lower_bound(wide_attrs.begin(), wide_attrs.end(), k);
  assert(at != wide_attrs.end() && *at == k);
  return wide_spans[static_cast<size_t>(at - wide_attrs.begin())];
}

std::string_view detail::TreeData::decoded_value(uint32_t k) const {
  const auto at = std::lower_bound(decoded_attrs.begin(), decoded_attrs.end(), k);
  assert(at != decoded_attrs.end() && *at == k);
  return decoded_values[static_cast<size_t>(at - decoded_attrs.begin())];
}

std::string_view detail::TreeData::decoded_content(uint32_t id) const {
  const Rec& r = nodes[id];
  if (!r.decoded) return {};
  const ContentSpan* span = nullptr;
  if (r.kind() == NodeKind::ProcessingInstruction) {
    // Processing instructions keep their name; their content is found by node.
    const auto at = std::lower_bound(contents.begin(), contents.end(), id,
                                     [](const ContentSpan& c, uint32_t node) { return c.node < node; });
    assert(at != contents.end() && at->node == id);
    span = &*at;
  } else {
    span = &contents[r.name];
  }
  return std::string_view(text).substr(span->begin, span->size);
}

}  // namespace kivo_syntax::xml
