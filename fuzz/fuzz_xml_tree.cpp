// The XML element tree: any bytes either fail with a message or give a tree
// whose every node can be visited; element byte ranges lie inside the text
// and inside their parent element's range. The tree, read in pieces and in
// place where it can, must also agree with expat read in one call with every
// name, content and value copied: the same nodes, names, attribute values
// and contents in the same order, or the same error at the same position.
// A plain document, read without expat, must give the tree expat's events
// give, ranges and name numbers included.
#include <expat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "kivo_syntax/xml/tree.hpp"

using kivo_syntax::xml::Node;
using kivo_syntax::xml::NodeKind;
using kivo_syntax::xml::ParseOptions;
using kivo_syntax::xml::Tree;

namespace {

constexpr char kSep = '\xFF';

// expat's events as one line each: "E name", "A name=value", "X" (end),
// "T text", "C text", "P target data". Character data and CDATA between
// other events form one "T" line, as they form one text node.
struct Reference {
  std::vector<std::string> lines;
  std::string text;
  bool text_open = false;
  bool doctype = false;

  void flush() {
    if (text_open) lines.push_back("T " + text);
    text.clear();
    text_open = false;
  }
  static Reference& self(void* p) { return *static_cast<Reference*>(p); }
};

// expat's verdict on a text read in one call: its error and the byte where
// it stopped, or XML_ERROR_NONE.
struct Verdict {
  XML_Error error = XML_ERROR_NONE;
  uint64_t at = 0;
};

Reference read_reference(std::string_view doc, Verdict& verdict) {
  Reference r;
  XML_Parser p = XML_ParserCreateNS("UTF-8", kSep);
  XML_SetReturnNSTriplet(p, XML_TRUE);
  XML_SetUserData(p, &r);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char** atts) {
        Reference& r = Reference::self(u);
        r.flush();
        r.lines.push_back(std::string("E ") + name);
        for (const XML_Char** a = atts; *a != nullptr; a += 2)
          r.lines.push_back(std::string("A ") + a[0] + "=" + a[1]);
      },
      [](void* u, const XML_Char*) {
        Reference& r = Reference::self(u);
        r.flush();
        r.lines.push_back("X");
      });
  XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
    Reference& r = Reference::self(u);
    r.text.append(s, static_cast<size_t>(len));
    r.text_open = true;
  });
  const auto cdata_edge = [](void* u) { Reference::self(u).text_open = true; };
  XML_SetCdataSectionHandler(p, cdata_edge, cdata_edge);
  XML_SetCommentHandler(p, [](void* u, const XML_Char* data) {
    Reference& r = Reference::self(u);
    r.flush();
    r.lines.push_back(std::string("C ") + data);
  });
  XML_SetProcessingInstructionHandler(p, [](void* u, const XML_Char* target, const XML_Char* data) {
    Reference& r = Reference::self(u);
    r.flush();
    r.lines.push_back(std::string("P ") + target + " " + data);
  });
  XML_SetStartDoctypeDeclHandler(p, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Reference::self(u).doctype = true;
  });
  const bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok) {
    const XML_Index at = XML_GetErrorByteIndex(p);
    verdict = Verdict{XML_GetErrorCode(p), at < 0 ? doc.size() : static_cast<uint64_t>(at)};
  }
  XML_ParserFree(p);
  r.flush();
  return r;
}

// The same lines from the tree, in document order.
std::vector<std::string> tree_lines(const Tree& tree) {
  std::vector<std::string> out;
  const auto raw_name = [](const Node& n) {
    if (n.namespace_uri().empty()) return std::string(n.local_name());
    std::string s = std::string(n.namespace_uri()) + kSep + std::string(n.local_name());
    if (!n.prefix().empty()) s += kSep + std::string(n.prefix());
    return s;
  };
  // Depth-first with an explicit stack; a null entry closes an element.
  std::vector<std::optional<Node>> stack;
  const auto push_children = [&stack](const Node& n) {
    const std::vector<Node> kids = n.children();
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
  };
  push_children(tree.document());
  while (!stack.empty()) {
    const std::optional<Node> n = stack.back();
    stack.pop_back();
    if (!n) {
      out.push_back("X");
      continue;
    }
    switch (n->kind()) {
      case NodeKind::Element: {
        out.push_back("E " + raw_name(*n));
        for (const auto& a : n->attributes()) {
          std::string name(a.local_name);
          if (!a.namespace_uri.empty()) {
            name = std::string(a.namespace_uri) + kSep + name;
            if (!a.prefix.empty()) name += kSep + std::string(a.prefix);
          }
          out.push_back("A " + name + "=" + std::string(a.value));
        }
        stack.push_back(std::nullopt);
        push_children(*n);
        break;
      }
      case NodeKind::Text: out.push_back("T " + std::string(n->content())); break;
      case NodeKind::Comment: out.push_back("C " + std::string(n->content())); break;
      case NodeKind::ProcessingInstruction:
        out.push_back("P " + std::string(n->local_name()) + " " + std::string(n->content()));
        break;
      case NodeKind::Document: __builtin_trap();
    }
  }
  return out;
}

