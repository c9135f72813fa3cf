// The XML element tree: any bytes either fail with a message or give a tree
// whose every node can be visited; element byte ranges lie inside the text
// and inside their parent element's range.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "kivo_syntax/xml/tree.hpp"

using kivo_syntax::xml::Node;
using kivo_syntax::xml::Tree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = Tree::parse(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) __builtin_trap();
    return 0;
  }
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
