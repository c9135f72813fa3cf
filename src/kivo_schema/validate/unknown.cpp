// Vocabulary, root and `<set>` checks over the element tree.
#include "kivo_schema/validate/unknown.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_schema/line_index.hpp"
#include "kivo_schema/validate/vocab.hpp"
#include "kivo_schema/xml_walk.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::validate::unknown {

namespace {

using Set = std::unordered_set<std::string_view>;

template <size_t N>
Set make_set(const std::string_view (&items)[N]) {
  return Set(std::begin(items), std::end(items));
}

const Set& sub_tags() {
  static const Set s = make_set(vocab::kKnownSubTags);
  return s;
}
const Set& attrs() {
  static const Set s = make_set(vocab::kKnownAttrs);
  return s;
}
const Set& roots() {
  static const Set s = make_set(vocab::kKnownRoots);
  return s;
}
const Set& legacy() {
  static const Set s = make_set(vocab::kLegacyNames);
  return s;
}

void f3(Findings& findings, ValidationSummary& summary, std::string_view file, std::string message,
        std::string advice) {
  push(findings, summary, Severity::Error, "F3", fmt::format("{}:1:1", file), std::move(message),
       std::move(advice));
}

}  // namespace

bool is_known_sub_tag(std::string_view name) { return sub_tags().contains(name); }
bool is_known_attr(std::string_view name) { return attrs().contains(name); }

void run_f3_root_structure(std::string_view file, const Node& root, Findings& findings,
                           ValidationSummary& summary) {
  constexpr std::string_view ns = kivo_hir::library::kLanguageNamespace;
  std::string_view name = root.local_name();
  if (name == "kivo" || name == "project") {
    bool is_kivo = name == "kivo";
    if (root.namespace_uri().empty())
      f3(findings, summary, file, fmt::format("root `<{}>` declares no `xmlns` namespace", name),
         fmt::format("add `xmlns=\"{}\"`", ns));
    else if (root.namespace_uri() != ns)
      f3(findings, summary, file,
         is_kivo ? fmt::format("namespace is `{}`, expected `{}`", root.namespace_uri(), ns)
                 : fmt::format("`<project>` namespace is `{}`, expected `{}`", root.namespace_uri(), ns),
         "use the canonical KIVO v1 namespace");
    if (is_kivo) {
      auto n = attr(root, "name");
      if (!n || n->empty())
        f3(findings, summary, file, "`<kivo>` is missing a non-empty `name` attribute",
           "add `name=\"…\"` to the root element");
    }
    return;
  }
  f3(findings, summary, file, fmt::format("root `<{}>` is not a canonical KIVO document root", name),
     "wrap the document in `<kivo xmlns=\"…\" name=\"…\">…</kivo>` (model document) or use "
     "`<project …>` (SPEC §6.8 manifest)");
}

