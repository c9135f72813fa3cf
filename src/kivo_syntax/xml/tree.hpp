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
// The texts are held by the tree and valid as long as it lives.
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

// One node. Nodes link to each other by index into TreeData::nodes.
// Elements have no content of their own, so their attribute range takes
// the place of the content range.
struct Rec {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t content_begin = 0;  // into TreeData::text; elements: into TreeData::attrs
  // Elements: the attribute count. 56 bits leave room for the kind in the
  // same word (a node is 48 bytes).
  uint64_t content_size : 56 = 0;
  uint64_t kind_bits : 8 = static_cast<uint64_t>(NodeKind::Document);
  uint32_t parent = kNone;
  uint32_t first_child = kNone;
  uint32_t next_sibling = kNone;
  uint32_t name = kNone;  // into TreeData::names (elements, processing instructions)

  NodeKind kind() const { return static_cast<NodeKind>(kind_bits); }
  void set_kind(NodeKind k) { kind_bits = static_cast<uint64_t>(k); }
};
static_assert(sizeof(Rec) == 48);

struct Name {
  std::string local_name, prefix, namespace_uri;
  std::string norm;  // the comparison form of local_name
};

// One attribute as the tree keeps it: its name by number, so that a large
// document's attributes take 40 bytes each.
struct AttrRec {
  std::string_view value;
  uint64_t start = 0;
  uint64_t end = 0;
  uint32_t qname_len = 0;
  uint32_t name = 0;  // into TreeData::names
};
static_assert(sizeof(AttrRec) == 40);

// Everything a tree owns. It lives on the heap so that moving a Tree leaves
// the handles taken from it pointing at the same storage.
struct TreeData {
  std::vector<Rec> nodes;
  // Distinct element and attribute names and PI targets; a deque, so that
  // attributes can view the names' texts while more names are added.
  std::deque<Name> names;
  std::vector<std::string_view> norms;  // by name number: Name::norm
  std::vector<AttrRec> attrs;
  std::string text;  // the content of text nodes, comments and PIs, back to back

  // Attribute values, copied into blocks that never move.
  TextArena values;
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
    iterator(const TreeData* d, const AttrRec* p) : d_(d), p_(p) {}
    Attribute operator*() const;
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
  };

  Attributes() = default;
  Attributes(const TreeData* d, const AttrRec* first, size_t count) : d_(d), first_(first), count_(count) {}
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Attribute operator[](size_t k) const { return *iterator(d_, first_ + k); }
  iterator begin() const { return iterator(d_, first_); }
  iterator end() const { return iterator(d_, first_ + count_); }

 private:
  const TreeData* d_ = nullptr;
  const AttrRec* first_ = nullptr;
  size_t count_ = 0;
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
  uint32_t name_id() const { return rec().name; }

  // The parent node; the document node has none.
  std::optional<Node> parent() const;
  std::optional<Node> first_child() const;
  std::optional<Node> next_sibling() const;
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
  const detail::Name* name_rec() const {
    const uint32_t n = rec().name;
    return n == detail::kNone ? nullptr : &data_->names[n];
  }
  const detail::TreeData* data_ = nullptr;
  uint32_t id_ = 0;
};

// The reader's options.
struct ParseOptions {
  // Most nodes a tree may hold; reading fails beyond it.
  uint64_t node_limit = 4294967295ULL;
};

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

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();

 private:
  Tree();
  friend struct TreeBuilder;
  std::unique_ptr<detail::TreeData> data_;
};

inline NodeKind Node::kind() const { return rec().kind(); }

inline std::optional<Node> Node::parent() const {
  const uint32_t p = rec().parent;
  if (p == detail::kNone) return std::nullopt;
  return Node(data_, p);
}

inline std::optional<Node> Node::first_child() const {
  const uint32_t c = rec().first_child;
  if (c == detail::kNone) return std::nullopt;
  return Node(data_, c);
}

inline std::optional<Node> Node::next_sibling() const {
  const uint32_t s = rec().next_sibling;
  if (s == detail::kNone) return std::nullopt;
  return Node(data_, s);
}

inline std::string_view Node::local_name() const {
  const detail::Name* n = name_rec();
  return n == nullptr ? std::string_view() : std::string_view(n->local_name);
}

inline std::string_view Node::norm_name() const {
  const detail::Name* n = name_rec();
  return n == nullptr ? std::string_view() : std::string_view(n->norm);
}

inline std::string_view Node::prefix() const {
  const detail::Name* n = name_rec();
  return n == nullptr ? std::string_view() : std::string_view(n->prefix);
}

inline std::string_view Node::namespace_uri() const {
  const detail::Name* n = name_rec();
  return n == nullptr ? std::string_view() : std::string_view(n->namespace_uri);
}

inline detail::Attributes Node::attributes() const {
  const detail::Rec& r = rec();
  if (r.kind() != NodeKind::Element) return {};
  return detail::Attributes(data_, data_->attrs.data() + r.content_begin, r.content_size);
}

inline std::optional<std::string_view> Node::attribute_value_by_norm(std::string_view norm) const {
  const detail::Rec& r = rec();
  if (r.kind() != NodeKind::Element) return std::nullopt;
  const detail::AttrRec* p = data_->attrs.data() + r.content_begin;
  for (const detail::AttrRec* end = p + r.content_size; p != end; ++p)
    if (data_->norms[p->name] == norm) return p->value;
  return std::nullopt;
}

inline Attribute detail::Attributes::iterator::operator*() const {
  const Name& n = d_->names[p_->name];
  Attribute a{n.local_name, n.prefix, n.namespace_uri, p_->value};
  a.start = p_->start;
  a.end = p_->end;
  a.qname_len = p_->qname_len;
  a.name_id = p_->name;
  return a;
}

inline std::string_view Node::content() const {
  const detail::Rec& r = rec();
  if (r.kind() == NodeKind::Element) return {};
  return std::string_view(data_->text).substr(r.content_begin, r.content_size);
}

inline uint64_t Node::start() const { return rec().start; }
inline uint64_t Node::end() const { return rec().end; }

}  // namespace kivo_syntax::xml
