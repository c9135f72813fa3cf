// A read-only XML element tree with the byte range of every node, built from
// expat's events. Nodes live in flat arrays linked by index, so no walk over
// the tree needs to recurse on nesting depth.
#pragma once

#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/text_arena.hpp"

namespace kivo_syntax::xml {

enum class NodeKind : uint8_t { Document, Element, Text, Comment, ProcessingInstruction };

// One attribute of an element, in document order. `xmlns` declarations are
// not attributes. The value has entity and character references decoded.
// The texts are valid as long as the tree lives (and, for a tree that
// borrows its text, as long as that text does).
struct Attribute {
  std::string_view local_name;
  std::string_view prefix;         // empty when the name has no prefix
  std::string_view namespace_uri;  // empty when the attribute is in no namespace
  std::string_view value;
  // Byte range in the document text: from the first byte of the qualified
  // name to just past the closing quote of the value.
  uint64_t start = 0;
  uint64_t end = 0;
  // Byte length of the qualified name as written (prefix and colon included).
  uint32_t qname_len = 0;
  // The tree's number for the attribute's name: equal numbers, equal names
  // (local name, prefix and namespace).
  uint32_t name_id = 0;
};

class Tree;

namespace detail {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;

// One node, 32 bytes. Nodes are stored in document order, so a node's first
// child, when it has one, is the node right after it; and the attributes of
// all elements sit back to back in the same order, so an element's run from
// its own attr_begin to the next node's.
struct Rec {
  uint64_t start = 0;
  uint64_t end : 56 = 0;
  uint64_t kind_bits : 7 = static_cast<uint64_t>(NodeKind::Document);
  // Text and comments: the content differs from the bytes of the text it
  // was read from (references, CDATA, line ends) and is kept in
  // TreeData::contents. Processing instructions always are.
  uint64_t decoded : 1 = 0;
  uint32_t parent = kNone;
  uint32_t next_sibling = kNone;
  // Elements and processing instructions: into TreeData::names. Decoded
  // text and comments: into TreeData::contents.
  uint32_t name = kNone;
  uint32_t attr_begin = 0;  // into TreeData::attrs

  NodeKind kind() const { return static_cast<NodeKind>(kind_bits); }
  void set_kind(NodeKind k) { kind_bits = static_cast<uint64_t>(k); }
  bool named() const { return kind() == NodeKind::Element || kind() == NodeKind::ProcessingInstruction; }
};
static_assert(sizeof(Rec) == 32);

struct Name {
  std::string local_name, prefix, namespace_uri;
  std::string norm;  // the comparison form of local_name
};

// Views of one Name's texts, in a vector indexed without the deque's steps.
struct NameView {
  std::string_view local_name, prefix, namespace_uri, norm;
};

// Where one attribute sits: its range relative to its element's start (a
// start tag is far shorter than 4 GiB: expat holds a whole token in one
// buffer indexed by int) and its name by number.
struct AttrSpan {
  uint32_t offset = 0;     // from the element's start to the first byte of the name
  uint32_t size = 0;       // from the first byte of the name to just past the closing quote
  uint32_t qname_len = 0;  // of the qualified name as written
  uint32_t name = 0;       // into TreeData::names
};

// One attribute as the tree keeps it, 8 bytes: its AttrSpan in 16-bit
// fields, which hold nearly every attribute of a real document. One whose
// figures do not fit is marked `wide` and keeps its span in
// TreeData::wide_spans. The value is the text between the quotes unless
// `decoded`.
struct AttrRec {
  static constexpr uint16_t kWide = 0xFFFF;
  uint16_t offset = 0;  // kWide: the span is kept aside
  uint16_t size = 0;
  uint16_t qname_len : 15 = 0;
  // The value differs from the text between the quotes (references, white
  // space normalised) and is kept in TreeData::decoded_values.
  uint16_t decoded : 1 = 0;
  uint16_t name = 0;
};
static_assert(sizeof(AttrRec) == 8);

// Where a decoded content sits in TreeData::text.
struct ContentSpan {
  uint64_t begin = 0;
  uint64_t size = 0;
  uint32_t node = 0;
};

// Everything a tree owns. It lives on the heap so that moving a Tree leaves
// the handles taken from it pointing at the same storage.
struct TreeData {
  std::vector<Rec> nodes;
  // Distinct element and attribute names and PI targets; a deque, so that
  // attributes can view the names' texts while more names are added.
  std::deque<Name> names;
  std::vector<NameView> name_views;  // by name number
  std::vector<AttrRec> attrs;
  // The spans of the wide attributes: their indices in ascending order and,
  // beside them, the spans.
  std::vector<uint32_t> wide_attrs;
  std::vector<AttrSpan> wide_spans;

