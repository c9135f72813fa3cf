// A read-only XML element tree with the byte range of every node, built from
// expat's events. Nodes live in flat arrays linked by index, so no walk over
// the tree needs to recurse on nesting depth.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/result.hpp"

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
};

class Tree;
namespace detail {
struct TreeData;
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
  std::string_view prefix() const;
  std::string_view namespace_uri() const;
  // Elements: attributes in document order; other nodes: none.
  std::span<const Attribute> attributes() const;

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

}  // namespace kivo_syntax::xml
