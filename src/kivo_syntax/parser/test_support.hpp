// Helpers shared by the reader tests: small XML documents as trees.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::test_support {

// The tree of a test document; a document that is not XML is a broken test.
inline xml::Tree load(std::string_view text) {
  auto r = xml::Tree::parse(text);
  if (!r.ok()) throw std::runtime_error("test document is not XML: " + r.error());
  return std::move(r).value();
}

inline xml::Node root(const xml::Tree& t) {
  const auto r = t.root_element();
  if (!r) throw std::runtime_error("test document has no root element");
  return *r;
}

}  // namespace kivo_syntax::parser::test_support