  // The document text the tree was read from: the caller's text when the
  // tree borrows it, else own_text. Contents and values that equal their
  // bytes in it are read from it in place.
  std::string_view src;
  std::string own_text;

  // Contents that differ from their bytes in the text, back to back, and
  // where each sits (in node order).
  std::string text;
  std::vector<ContentSpan> contents;
  // Attribute values that differ from their bytes in the text: the
  // attributes' indices in ascending order and, beside them, the values,
  // copied into blocks that never move.
  std::vector<uint32_t> decoded_attrs;
  std::vector<std::string_view> decoded_values;
  TextArena values;

  // The span of attribute `a`.
  AttrSpan span(const AttrRec& a) const {
    if (a.offset != AttrRec::kWide) [[likely]]
      return AttrSpan{a.offset, a.size, a.qname_len, a.name};
    return wide_span(static_cast<uint32_t>(&a - attrs.data()));
  }
  uint32_t name_of(const AttrRec& a) const { return a.offset != AttrRec::kWide ? a.name : span(a).name; }
  // The value of attribute `a` of an element that starts at `base`.
  std::string_view attr_value(const AttrRec& a, uint64_t base) const { return value_at(a, span(a), base); }
  // The same, given the attribute's span `s`.
  std::string_view value_at(const AttrRec& a, const AttrSpan& s, uint64_t base) const {
    if (a.decoded) [[unlikely]]
      return decoded_value(static_cast<uint32_t>(&a - attrs.data()));
    // Between the qualified name and the opening quote only white space and
    // '=' occur; nearly always just the '='.
    const char* at = src.data() + base + s.offset;
    const char* quote = at + s.qname_len + 1;
    if (*quote != '"' && *quote != '\'') {
      quote = at + s.qname_len;
      while (*quote != '"' && *quote != '\'') ++quote;
    }
    const char* end = at + s.size - 1;  // the closing quote
    return std::string_view(quote + 1, static_cast<size_t>(end - (quote + 1)));
  }
  // Appends attribute `s` to the element read last, in place or aside.
  AttrRec& add_attr(const AttrSpan& s);
  AttrSpan wide_span(uint32_t k) const;
  std::string_view decoded_value(uint32_t k) const;
  // The content of a decoded node.
  std::string_view decoded_content(uint32_t id) const;
  // The attribute count of element `id`.
  size_t attr_count(uint32_t id) const {
    const uint32_t next = id + 1 < nodes.size() ? nodes[id + 1].attr_begin : static_cast<uint32_t>(attrs.size());
    return next - nodes[id].attr_begin;
  }
};

// The attributes of one element, in document order, each read as an
// Attribute (by value; its texts are held by the tree).
class Attributes {
 public:
  class iterator {
   public:
    using value_type = Attribute;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const TreeData* d, const AttrRec* p, uint64_t base) : d_(d), p_(p), base_(base) {}
    [[gnu::always_inline]] Attribute operator*() const;
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++p_;
      return old;
    }
    friend bool operator==(iterator a, iterator b) { return a.p_ == b.p_; }

   private:
    const TreeData* d_ = nullptr;
    const AttrRec* p_ = nullptr;
    uint64_t base_ = 0;  // the element's start
  };

  Attributes() = default;
  Attributes(const TreeData* d, const AttrRec* first, size_t count, uint64_t base)
      : d_(d), first_(first), count_(count), base_(base) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Attribute operator[](size_t k) const { return *iterator(d_, first_ + k, base_); }
  // The name number of attribute `k` alone, read without its texts.
  uint32_t name_id(size_t k) const { return d_->name_of(first_[k]); }
  iterator begin() const { return iterator(d_, first_, base_); }
  iterator end() const { return iterator(d_, first_ + count_, base_); }

 private:
  const TreeData* d_ = nullptr;
  const AttrRec* first_ = nullptr;
  size_t count_ = 0;
  uint64_t base_ = 0;
};

}  // namespace detail

