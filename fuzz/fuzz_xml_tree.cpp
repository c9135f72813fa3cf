// The XML element tree: any bytes either fail with a message or give a tree
// whose every node can be visited; element byte ranges lie inside the text
// and inside their parent element's range. The fast reader of the plain form
// and expat give the same verdict, message and tree.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "kivo_syntax/xml/tree.hpp"

using kivo_syntax::xml::Node;
using kivo_syntax::xml::Tree;

namespace {

bool same_node(Node a, Node b) {
  if (a.kind() != b.kind() || a.start() != b.start() || a.end() != b.end() || a.local_name() != b.local_name() ||
      a.prefix() != b.prefix() || a.namespace_uri() != b.namespace_uri() || a.norm_name() != b.norm_name() ||
      a.content() != b.content())
    return false;
  const auto x = a.attributes(), y = b.attributes();
  if (x.size() != y.size()) return false;
  for (size_t k = 0; k < x.size(); ++k)
    if (x[k].local_name != y[k].local_name || x[k].prefix != y[k].prefix ||
        x[k].namespace_uri != y[k].namespace_uri || x[k].value != y[k].value || x[k].start != y[k].start ||
        x[k].end != y[k].end || x[k].qname_len != y[k].qname_len)
      return false;
  return true;
}

// Both trees node by node, in the order of their links.
bool same_tree(const Tree& a, const Tree& b) {
  if (a.node_count() != b.node_count()) return false;
  std::vector<std::pair<Node, Node>> todo{{a.document(), b.document()}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (!same_node(x, y)) return false;
    auto cx = x.first_child();
    auto cy = y.first_child();
    for (; cx && cy; cx = cx->next_sibling(), cy = cy->next_sibling()) todo.emplace_back(*cx, *cy);
    if (cx.has_value() != cy.has_value()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = Tree::parse(text);
  kivo_syntax::xml::ParseOptions by_expat;
  by_expat.plain_form = false;
  const auto reference = Tree::parse(text, by_expat);
  if (parsed.ok() != reference.ok()) __builtin_trap();
  if (!parsed.ok()) {
    if (parsed.error().empty() || parsed.error() != reference.error()) __builtin_trap();
    return 0;
  }
  if (!same_tree(parsed.value(), reference.value())) __builtin_trap();
  const Tree tree = std::move(parsed).value();
  size_t visited = 0;
  size_t bytes = 0;
  std::vector<Node> stack{tree.document()};
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    ++visited;
    bytes += n.local_name().size() + n.prefix().size() + n.namespace_uri().size() + n.content().size();
    for (const auto& a : n.attributes()) bytes += a.local_name.size() + a.value.size();
    if (n.is_element()) {
      if (n.start() > n.end() || n.end() > text.size()) __builtin_trap();
      const auto up = n.parent();
      if (!up) __builtin_trap();
      if (up->is_element() && (n.start() < up->start() || n.end() > up->end())) __builtin_trap();
    }
    for (auto c = n.first_child(); c; c = c->next_sibling()) stack.push_back(*c);
  }
  if (visited != tree.node_count()) __builtin_trap();
  (void)tree.root_element();
  (void)bytes;
  return 0;
}