// Two trees node by node: kinds, ranges, links, names and their numbers,
// contents and every attribute.
bool same_trees(const Tree& a, const Tree& b) {
  if (a.node_count() != b.node_count()) return false;
  for (uint32_t id = 0; id < a.node_count(); ++id) {
    const Node x = a.node(id), y = b.node(id);
    if (x.kind() != y.kind() || x.start() != y.start() || x.end() != y.end() || x.name_id() != y.name_id() ||
        x.local_name() != y.local_name() || x.prefix() != y.prefix() || x.namespace_uri() != y.namespace_uri() ||
        x.norm_name() != y.norm_name() || x.content() != y.content())
      return false;
    // Links by node number: handles of different trees never compare equal.
    const auto number = [](const std::optional<Node>& n) { return n ? n->id() : UINT32_MAX; };
    if (number(x.parent()) != number(y.parent()) || number(x.next_sibling()) != number(y.next_sibling()))
      return false;
    const auto xa = x.attributes(), ya = y.attributes();
    if (xa.size() != ya.size()) return false;
    for (size_t k = 0; k < xa.size(); ++k) {
      const auto p = xa[k], q = ya[k];
      if (p.local_name != q.local_name || p.prefix != q.prefix || p.namespace_uri != q.namespace_uri ||
          p.value != q.value || p.start != q.start || p.end != q.end || p.qname_len != q.qname_len ||
          p.name_id != q.name_id)
        return false;
    }
  }
  return true;
}

void check_structure(const Tree& tree, std::string_view text) {
  size_t visited = 0;
  size_t bytes = 0;
  // The names' uses as the walk meets them, to match those read off the
  // records (with the root element left out).
  const std::optional<Node> root = tree.root_element();
  std::vector<uint8_t> uses(tree.name_uses().size());
  std::vector<Node> stack{tree.document()};
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    ++visited;
    bytes += n.local_name().size() + n.prefix().size() + n.namespace_uri().size() + n.content().size();
    if (n.is_element()) {
      if (n.name_id() >= uses.size() || tree.local_name_of(n.name_id()) != n.local_name()) __builtin_trap();
      if (!root || !(n == *root)) uses[n.name_id()] |= Tree::kElementName;
    }
    for (const auto& a : n.attributes()) {
      if (a.name_id >= uses.size()) __builtin_trap();
      uses[a.name_id] |= Tree::kAttributeName;
      bytes += a.local_name.size() + a.value.size();
      if (a.start > a.end || a.end > n.end() || a.start < n.start() || a.qname_len > a.end - a.start)
        __builtin_trap();
    }
    if (n.is_element()) {
      if (n.start() > n.end() || n.end() > text.size()) __builtin_trap();
      const auto up = n.parent();
      if (!up) __builtin_trap();
      if (up->is_element() && (n.start() < up->start() || n.end() > up->end())) __builtin_trap();
    }
    for (auto c = n.first_child(); c; c = c->next_sibling()) stack.push_back(*c);
  }
  if (visited != tree.node_count()) __builtin_trap();
  if (tree.name_uses(root) != uses) __builtin_trap();
  (void)bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = Tree::parse(text);
  auto borrowed = Tree::parse(text, ParseOptions{.borrow_text = true});
  if (parsed.ok() != borrowed.ok()) __builtin_trap();
  auto by_expat = kivo_syntax::xml::detail::parse_with_expat(text, ParseOptions{.borrow_text = true});
  if (by_expat.ok() != parsed.ok()) __builtin_trap();
  if (!by_expat.ok() && by_expat.error() != parsed.error()) __builtin_trap();
  if (by_expat.ok() && (!same_trees(*by_expat, *parsed) || !same_trees(*by_expat, *borrowed))) __builtin_trap();

  Verdict verdict;
  const Reference ref = read_reference(text, verdict);

  if (!parsed.ok()) {
    if (parsed.error().empty() || parsed.error() != borrowed.error()) __builtin_trap();
    // Apart from a document type, which the tree refuses, the tree fails
    // where and as expat does.
    if (!ref.doctype) {
      if (verdict.error == XML_ERROR_NONE) __builtin_trap();
      const std::string expected =
          kivo_syntax::xml::position_at(text, verdict.at) + ": " + XML_ErrorString(verdict.error);
      if (parsed.error() != expected) __builtin_trap();
    }
    return 0;
  }
  if (ref.doctype || verdict.error != XML_ERROR_NONE) __builtin_trap();
  check_structure(*parsed, text);
  check_structure(*borrowed, text);
  const std::vector<std::string> lines = tree_lines(*parsed);
  if (lines != ref.lines || tree_lines(*borrowed) != lines) __builtin_trap();
  return 0;
}