// A cheap handle to one node of a Tree; valid as long as the Tree lives.
// The nodes sit behind a heap pointer, so moving the Tree keeps handles valid.
// Calling anything but valid() on a default-constructed handle is a
// programming error.
class Node {
 public:
  Node() = default;

  bool valid() const { return data_ != nullptr; }
  NodeKind kind() const;
  bool is_element() const { return valid() && kind() == NodeKind::Element; }
  uint32_t id() const { return id_; }
  // Elements and processing instructions: the tree's number for the name;
  // equal numbers, equal names (the numbers of attribute names included).
  uint32_t name_id() const { return rec().named() ? rec().name : detail::kNone; }

  // The parent node; the document node has none.
  std::optional<Node> parent() const;
  std::optional<Node> first_child() const;
  std::optional<Node> next_sibling() const;
  // The node numbered next, in document order: the first child when there
  // is one, else the first node past this one's subtree.
  std::optional<Node> next_in_order() const;
  // All children in document order.
  std::vector<Node> children() const;
  // The element children in document order (text, comments and processing
  // instructions skipped).
  std::vector<Node> element_children() const;

  // Elements: the local name (no prefix), the prefix as written (empty when
  // none) and the namespace URI (empty when none). Processing instructions:
  // local_name() is the target. Other nodes: empty.
  std::string_view local_name() const;
  // Elements and processing instructions: the comparison form of
  // local_name() (see name_form.hpp), held by the tree. Other nodes: empty.
  std::string_view norm_name() const;
  std::string_view prefix() const;
  std::string_view namespace_uri() const;
  // Elements: attributes in document order; other nodes: none.
  detail::Attributes attributes() const;
  // The value of the first attribute whose local name has the comparison
  // form `norm`; nothing when none has.
  std::optional<std::string_view> attribute_value_by_norm(std::string_view norm) const;

  // Text nodes: the character data (adjacent character data and CDATA
  // sections form one node). Comments: the comment text. Processing
  // instructions: the data. Other nodes: empty.
  std::string_view content() const;

  // Byte range of the node in the UTF-8 document text: for an element from
  // its `<` to just past the `>` of its end tag or the `/>` of an empty tag.
  uint64_t start() const;
  uint64_t end() const;

  friend bool operator==(Node a, Node b) { return a.data_ == b.data_ && a.id_ == b.id_; }

 private:
  friend class Tree;
  Node(const detail::TreeData* d, uint32_t id) : data_(d), id_(id) {}
  const detail::Rec& rec() const {
    assert(data_ != nullptr && "use of an invalid xml::Node");
    return data_->nodes[id_];
  }
  const detail::NameView* name_rec() const {
    const detail::Rec& r = rec();
    return r.named() ? &data_->name_views[r.name] : nullptr;
  }
  const detail::TreeData* data_ = nullptr;
  uint32_t id_ = 0;
};

// "line L, column C" of a byte offset of `text` (at most its length), as the
// reader's messages name positions.
std::string position_at(std::string_view text, uint64_t offset);

// The reader's options.
struct ParseOptions {
  // Most nodes a tree may hold; reading fails beyond it.
  uint64_t node_limit = 4294967295ULL;
  // The tree reads contents and values in place from the text it was given
  // instead of from a copy of its own. The caller then keeps that text
  // alive and unchanged for as long as the tree lives.
  bool borrow_text = false;
};

namespace detail {
// Reads `text` as Tree::parse does, but with expat alone, without first
// trying the reader of plain documents: for tests that compare the two.
kivo_core::Result<Tree, std::string> parse_with_expat(std::string_view text, const ParseOptions& options = {});
}  // namespace detail

class Tree {
 public:
  // Reads a whole document. Fails with a one-line description of the fault
  // (malformed XML, a document type declaration, too many nodes), naming
  // the line and column where expat stopped.
  static kivo_core::Result<Tree, std::string> parse(std::string_view text,
                                                    const ParseOptions& options = {});

  // The document node (id 0). A moved-from Tree has no nodes and gives an
  // invalid handle.
  Node document() const;
  // The first element child of the document node.
  std::optional<Node> root_element() const;
  size_t node_count() const;
  // Node number `id`, below node_count(). Numbers follow document order, so
  // a scan over them visits every node once, parents before children, with
  // no walk over the links.
  Node node(uint32_t id) const {
    assert(data_ && id < data_->nodes.size());
    return Node(data_.get(), id);
  }