namespace {

// The walk of walk_unknown_visit; `locate` gives each finding's location
// from its element. The elements are met in document order, as a walk over
// the links meets them, but by a scan over the node numbers, and a
// `<metadata>` element's subtree is passed over unjudged. Element and
// attribute names are interned by the tree, so each distinct name is looked
// up in the vocabulary once and its verdict kept by name id; an attribute's
// texts are read only for that look-up and for a finding.
template <class Locate>
void walk_unknown(const Node& root, Findings& findings, ValidationSummary& summary, Locate&& locate) {
  enum : uint8_t { kUnseen, kAccepted, kRefused };
  std::vector<uint8_t> element_verdict, attr_verdict;
  const auto verdict = [](std::vector<uint8_t>& cache, uint32_t id, auto&& accepted) {
    if (id >= cache.size()) cache.resize(std::max<size_t>(id + 1, 2 * cache.size()), kUnseen);
    if (cache[id] == kUnseen) cache[id] = accepted() ? kAccepted : kRefused;
    return cache[id] == kAccepted;
  };
  // Every node of the root's subtree starts before the root ends.
  const uint64_t root_end = root.end();
  const auto within = [](const std::optional<Node>& n, uint64_t end) { return n && n->start() < end; };
  std::optional<Node> cur = root;
  while (cur) {
    const Node el = *cur;
    cur = el.next_in_order();
    if (!within(cur, root_end)) cur.reset();
    const bool is_root = el == root;
    if (!is_root && !el.is_element()) continue;
    std::string_view name = el.local_name();
    if (name == "metadata") {
      const uint64_t end = el.end();
      while (within(cur, end)) cur = cur->next_in_order();
      continue;
    }
    // The root is judged against its own table, so it is never cached.
    const auto known_name = [&] {
      return (is_root ? roots().contains(name) : sub_tags().contains(name)) || legacy().contains(name);
    };
    const bool accepted = is_root ? known_name() : verdict(element_verdict, el.name_id(), known_name);
    if (!accepted) {
      if (name == "partials")
        push(findings, summary, Severity::Warning, "F6", locate(el),
             fmt::format("element `<{}>` is recognised but not yet modelled by the engine", name),
             "the parser silently drops this element today; the validator accepts the spelling only");
      else
        push(findings, summary, Severity::Error, "F7", locate(el),
             fmt::format("unknown element `<{}>`", name),
             "use a canonical element name (see `unknown::KNOWN_SUB_TAGS`)");
    }
    const auto attributes = el.attributes();
    for (size_t k = 0; k < attributes.size(); ++k) {
      const auto known_attr = [&] {
        const std::string_view local = attributes[k].local_name;
        return (local.size() >= 5 && local.starts_with("xmlns")) || attrs().contains(local);
      };
      if (!verdict(attr_verdict, attributes.name_id(k), known_attr)) {
        push(findings, summary, Severity::Error, "F7", locate(el),
             fmt::format("unknown attribute `{}` on `<{}>`", attributes[k].local_name, name),
             "remove or rename; canonical attributes are in `unknown::KNOWN_ATTRS`");
      }
    }
  }
}

}  // namespace

void walk_unknown_visit(const Node& root, std::string_view text, std::string_view file,
                        Findings& findings, ValidationSummary& summary) {
  walk_unknown(root, findings, summary, [&](const Node& el) { return node_loc(el, text, file); });
}

bool is_numeric_constant(const kivo_core::surface_expr::Expr& e) {
  namespace se = kivo_core::surface_expr;
  // Operands still to examine; the left operand is pushed last so it is
  // examined first, and the test stops at the first non-constant operand.
  std::vector<const se::Expr*> todo{&e};
  while (!todo.empty()) {
    const se::Expr* x = todo.back();
    todo.pop_back();
    if (x->is<se::Num>() || x->is<se::Bool>()) continue;
    if (auto n = x->get_if<se::Neg>()) {
      todo.push_back(&n->operand);
      continue;
    }
    auto binary = [&](const auto* b) {
      if (!b) return false;
      todo.push_back(&b->right);
      todo.push_back(&b->left);
      return true;
    };
    if (binary(x->get_if<se::Add>()) || binary(x->get_if<se::Sub>()) || binary(x->get_if<se::Mul>()) ||
        binary(x->get_if<se::Div>()) || binary(x->get_if<se::Pow>()))
      continue;
    return false;
  }
  return true;
}

