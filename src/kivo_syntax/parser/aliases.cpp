// The legacy-name walk over a document's element tree: element names, then
// attribute names and identifier values of each element, in document order.
#include "kivo_syntax/parser/aliases.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::aliases {

namespace {

using common::name_is;
using common::norm_eq;
using kivo_core::err;

using Row = std::pair<std::string_view, std::string_view>;

// A two-column table regrouped by key length at compile time, so that a
// lookup compares only the few keys as long as the one sought.
template <size_t N>
struct ByLength {
  static constexpr size_t kMaxLen = 32;
  std::array<Row, N> rows{};
  std::array<uint8_t, kMaxLen + 2> begin{};  // rows of length L: [begin[L], begin[L + 1])

  constexpr explicit ByLength(const std::array<Row, N>& table) {
    size_t k = 0;
    for (size_t len = 0; len <= kMaxLen; ++len) {
      begin[len] = static_cast<uint8_t>(k);
      for (const Row& r : table) {
        if (r.first.size() == len) rows[k++] = r;
      }
    }
    begin[kMaxLen + 1] = static_cast<uint8_t>(k);
    // Every key must fit the buckets.
    if (k != N) throw "table key longer than ByLength::kMaxLen";
  }

  constexpr std::optional<std::string_view> find(std::string_view key) const {
    if (key.size() > kMaxLen) return std::nullopt;
    for (size_t i = begin[key.size()]; i < begin[key.size() + 1]; ++i) {
      if (rows[i].first == key) return rows[i].second;
    }
    return std::nullopt;
  }
};

constexpr ByLength kElementsByLength(kLegacyElements);
constexpr ByLength kAttrsByLength(kLegacyAttrs);

// Whether `normed` (a comparison form) is the comparison form of the ASCII
// name `raw`.
constexpr bool is_norm_of(std::string_view normed, std::string_view raw) {
  size_t i = 0;
  for (const char c : raw) {
    if (c == '-' || c == '_') continue;
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    if (i == normed.size() || normed[i] != lower) return false;
    ++i;
  }
  return i == normed.size();
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

bool is_identifier_attr(std::string_view name) {
  for (const std::string_view id : kIdentifierAttrs) {
    if (id == name) return true;
  }
  return false;
}

// `value` with every "__" replaced by ".", scanning left to right.
std::string dotted(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '_' && i + 1 < value.size() && value[i + 1] == '_') {
      out += '.';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

ParseError legacy(std::string found, std::string_view canonical, Node element) {
  return ParseError(
      ParseError::Legacy{std::move(found), std::string(canonical), common::span_of(element)});
}

std::optional<Node> parent_element(Node element) {
  std::optional<Node> p = element.parent();
  if (p && p->is_element()) return p;
  return std::nullopt;
}

// `ntag` is the comparison form of the element's local name.
Result<void, ParseError> check_name(Node element, std::string_view ntag) {
  const std::string_view tag = element.local_name();

  // `param` is the canonical child of a hyper-parameter block.
  const bool hyper_param = tag == "param" && [&] {
    const std::optional<Node> parent = parent_element(element);
    return parent && name_is(*parent, "hyperparams");
  }();
  if (!hyper_param) {
    if (const auto canonical = kElementsByLength.find(tag)) {
      return err(legacy(std::string(tag), *canonical, element));
    }
  }
  if (ntag == "link") return err(legacy(std::string(tag), "crosslink", element));
  if (ntag == "connect") return err(legacy(std::string(tag), "connection", element));
  if (ntag == "orderedsets") return err(legacy(std::string(tag), "orderedSet", element));
  if (tag == "bind") return err(legacy("bind", "set path= value=", element));
  if (ascii_iequals(tag, "include") || ascii_iequals(tag, "xi:include")) {
    return err(ParseError(ParseError::Unsupported{fmt::format(
        "XInclude is not supported by the current spec (`<{}>`); the canonical engine refuses "
        "it loudly — silently dropping is a foot-gun (spec §5 still TBD; see "
        "docs/design/port-front-report.md §4.2.2)",
        tag)}));
  }
  if (tag == "instance") {
    const std::optional<Node> parent = parent_element(element);
    const bool listed = parent && (name_is(*parent, "instances") ||
                                   name_is(*parent, "members") ||
                                   name_is(*parent, "unitsinstance"));
    if (!listed) {
      return err(legacy("instance (not inside <instances>)", "instances><instance", element));
    }
  }
  return {};
}

// Whether some row of kLegacyPairs names this element; most elements carry
// none, and their attributes then skip the pair rule.
bool has_legacy_pairs(std::string_view ntag) {
  for (const LegacyPair& row : kLegacyPairs) {
    if (is_norm_of(ntag, row.element)) return true;
  }
  return false;
}

// What the checks above find in a name alone, remembered per distinct name
// of one tree by the tree's number for it (element and attribute names
// apart, as the same number may name both).
class NameVerdicts {
 public:
  struct Element {
    bool clean;  // check_name finds nothing in this name, whatever the parent
    bool pairs;  // has_legacy_pairs
  };
  Element element(uint32_t id, std::string_view tag, std::string_view ntag) {
    uint8_t& v = at(elements_, id);
    if (v == 0) v = kKnown | (element_clean(tag, ntag) ? kClean : 0) | (has_legacy_pairs(ntag) ? kPairs : 0);
    return {(v & kClean) != 0, (v & kPairs) != 0};
  }
  struct Attribute {
    bool clean;       // passes check_attributes whatever its value, on an element without legacy pairs
    bool identifier;  // is_identifier_attr
    bool legacy;      // a name of kAttrsByLength
  };
  Attribute attribute(uint32_t id, std::string_view name) {
    uint8_t& v = at(attributes_, id);
    if (v == 0) {
      const bool identifier = is_identifier_attr(name);
      const bool legacy = kAttrsByLength.find(name).has_value();
      v = kKnown | (!identifier && !legacy ? kClean : 0) | (identifier ? kIdentifier : 0) | (legacy ? kLegacy : 0);
    }
    return {(v & kClean) != 0, (v & kIdentifier) != 0, (v & kLegacy) != 0};
  }
  // The verdict on attribute `k` of `attrs`, read from its number alone
  // once its name has been judged.
  Attribute attribute_at(const xml::detail::Attributes& attrs, size_t k) {
    const uint32_t id = attrs.name_id(k);
    if (id < attributes_.size() && attributes_[id] != 0) {
      const uint8_t v = attributes_[id];
      return {(v & kClean) != 0, (v & kIdentifier) != 0, (v & kLegacy) != 0};
    }
    return attribute(id, attrs[k].local_name);
  }

 private:
  static constexpr uint8_t kKnown = 1, kClean = 2, kPairs = 4, kIdentifier = 8, kLegacy = 16;
  static uint8_t& at(std::vector<uint8_t>& v, uint32_t id) {
    if (id >= v.size()) v.resize(std::max<size_t>(id + 1, 2 * v.size()), 0);
    return v[id];
  }
  // The names check_name looks at; those whose verdict depends on the
  // parent are never clean.
  static bool element_clean(std::string_view tag, std::string_view ntag) {
    if (tag == "param" || tag == "instance" || tag == "bind") return false;
    if (kElementsByLength.find(tag)) return false;
    if (ntag == "link" || ntag == "connect" || ntag == "orderedsets") return false;
    return !ascii_iequals(tag, "include") && !ascii_iequals(tag, "xi:include");
  }
  std::vector<uint8_t> elements_ = std::vector<uint8_t>(64, 0);
  std::vector<uint8_t> attributes_ = std::vector<uint8_t>(64, 0);
};

Result<void, ParseError> check_attributes(Node element, std::string_view ntag, bool pairs,
                                          NameVerdicts& verdicts) {
  const auto attrs = element.attributes();
  if (attrs.empty()) return {};
  if (!pairs) {
    // Without legacy pairs an attribute passes when its name is clean, or
    // is an identifier of no legacy name whose value holds no "__"; only an
    // element with another attribute takes the full check below.
    bool passes = true;
    for (size_t k = 0; k < attrs.size() && passes; ++k) {
      const NameVerdicts::Attribute v = verdicts.attribute_at(attrs, k);
      passes = v.clean || (v.identifier && !v.legacy && attrs[k].value.find("__") == std::string_view::npos);
    }
    if (passes) return {};
  }
  const std::string_view tag = element.local_name();
  for (const xml::Attribute& a : attrs) {
    const std::string_view name = a.local_name;
    // A clean name is neither an identifier nor a legacy attribute name.
    const NameVerdicts::Attribute known = verdicts.attribute(a.name_id, name);
    if (known.identifier && a.value.find("__") != std::string::npos) {
      return err(legacy(std::string(a.value), dotted(a.value), element));
    }
    if (const auto canonical = pairs ? legacy_element_attr(tag, name) : std::nullopt) {
      std::string_view bare = *canonical;
      if (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
      if (name != bare) return err(legacy(fmt::format("{}=", name), *canonical, element));
    }
    if (const auto canonical = known.clean ? std::nullopt : kAttrsByLength.find(name)) {
      // A cross-link names the port types it joins in `interface`.
      if (!(name == "interface" && ntag == "crosslink")) {
        return err(legacy(std::string(name), *canonical, element));
      }
    }
  }
  return {};
}

}  // namespace

std::optional<std::string_view> legacy_element_attr(std::string_view element,
                                                    std::string_view attr) {
  for (const LegacyPair& row : kLegacyPairs) {
    if (norm_eq(attr, row.attr) && norm_eq(element, row.element)) return row.canonical;
  }
  return std::nullopt;
}

namespace reject_aliases {

namespace {

// The first node past the subtree of `element`: the next sibling of it or
// of its nearest ancestor that has one (kNone: the subtree runs to the end).
uint32_t past_subtree(Node element) {
  for (std::optional<Node> n = element; n; n = n->parent()) {
    if (const std::optional<Node> s = n->next_sibling()) return s->id();
  }
  return xml::detail::kNone;
}

// Checks the nodes from `first` on, in document order, up to the one
// numbered `past` (or the tree's end), and returns the first refusal.
Result<void, ParseError> walk_from(Node first, uint32_t past) {
  NameVerdicts verdicts;
  // check_name reads only the element's name and its parent's, so an
  // element of the name that passed last under the same parent passes too
  // (a system's instances are read here by the hundred thousand).
  uint32_t passed_name = xml::detail::kNone;
  uint32_t passed_parent = 0;
  if (first.id() == past) return {};
  for (Node cur = first;;) {
    if (cur.is_element()) {
      const std::string_view ntag = cur.norm_name();
      const uint32_t name = cur.name_id();
      const NameVerdicts::Element verdict = verdicts.element(name, cur.local_name(), ntag);
      if (!verdict.clean) {
        const std::optional<Node> parent = cur.parent();
        const uint32_t parent_id = parent ? parent->id() : xml::detail::kNone;
        if (name != passed_name || parent_id != passed_parent) {
          KIVO_TRY(check_name(cur, ntag));
          passed_name = name;
          passed_parent = parent_id;
        }
      }
      KIVO_TRY(check_attributes(cur, ntag, verdict.pairs, verdicts));
    }
    const std::optional<Node> next = cur.next_in_order();
    if (!next || next->id() == past) break;
    cur = *next;
  }
  return {};
}

}  // namespace

Result<void, ParseError> walk(Node element) {
  if (!element.is_element()) return {};
  // The tree numbers its nodes in document order, so the nodes of the
  // subtree, in the order of a pre-order walk, are those numbered from
  // `element` up to the first node past its subtree.
  return walk_from(element, past_subtree(element));
}

Result<void, ParseError> walk(const xml::Tree& tree, Node element, unsigned threads) {
  if (!element.is_element()) return {};
  const uint32_t past = past_subtree(element);
  const size_t end = past == xml::detail::kNone ? tree.node_count() : past;
  const size_t nodes = end - element.id();
  // Each node is judged by itself and its parent alone, so the subtree is
  // cut into runs of nodes checked apart; the first refusal in document
  // order is that of the first run that finds one.
  constexpr size_t kLeastPerRun = size_t{1} << 13;
  const size_t runs = std::max<size_t>(1, std::min<size_t>(threads, nodes / kLeastPerRun));
  if (runs == 1) return walk_from(element, past);
  struct Run {
    std::optional<ParseError> error;
    std::exception_ptr thrown;
  };
  std::vector<Run> results(runs);
  const auto check = [&](size_t r) {
    try {
      const size_t from = element.id() + r * nodes / runs;
      const size_t to = element.id() + (r + 1) * nodes / runs;
      auto checked = walk_from(tree.node(static_cast<uint32_t>(from)),
                               to == end ? past : static_cast<uint32_t>(to));
      if (!checked.ok()) results[r].error = std::move(checked).error();
    } catch (...) {
      results[r].thrown = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(runs - 1);
  size_t spawned = 1;
  try {
    for (; spawned < runs; ++spawned) helpers.emplace_back(check, spawned);
  } catch (const std::system_error&) {
    // No thread to be had: the runs from `spawned` on are checked here.
  }
  check(0);
  for (size_t r = spawned; r < runs; ++r) check(r);
  for (std::thread& h : helpers) h.join();
  for (Run& r : results) {
    if (r.thrown) std::rethrow_exception(r.thrown);
    if (r.error) return err(std::move(*r.error));
  }
  return {};
}

}  // namespace reject_aliases

}  // namespace kivo_syntax::parser::aliases
