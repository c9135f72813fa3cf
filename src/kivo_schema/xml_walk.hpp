// Depth-first walks over the element tree without recursion: parent before
// children, children in document order.
#pragma once

#include <cstddef>
#include <optional>

#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema {

// The first element among `n` and its following siblings.
inline std::optional<kivo_syntax::xml::Node> first_element_from(std::optional<kivo_syntax::xml::Node> n) {
  while (n && !n->is_element()) n = n->next_sibling();
  return n;
}

// Calls visit(element, depth) for `root` (depth 0) and every element below
// it; the subtree of an element is entered only when visit returns true.
template <class F>
void walk_elements(kivo_syntax::xml::Node root, F&& visit) {
  using kivo_syntax::xml::Node;
  Node cur = root;
  size_t depth = 0;
  while (true) {
    if (visit(cur, depth)) {
      if (auto child = first_element_from(cur.first_child())) {
        cur = *child;
        ++depth;
        continue;
      }
    }
    // Climb until a following element sibling exists, never above `root`.
    while (true) {
      if (depth == 0) return;
      if (auto sib = first_element_from(cur.next_sibling())) {
        cur = *sib;
        break;
      }
      cur = *cur.parent();
      --depth;
    }
  }
}

// The attribute's value by local name, or none.
inline std::optional<std::string_view> attr(const kivo_syntax::xml::Node& n, std::string_view name) {
  for (const auto& a : n.attributes())
    if (a.local_name == name) return std::string_view(a.value);
  return std::nullopt;
}

// The parent when it is an element.
inline std::optional<kivo_syntax::xml::Node> parent_element(const kivo_syntax::xml::Node& n) {
  auto p = n.parent();
  if (p && p->is_element()) return p;
  return std::nullopt;
}

}  // namespace kivo_schema