void run_f18_set_values_visit(const Node& root, std::string_view text, std::string_view file,
                              Findings& findings, ValidationSummary& summary) {
  namespace se = kivo_core::surface_expr;
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() != "set") return true;
    auto parent = parent_element(el);
    if (!parent) return true;
    bool instance_rule = false, system_rule = false;
    if (parent->local_name() == "instance") {
      instance_rule = true;
    } else if (parent->local_name() == "scope") {
      auto grand = parent_element(*parent);
      if (grand && grand->local_name() == "fixed") instance_rule = true;
      if (grand && grand->local_name() == "sets") system_rule = true;
    }
    if (!instance_rule && !system_rule) return true;
    auto path = attr(el, "path");
    auto value = attr(el, "value");
    if (!path || !value) return true;
    auto parsed = kivo_syntax::expr::parse(*value);
    if (!parsed.ok()) return true;
    const se::Expr& e = parsed.value();
    std::string string_msg =
        fmt::format("`<set path=\"{}\">` value `{}` is a string literal — a `<set>` value must be a number",
                    *path, *value);
    if (system_rule) {
      if (is_numeric_constant(e)) return true;
      push(findings, summary, Severity::Error, "F18", node_loc(el, text, file),
           e.is<se::Str>() ? string_msg
                           : fmt::format("`<set path=\"{}\">` value `{}` is not a numeric constant", *path, *value),
           "[KIVO-N047] a system-level `<set>` is constant-folded before it is applied: use a numeric "
           "literal (e.g. `value=\"2.5\"`) or arithmetic over numeric literals (e.g. `value=\"2*3\"`). "
           "KIVO's numeric core carries no strings, and the solver rejects a non-constant `<set>` value "
           "with \"is not a constant\"");
    } else if (e.is<se::Str>()) {
      push(findings, summary, Severity::Error, "F18", node_loc(el, text, file), string_msg,
           "[KIVO-N047] a `<set>` value must denote a number: use a numeric literal (e.g. "
           "`value=\"2.5\"`) or a name resolved in the enclosing scope. KIVO's numeric core carries no "
           "strings");
    }
    return true;
  });
}

kivo_core::Result<Findings, std::string> check_canonical_names(std::string_view text, std::string_view file) {
  auto tree = kivo_syntax::xml::Tree::parse(text, {.borrow_text = true});
  if (!tree.ok()) return kivo_core::err(tree.error());
  return check_canonical_names(tree.value(), text, file);
}

namespace {

// Whether the walk of walk_unknown can find no unknown name in the tree:
// the root's name passes the walk wherever it stands and so does every
// other element's and every attribute's, read from the tree's names
// without a walk. A `<partials>` element draws a warning, not an unknown
// name, and a `<metadata>` subtree is not judged, so both pass here. Any
// other name the walk might refuse, even one it would not judge, leaves it
// to the walk.
bool no_unknown_name(const kivo_syntax::xml::Tree& tree, const Node& root) {
  const auto unjudged = [](std::string_view name) { return name == "partials" || name == "metadata"; };
  const std::string_view root_name = root.local_name();
  if (!roots().contains(root_name) && !legacy().contains(root_name) && !unjudged(root_name)) return false;
  const std::vector<uint8_t> uses = tree.name_uses(root);
  for (uint32_t id = 0; id < uses.size(); ++id) {
    const std::string_view name = tree.local_name_of(id);
    if ((uses[id] & kivo_syntax::xml::Tree::kElementName) != 0 && !sub_tags().contains(name) &&
        !legacy().contains(name) && !unjudged(name))
      return false;
    if ((uses[id] & kivo_syntax::xml::Tree::kAttributeName) != 0 &&
        !((name.size() >= 5 && name.starts_with("xmlns")) || attrs().contains(name)))
      return false;
  }
  return true;
}

}  // namespace

Findings check_canonical_names(const kivo_syntax::xml::Tree& tree, std::string_view text, std::string_view file) {
  Findings all, out;
  const std::optional<Node> root = tree.root_element();
  if (!root) return out;
  if (no_unknown_name(tree, *root)) return out;
  // The walk notes where each finding is; the locations are written after
  // it, through one line index, and only when there is a finding to place.
  std::vector<uint64_t> starts;
  ValidationSummary scratch;
  walk_unknown(*root, all, scratch, [&](const Node& el) {
    starts.push_back(el.start());
    return std::string();
  });
  std::vector<uint64_t> out_starts;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].code == "F7") {
      out.push_back(std::move(all[i]));
      out_starts.push_back(starts[i]);
    }
  if (out.empty()) return out;
  const auto positions = line_index_scope(text);
  for (size_t i = 0; i < out.size(); ++i) out[i].location = offset_loc(text, out_starts[i], file);
  return out;
}

}  // namespace kivo_schema::validate::unknown
