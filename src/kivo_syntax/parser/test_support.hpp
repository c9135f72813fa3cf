// Helpers shared by the reader tests: small XML documents as trees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// `n` children of a large section, back to back: the one at position i is
// `plain(i)` unless `special` (ascending positions) gives it.
inline std::string many_children(size_t n, const std::vector<std::pair<size_t, std::string>>& special,
                                 const std::function<std::string(size_t)>& plain) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (next < special.size() && special[next].first == i) {
      out += special[next++].second;
      continue;
    }
    out += plain(i);
  }
  if (next != special.size()) throw std::logic_error("special positions must ascend and fit");
  return out;
}

// Expects `error` to be empty when `part` is, else to hold `part`.
inline void expect_error_holds(const std::string& error, std::string_view part) {
  if (part.empty()) {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(part), std::string::npos) << error;
  }
}

// Names the first of two long lists' items that differ, rather than
// printing lists of many thousands.
inline void expect_same_items(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  const size_t n = std::min(want.size(), got.size());
  for (size_t i = 0; i < n; ++i) {
    if (want[i] != got[i]) {
      ADD_FAILURE() << "item " << i << ": want `" << want[i] << "`, got `" << got[i] << "`";
      return;
    }
  }
  EXPECT_EQ(want.size(), got.size());
}

}  // namespace kivo_syntax::parser::test_support