  // What the tree's names are borne by, by name number: bit kElementName of
  // entry k is set when an element other than `except` bears name k, bit
  // kAttributeName when an attribute does; processing-instruction targets
  // set neither. One scan over the records, without a walk over the nodes.
  static constexpr uint8_t kElementName = 1, kAttributeName = 2;
  std::vector<uint8_t> name_uses(std::optional<Node> except = std::nullopt) const;
  // The local name of name number `name`, one below name_uses().size().
  std::string_view local_name_of(uint32_t name) const;
  // How many distinct names the tree numbers (name_uses().size()), read
  // without a scan.
  size_t name_count() const;

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

 private:
  Tree();
  static kivo_core::Result<Tree, std::string> read(std::string_view text, const ParseOptions& options,
                                                   bool plain_first);
  friend struct TreeBuilder;
  friend kivo_core::Result<Tree, std::string> detail::parse_with_expat(std::string_view, const ParseOptions&);
  std::unique_ptr<detail::TreeData> data_;
};

inline NodeKind Node::kind() const { return rec().kind(); }

inline std::optional<Node> Node::parent() const {
  const uint32_t p = rec().parent;
  if (p == detail::kNone) return std::nullopt;
  return Node(data_, p);
}

inline std::optional<Node> Node::first_child() const {
  const uint32_t c = id_ + 1;
  if (c >= data_->nodes.size() || data_->nodes[c].parent != id_) return std::nullopt;
  return Node(data_, c);
}

inline std::optional<Node> Node::next_sibling() const {
  const uint32_t s = rec().next_sibling;
  if (s == detail::kNone) return std::nullopt;
  return Node(data_, s);
}

inline std::optional<Node> Node::next_in_order() const {
  if (id_ + 1 >= data_->nodes.size()) return std::nullopt;
  return Node(data_, id_ + 1);
}

inline std::string_view Node::local_name() const {
  const detail::NameView* n = name_rec();
  return n == nullptr ? std::string_view() : n->local_name;
}

inline std::string_view Node::norm_name() const {
  const detail::NameView* n = name_rec();
  return n == nullptr ? std::string_view() : n->norm;
}

inline std::string_view Node::prefix() const {
  const detail::NameView* n = name_rec();
  return n == nullptr ? std::string_view() : n->prefix;
}

inline std::string_view Node::namespace_uri() const {
  const detail::NameView* n = name_rec();
  return n == nullptr ? std::string_view() : n->namespace_uri;
}

inline detail::Attributes Node::attributes() const {
  const detail::Rec& r = rec();
  if (r.kind() != NodeKind::Element) return {};
  return detail::Attributes(data_, data_->attrs.data() + r.attr_begin, data_->attr_count(id_), r.start);
}

inline std::optional<std::string_view> Node::attribute_value_by_norm(std::string_view norm) const {
  const detail::Rec& r = rec();
  if (r.kind() != NodeKind::Element) return std::nullopt;
  const detail::AttrRec* p = data_->attrs.data() + r.attr_begin;
  for (const detail::AttrRec* end = p + data_->attr_count(id_); p != end; ++p)
    if (data_->name_views[data_->name_of(*p)].norm == norm) return data_->attr_value(*p, r.start);
  return std::nullopt;
}

inline Attribute detail::Attributes::iterator::operator*() const {
  const AttrSpan s = d_->span(*p_);
  const NameView& n = d_->name_views[s.name];
  Attribute a{n.local_name, n.prefix, n.namespace_uri, d_->value_at(*p_, s, base_)};
  a.start = base_ + s.offset;
  a.end = a.start + s.size;
  a.qname_len = s.qname_len;
  a.name_id = s.name;
  return a;
}

inline std::string_view Node::content() const {
  const detail::Rec& r = rec();
  switch (r.kind()) {
    case NodeKind::Document:
    case NodeKind::Element: return {};
    case NodeKind::Text:
      if (!r.decoded) return data_->src.substr(r.start, r.end - r.start);
      break;
    case NodeKind::Comment:
      // Between "<!--" and "-->".
      if (!r.decoded) return data_->src.substr(r.start + 4, r.end - r.start - 7);
      break;
    case NodeKind::ProcessingInstruction: break;
  }
  return data_->decoded_content(id_);
}

inline uint64_t Node::start() const { return rec().start; }
inline uint64_t Node::end() const { return rec().end; }

}  // namespace kivo_syntax::xml
