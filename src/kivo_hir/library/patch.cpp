// Raw-text patch of units, port types and port variables.
#include "kivo_hir/library/patch.hpp"

#include <cmath>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kivo_hir/library/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/units.hpp"

namespace kivo_hir::library {

namespace {

namespace ast = kivo_syntax::ast;
using kivo_core::err;
using kivo_syntax::xml::Node;

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ignores the namespace prefix and letter case; callers pass the wanted name in lower case and
// test the namespace separately with `in_language`.
bool matches(Node n, std::string_view lower_name) {
  return n.is_element() && ascii_iequal_lower(n.local_name(), lower_name);
}

// One language element among the node and its ancestors is enough, so an element with a foreign or
// no namespace still counts when it sits inside one. The cost grows with the nesting depth.
bool in_language(Node n) {
  for (std::optional<Node> cur = n; cur; cur = cur->parent()) {
    if (cur->is_element() && cur->namespace_uri() == kLanguageNamespace) return true;
  }
  return false;
}

std::optional<Node> first_element_child(Node n) {
  for (std::optional<Node> c = n.first_child(); c; c = c->next_sibling())
    if (c->is_element()) return c;
  return std::nullopt;
}

std::optional<Node> next_element_sibling(Node n) {
  for (std::optional<Node> c = n.next_sibling(); c; c = c->next_sibling())
    if (c->is_element()) return c;
  return std::nullopt;
}

// The element after `n` in document order among `root` and its element
// descendants; nothing after the last. Walking from `root` with it visits
// them all without recursion (deep nesting cannot exhaust the stack) and
// without a list of them: a large document holds millions of elements,
// and only a few are looked at.
std::optional<Node> next_in_order(Node n, Node root) {
  if (std::optional<Node> c = first_element_child(n)) return c;
  // With root `r` holding `a` (which holds `b`) and `c`, the walk gives `r`, `a`, `b`, then climbs
  // to `a` and takes its sibling `c`, then climbs to `r` and ends. Stopping at `root` before
  // asking for its siblings keeps the walk inside the subtree.
  for (Node cur = n; cur != root;) {
    if (std::optional<Node> s = next_element_sibling(cur)) return s;
    const std::optional<Node> up = cur.parent();
    if (!up) break;
    cur = *up;
  }
  return std::nullopt;
}

// An attribute without a namespace prefix, by exact name.
std::optional<std::string_view> plain_attr(Node n, std::string_view name) {
  // The result is a view, not a copy; callers build a `std::string` from whatever goes into the
  // document.
  for (const auto& a : n.attributes())
    if (a.prefix.empty() && a.local_name == name) return std::string_view(a.value);
  return std::nullopt;
}

LibraryError parse_error(const std::string& label, std::string message) {
  return LibraryError{LibraryError::Parse{label, std::move(message)}};
}

// Any parse failure becomes an empty result, so the caller can word the message with the unit's
// name. Infinity and NaN are not filtered here; `unit_pass` tests for them.
std::optional<double> parse_number(std::string_view raw) {
  auto r = kivo_syntax::parser::units::parse_float(trim_unicode(raw));
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// The elements of `tree` from `root` on, in document order, that `matches`
// names `units` and `portType`: one scan over the node numbers for both,
// each distinct name compared once. From the root element's number on, the
// only elements are the root and its descendants (after it only comments
// and processing instructions may follow).
struct Named {
  std::vector<Node> units;
  std::vector<Node> port_types;
};

Named find_named(const kivo_syntax::xml::Tree& tree, Node root) {
  // `kUnseen` must differ from `kOther`: the first means the name has not been compared yet, the
  // second that it was compared and is of no interest.
  enum : uint8_t { kUnseen, kOther, kUnits, kPortType };
  std::vector<uint8_t> verdict;  // by name number
  Named out;
  // A tree none of whose names is either (most documents) needs no scan.
  bool named = false;
  // Looks at the tree's table of distinct names, not its nodes, and stops at the first hit, so the
  // early return costs little even for a huge document.
  for (uint32_t k = 0; k < tree.name_count() && !named; ++k) {
    const std::string_view local = tree.local_name_of(k);
    named = ascii_iequal_lower(local, "units") || ascii_iequal_lower(local, "porttype");
  }
  if (!named) return out;
  const size_t count = tree.node_count();
  for (size_t i = root.id(); i < count; ++i) {
    const Node n = tree.node(static_cast<uint32_t>(i));
    if (!n.is_element()) continue;
    const uint32_t name = n.name_id();
    // The table grows before the reference below is taken; growing it afterwards could move the
    // storage and leave `v` dangling.
    if (name >= verdict.size()) verdict.resize(name + 1, kUnseen);
    uint8_t& v = verdict[name];
    if (v == kUnseen) v = matches(n, "units") ? kUnits : matches(n, "porttype") ? kPortType : kOther;
    if (v == kUnits) {
      out.units.push_back(n);
    } else if (v == kPortType) {
      out.port_types.push_back(n);
    }
  }
  return out;
}

// Adds units the document does not have yet and never changes one it has. The first bad number
// ends the pass with an error, and units appended before it stay in `doc`.
kivo_core::Result<void, LibraryError> unit_pass(std::span<const Node> found, const std::string& label,
                                                ast::Document& doc) {
  std::unordered_set<std::string> known;
  for (const auto& u : doc.units) known.insert(u.name);
  for (const Node d : found) {
    if (!in_language(d)) continue;
    // Finds `unit` elements at any depth. With one `units` element inside another, the inner ones
    // are visited twice, and the `known` test drops the second visit.
    for (std::optional<Node> at = d; at; at = next_in_order(*at, d)) {
      const Node u = *at;
      if (!matches(u, "unit") || !in_language(u)) continue;
      const auto name_attr = plain_attr(u, "name");
      if (!name_attr || name_attr->empty()) continue;
      const std::string name(*name_attr);
      // Tested before any number is read, so a repeated unit with a malformed `scale` is skipped
      // without an error.
      if (known.count(name) != 0) continue;

      double scale = 1.0;
      if (const auto raw = plain_attr(u, "scale")) {
        const auto v = parse_number(*raw);
        if (!v) return err(parse_error(label, fmt::format("<unit name=\"{}\"> invalid scale `{}`", name, *raw)));
        // Zero is refused along with infinity and NaN: `scale="0"` parses as a number but ends in
        // this error, while `scale="abc"` already failed above. An offset of zero is allowed and
        // is the default.
        if (!std::isfinite(*v) || *v == 0.0)
          return err(parse_error(
              label, fmt::format("<unit name=\"{}\"> scale must be finite and non-zero, got `{}`", name, *raw)));
        scale = *v;
      }
      double offset = 0.0;
      if (const auto raw = plain_attr(u, "offset")) {
        const auto v = parse_number(*raw);
        if (!v) return err(parse_error(label, fmt::format("<unit name=\"{}\"> invalid offset `{}`", name, *raw)));
        if (!std::isfinite(*v))
          return err(parse_error(label, fmt::format("<unit name=\"{}\"> offset must be finite, got `{}`", name, *raw)));
        offset = *v;
      }
      ast::UnitDef def;
      def.name = name;
      if (const auto raw = plain_attr(u, "base")) {
        const std::string_view t = trim_unicode(*raw);
        // A blank `base` leaves the field at its default, just as a missing attribute does.
        if (!t.empty()) def.base = std::string(t);
      }
      // Takes only the very first child, and only if it is text: in `<unit><x/>K</unit>` the `K`
      // is not picked up.
      if (const auto first = u.first_child(); first && first->kind() == kivo_syntax::xml::NodeKind::Text)
        def.text = std::string(trim_unicode(first->content()));
      def.scale = scale;
      def.offset = offset;
      // Recorded at once, so a later unit of the same name, in this or another `units` element, is
      // skipped and the first one wins.
      known.insert(name);
      doc.units.push_back(std::move(def));
    }
  }
  return kivo_core::Ok{};
}

// Three attributes can decide, the later tests overriding the earlier. `role` ignores case and
// sets only a fallback; `portRole` comes next, then `causality`, both matched exactly. So
// `role="state" causality="output"` gives Output, and `portRole="flow" causality="input"` gives
// Flow. Unknown words are passed over, down to Algebraic.
ast::Role role_of(Node c) {
  ast::Role role = ast::Role::Algebraic;
  if (const auto r = plain_attr(c, "role")) {
    const std::string w = ascii_lower(*r);
    if (w == "state") role = ast::Role::State;
    else if (w == "param" || w == "parameter" || w == "constant") role = ast::Role::Parameter;
    else if (w == "discrete") role = ast::Role::Discrete;
    else if (w == "flow") role = ast::Role::Flow;
    else if (w == "effort" || w == "potential") role = ast::Role::Potential;
    else if (w == "stream") role = ast::Role::Stream;
    else if (w == "input") role = ast::Role::Input;
    else if (w == "output") role = ast::Role::Output;
  }
  const auto pr = plain_attr(c, "portRole");
  if (pr && *pr == "flow") return ast::Role::Flow;
  if (pr && *pr == "stream") return ast::Role::Stream;
  if (pr && *pr == "potential") return ast::Role::Potential;
  const auto cz = plain_attr(c, "causality");
  if (cz && *cz == "output") return ast::Role::Output;
  if (cz && *cz == "input") return ast::Role::Input;
  return role;
}

// `a, ,b` gives `a`, `b`, or with `keep_empty` also the empty item between them. An empty input
// then yields one empty item, not an empty list.
std::vector<std::string> split_commas(std::string_view s, bool keep_empty) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    const std::string_view item =
        trim_unicode(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (keep_empty || !item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// An expression that does not parse is treated like a missing attribute: the variable is still
// added, without that bound and without an error.
std::optional<kivo_core::surface_expr::Expr> bound(Node c, std::string_view name) {
  const auto raw = plain_attr(c, name);
  if (!raw) return std::nullopt;
  auto r = kivo_syntax::expr::parse(*raw);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

ast::VarDecl port_variable(Node c, std::string_view name) {
  ast::VarDecl v;
  v.name = std::string(name);
  if (const auto t = plain_attr(c, "type")) v.ty = std::string(*t);
  v.role = role_of(c);
  if (const auto t = plain_attr(c, "carrier")) v.extras().carrier = std::string(*t);
  if (const auto t = plain_attr(c, "array")) v.extras().dims = split_commas(*t, false);
  // Empty items are kept so that later ones hold their position: `x,,2` stays three items here,
  // while the same text as `array` would give two.
  if (const auto t = plain_attr(c, "distribution")) v.extras().dist = split_commas(*t, true);
  if (const auto t = plain_attr(c, "initial")) v.init = parse_value(*t);
  if (const auto t = plain_attr(c, "default")) v.extras().default_ = parse_value(*t);
  if (auto b = bound(c, "lowerBound")) v.extras().lower = std::move(*b);
  if (auto b = bound(c, "upperBound")) v.extras().upper = std::move(*b);
  // `desc` is read only when `description` is absent; a `description` that is present but empty
  // still wins.
  if (const auto t = plain_attr(c, "description")) v.extras().desc = std::string(*t);
  else if (const auto d = plain_attr(c, "desc")) v.extras().desc = std::string(*d);
  return v;
}

// Has no error result, because values it cannot interpret fall back to defaults. An existing port
// type of the same name gains missing variables, but its family and conservation are left alone.
void port_type_pass(std::span<const Node> found, ast::Document& doc) {
  for (const Node p : found) {
    if (!in_language(p)) continue;
    const auto name_attr = plain_attr(p, "name");
    if (!name_attr) continue;
    // An index equal to the size means not found. After the `push_back` below, the same index
    // names the new last element, so both paths continue alike; an index also stays valid when the
    // vector moves its storage.
    size_t idx = doc.port_types.size();
    for (size_t i = 0; i < doc.port_types.size(); ++i)
      if (doc.port_types[i].name == *name_attr) {
        idx = i;
        break;
      }
    if (idx == doc.port_types.size()) {
      ast::PortTypeDef pt;
      pt.name = std::string(*name_attr);
      if (const auto d = plain_attr(p, "domain")) pt.connector_family = std::string(*d);
      else if (const auto f = plain_attr(p, "connectorFamily")) pt.connector_family = std::string(*f);
      const auto cons = plain_attr(p, "conservation");
      // Only the exact word `balance` selects Balance; a missing attribute or any other spelling
      // gives Kcl.
      pt.conservation = (cons && *cons == "balance") ? ast::Conservation::Balance : ast::Conservation::Kcl;
      doc.port_types.push_back(std::move(pt));
    }
    // Names as they stand before this element; names appended below do not join.
    std::unordered_set<std::string> present;
    // As a result, two new variables of one name inside this element are both appended, whereas a
    // later element for the same port type finds the name present and skips it.
    for (const auto& v : doc.port_types[idx].vars) present.insert(v.name);
    for (std::optional<Node> below = p; below; below = next_in_order(*below, p)) {
      const Node e = *below;
      if (!matches(e, "variables") || !in_language(e)) continue;
      // Only direct children count as variables, though the `variables` element may lie at any
      // depth. They need no namespace test of their own, since their parent has passed it and
      // ancestors count.
      for (Node c : e.element_children()) {
        if (!matches(c, "variable") && !matches(c, "portvariable")) continue;
        const auto vname = plain_attr(c, "name");
        if (!vname || vname->empty() || present.count(std::string(*vname)) != 0) continue;
        doc.port_types[idx].vars.push_back(port_variable(c, *vname));
      }
    }
  }
}

}  // namespace

bool is_canonical_ns(const kivo_syntax::xml::Tree& /*tree*/, Node element) { return in_language(element); }

// The order of the tests decides the type: `1.5` becomes a number, `true` a boolean, and `True`
// stays text because the booleans are matched exactly. Blank text gives no value at all, not an
// empty string.
std::optional<ast::Value> parse_value(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t.empty()) return std::nullopt;
  if (const auto n = kivo_syntax::parser::units::parse_float(t); n.ok()) return ast::Value{ast::Value::Num{n.value()}};
  if (t == "true") return ast::Value{ast::Value::Bool{true}};
  if (t == "false") return ast::Value{ast::Value::Bool{false}};
  return ast::Value{ast::Value::Text{std::string(t)}};
}

kivo_core::Result<void, LibraryError> patch_units_and_ports_str(std::string_view text,
                                                                const std::string& label,
                                                                ast::Document& doc) {
  auto tree = kivo_syntax::xml::Tree::parse(text);
  // Text that is not well-formed stops here, before `doc` has been touched.
  if (!tree.ok()) return err(parse_error(label, tree.error()));
  return patch_units_and_ports_tree(tree.value(), label, doc);
}

kivo_core::Result<void, LibraryError> patch_units_and_ports_tree(const kivo_syntax::xml::Tree& tree,
                                                                 const std::string& label, ast::Document& doc) {
  const auto root = tree.root_element();
  // A tree without a root element has nothing to patch and counts as success.
  if (!root) return kivo_core::Ok{};
  const Named found = find_named(tree, *root);
  // Units go first because only they can fail; after an error no port type has been changed.
  KIVO_TRY(unit_pass(found.units, label, doc));
  port_type_pass(found.port_types, doc);
  return kivo_core::Ok{};
}

kivo_core::Result<void, LibraryError> patch_str(std::string_view text, const std::string& label,
                                                ast::Document& doc) {
  return patch_units_and_ports_str(text, label, doc);
}

kivo_core::Result<void, LibraryError> patch_file(const std::string& path, ast::Document& doc) {
  // The path also serves as the label, so parse errors name the file they come from.
  KIVO_TRY_ASSIGN(const std::string text, read_utf8_file(path));
  return patch_units_and_ports_str(text, path, doc);
}

}  // namespace kivo_hir::library
