/*
 * Parses the document as XML, walks the tree to record legacy names as byte spans of the original
 * text, and splices canonical names into that text, so nothing is printed back from the tree. The
 * walk parks byte offsets in the line fields and turns them into positions at its end. The run
 * sorts the sites by descending start first, since the splice relies on that order. The KIVO
 * parser then reads both texts to compare counts; its failure is part of the report, while a
 * failed XML parse or splice is an error.
 */
#include "kivo_migrate/rewrite.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_migrate::rewrite {

using kivo_core::err;
using kivo_syntax::xml::Node;
using report::SemanticCounts;

LineIndex LineIndex::create(std::string_view text) {
  LineIndex idx{text, {}};
  idx.newlines.reserve(text.size() / 64 + 1);
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) idx.newlines.push_back(i);
  return idx;
}

namespace {

uint64_t chars_between(std::string_view text, uint64_t from, uint64_t to) {
  uint64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte character
  // such as é adds 1.
  for (uint64_t i = from; i < to; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}

// Line number (0-based) and line start of an offset.
std::pair<uint64_t, uint64_t> line_of(const LineIndex& index, uint64_t offset) {
  // The first line feed at or after the offset has as many line feeds before it as the offset
  // does, which is the line number. A line feed thus belongs to the line it ends: with line feeds
  // at 2 and 7, offset 7 gives k = 1 and start 3, offset 8 gives k = 2 and start 8.
  const uint64_t k = static_cast<uint64_t>(
      std::lower_bound(index.newlines.begin(), index.newlines.end(), offset) - index.newlines.begin());
  return {k, k == 0 ? 0 : index.newlines[k - 1] + 1};
}

}  // namespace

std::pair<uint64_t, uint64_t> pos_of_attr(const LineIndex& index, uint64_t offset) {
  offset = std::min<uint64_t>(offset, index.text.size());
  const auto [k, start] = line_of(index, offset);
  return {k + 1, 1 + chars_between(index.text, start, offset)};
}

std::optional<uint64_t> TagLocator::close_lt(std::string_view name, uint64_t limit) const {
  const uint64_t a = std::min<uint64_t>(text.size(), limit);
  if (a < 2) return std::nullopt;
  const std::string_view window = text.substr(0, a);
  size_t from = a - 2;
  while (true) {
    const size_t lt = window.rfind("</", from);
    if (lt == std::string_view::npos) return std::nullopt;
    // The name must end within the window too, so an end tag cut off by the limit is passed over
    // and the search moves on to an earlier one.
    if (lt + 2 + name.size() <= a && window.substr(lt + 2, name.size()) == name) return lt;
    // At 0 the subtraction below would wrap to the largest size_t, and rfind would start over from
    // the end of the window without terminating.
    if (lt == 0) return std::nullopt;
    from = lt - 1;
  }
}

std::string_view tag_rationale(std::string_view legacy, std::string_view canonical) {
  struct Text {
    std::string_view legacy, canonical, why;
  };
  // Both names must match exactly. The legacy name is compared as the rule spells it, not as the
  // document does. The texts are literals, so the returned view stays valid.
  static constexpr Text kTexts[] = {
      {"connect-rule", "connectRules",
       "spec §F4: kebab <connect-rule> is the legacy alias of <connectRules> (plural)"},
      {"connectRule", "connectRules",
       "spec §F4: camelCase singular <connectRule> is the legacy alias of <connectRules> (plural) — owner note "
       "2026-09-19"},
      {"models", "modelTypes", "camelCase: <models> is the legacy alias of <modelTypes>"},
      {"components", "modelTypes", "camelCase: <components> is the legacy alias of <modelTypes>"},
      {"connectors", "portTypes", "camelCase: <connectors> is the legacy alias of <portTypes>"},
      {"interfaces", "portTypes", "camelCase: <interfaces> is the legacy alias of <portTypes>"},
      {"component", "instance", "camelCase: <component> is the legacy alias of <instance>"},
      {"modelinstance", "instance", "camelCase: <modelinstance> is the legacy alias of <instance>"},
      {"topology", "connections", "camelCase: <topology> is the legacy alias of <connections>"},
      {"param", "parameter", "camelCase: <param> is the legacy alias of <parameter>"},
      {"connect", "connection", "canonical rename: <connect> → <connection>"},
      {"link", "crosslink", "[KIVO-P110] canonical rename: <link> → <crosslink> (subsystem partition boundary)"},
  };
  for (const Text& t : kTexts)
    if (t.legacy == legacy && t.canonical == canonical) return t.why;
  return "camelCase rename";
}

std::string_view attr_rationale(std::string_view legacy, std::string_view canonical) {
  struct Text {
    std::string_view legacy, canonical, why;
  };
  static constexpr Text kTexts[] = {
      {"dir", "category", "camelCase: dir= is the legacy alias of category="},
      {"porttype", "portType", "camelCase: portType= is the canonical spelling"},
      {"interface", "portType", "camelCase: interface= is the legacy alias of portType= on non-link elements"},
      {"desc", "description", "camelCase: desc= is the legacy alias of description="},
      {"time-layer", "timeLayer", "camelCase: time-layer= is the kebab-case alias of timeLayer="},
      {"time_layer", "timeLayer", "camelCase: time_layer= is the snake-case alias of timeLayer="},
  };
  for (const Text& t : kTexts)
    if (t.legacy == legacy && t.canonical == canonical) return t.why;
  return "camelCase rename";
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The canonical value of a `dir` attribute.
std::string category_value(std::string_view decoded) {
  const std::string_view v = kivo_syntax::parser::common::trim(decoded);
  if (v.empty()) return {};
  // Folding serves the comparison only: " Input " is trimmed, folded to input and becomes inlet,
  // while an unknown value such as Sideways comes back trimmed but with its own case.
  const std::string low = ascii_lower(v);
  if (low == "in" || low == "input" || low == "inlet") return "inlet";
  if (low == "out" || low == "output" || low == "outlet") return "outlet";
  if (low == "bi" || low == "bi-directional") return "bi";
  return std::string(v);
}

// The value escaped for a double-quoted attribute: the characters that
// would end the value or change what it decodes to.
std::string escape_attr_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      // Written raw, these three would come back as spaces, because XML normalizes white space in
      // attribute values when the result is parsed again.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view kIncludeReason =
    "XInclude is not supported by the current spec (TBD). Migrate does not auto-rewrite — see "
    "docs/design/port-front-report.md §4.2.2.";

void manual_actions_of(Node e, std::string_view low, const LineIndex&, std::vector<ManualAction>& out) {
  const auto add = [&](std::string found, std::string_view reason) {
    // The line field holds the byte offset and the column a zero until fill_positions replaces
    // them; the span covers the whole element, children and end tag included.
    out.push_back(ManualAction{std::move(found), std::string(reason), e.start(), 0, {e.start(), e.end()}});
  };
  if (low == "include" || low == "xi:include") {
    add("<" + std::string(e.local_name()) + ">", kIncludeReason);
  } else if (low == "bind") {
    add("<bind>",
        "structural: `<bind>` is not canonical; use `<set path= value=>`. Migrate does not auto-rewrite structural "
        "changes.");
  }
  if (low == "instance") {
    const std::optional<Node> parent = e.parent();
    const bool inside = parent && parent->is_element() && [&] {
      const std::string p = ascii_lower(parent->local_name());
      return p == "members" || p == "instances" || p == "unitsinstance";
    }();
    if (!inside)
      add("<instance> (not inside <instances>)", "structural: instances must sit inside <instances>. Move the element by hand.");
  }
  if (low == "orderedsets" || low == "ordered-sets")
    add("<" + std::string(e.local_name()) + ">",
        "structural: the plural `<orderedSets>` container has no AST node. Flatten it into sibling `<orderedSet>` "
        "elements by hand; a tag rename would nest the children and drop every set.");
}

// Adds one site for the name in the start tag and, unless the element is self-closing, one for the
// name in its end tag. It reads the raw text because the spans must cover just the names.
void element_sites(Node e, std::string_view text, const std::vector<Rule>& tag_rules, std::vector<RewriteSite>& out) {
  const std::string_view local = e.local_name();
  const Rule* rule = rules::lookup(tag_rules, local);
  if (rule == nullptr) return;
  uint64_t lt = e.start();
  if (lt >= text.size()) return;
  if (text[lt] != '<') {
    const size_t before = text.rfind('<', lt);
    if (before == std::string_view::npos) return;
    lt = before;
  }
  const uint64_t name_end = lt + 1 + local.size();
  // The tree gives the name without its prefix, so for <q:connect/> the text after '<' differs
  // from connect and the element is left as it is.
  if (name_end > text.size() || text.substr(lt + 1, local.size()) != local) return;
  const std::string rationale(tag_rationale(rule->legacy, rule->canonical));
  // The found text uses the rule's spelling, so <Models> is listed as <models>.
  out.push_back(RewriteSite{"<" + std::string(rule->legacy) + ">", std::string(rule->canonical), rationale, lt, 0,
                            {lt + 1, name_end}, false, rule->risk});
  // The end of the start tag: the first '>' outside quoted values.
  const uint64_t limit = std::min<uint64_t>(text.size(), e.end());
  uint64_t gt = limit;
  char quote = 0;
  for (uint64_t i = name_end; i < limit; ++i) {
    const char c = text[i];
    if (quote != 0) {
      // Only the quote character that opened the value closes it, so the '>' in a="x>y" or b='>'
      // does not end the tag.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      gt = i;
      break;
    }
  }
  if (gt > name_end) {
    uint64_t p = gt - 1;
    while (p > name_end && is_blank(text[p])) --p;
    // Going on would make close_lt find the end tag of an earlier element: in
    // <r><link></link><link/></r> the second link would add another site for the first one's end
    // tag.
    if (text[p] == '/') return;  // self-closing: no end tag
  }
  // The element's end bounds the backward search, so its own end tag is found first even when
  // descendants share the name: in <connect><connect></connect></connect> the outer element gets
  // offset 28, the inner one 18.
  const std::optional<uint64_t> close = TagLocator{text}.close_lt(local, e.end());
  if (!close) return;
  const uint64_t name_at = *close + 2;
  if (name_at + local.size() > text.size() || text.substr(name_at, local.size()) != local) return;
  out.push_back(RewriteSite{"</" + std::string(rule->legacy) + ">", std::string(rule->canonical), rationale, *close, 0,
                            {name_at, name_at + local.size()}, false, rule->risk});
}

void attribute_sites(Node e, const std::vector<Rule>& attr_rules, std::vector<RewriteSite>& out) {
  for (const kivo_syntax::xml::Attribute& a : e.attributes()) {
    // Attributes are matched by local name, but the span covers the qualified name, so q:desc
    // becomes description without the prefix.
    const Rule* rule = rules::lookup(attr_rules, a.local_name);
    if (rule == nullptr) continue;
    RewriteSite s;
    s.found = std::string(rule->legacy) + "=\"" + std::string(a.value) + "\"";
    s.rationale = std::string(attr_rationale(rule->legacy, rule->canonical));
    s.line = a.start;
    s.attribute = true;
    s.risk = rule->risk;
    // A category attribute is replaced whole because its value changes as well:
    // dir='bi-directional' becomes category="bi", with double quotes. The tree's value is decoded,
    // hence the new escaping. For other rules only the name is replaced and the value keeps its
    // raw bytes.
    if (rule->canonical == "category") {
      s.canonical = "category=\"" + escape_attr_value(category_value(a.value)) + "\"";
      s.byte_span = {a.start, a.end};
    } else {
      s.canonical = std::string(rule->canonical);
      s.byte_span = {a.start, a.start + a.qname_len};
    }
    out.push_back(std::move(s));
  }
}

// Turns the byte offsets parked in `line` into (line, column), visiting the
// offsets in ascending order so that each line is counted at most once.
template <class T>
void fill_positions(const LineIndex& index, std::vector<T>& items, size_t from) {
  // Pointers are sorted instead of the items, which leaves the caller's order as the walk produced
  // it.
  std::vector<T*> order;
  order.reserve(items.size() - from);
  // Items before this index already hold real line numbers, which must not be read as offsets.
  for (size_t i = from; i < items.size(); ++i) order.push_back(&items[i]);
  std::stable_sort(order.begin(), order.end(), [](const T* a, const T* b) { return a->line < b->line; });
  uint64_t cur_line = UINT64_MAX, cur_off = 0, cur_col = 0;
  for (T* item : order) {
    const uint64_t off = std::min<uint64_t>(item->line, index.text.size());
    const auto [k, start] = line_of(index, off);
    if (k == cur_line) {
      cur_col += chars_between(index.text, cur_off, off);
    } else {
      cur_line = k;
      cur_col = 1 + chars_between(index.text, start, off);
    }
    cur_off = off;
    item->line = k + 1;
    item->col = cur_col;
  }
}

SemanticCounts counts_of(const kivo_syntax::ast::Document& d) {
  SemanticCounts c;
  c.n_models = d.models.size();
  c.n_units = d.units.size();
  for (const auto& m : d.models) {
    c.n_params += m.parameters.size();
    c.n_vars += m.variables.size();
    c.n_equations += m.equations.size();
    c.n_ports += m.ports.size();
    c.n_crosslinks += m.crosslinks.size();
    // A crosslink is counted in the same field whether it is listed on its own or as a connection
    // of kind crosslink.
    for (const auto& conn : m.connections) {
      if (conn.kind == "crosslink")
        ++c.n_crosslinks;
      else
        ++c.n_connections;
    }
  }
  return c;
}

bool on_boundary(std::string_view s, uint64_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

}  // namespace

void walk(Node element, const LineIndex& index, const std::vector<Rule>& tag_rules,
          const std::vector<Rule>& attr_rules, std::vector<RewriteSite>& sites,
          std::vector<ManualAction>& manual_actions) {
  const size_t first_site = sites.size(), first_action = manual_actions.size();
  std::vector<Node> stack{element};
  std::vector<Node> children;
  while (!stack.empty()) {
    const Node e = stack.back();
    stack.pop_back();
    manual_actions_of(e, ascii_lower(e.local_name()), index, manual_actions);
    element_sites(e, index.text, tag_rules, sites);
    attribute_sites(e, attr_rules, sites);
    children.clear();
    for (std::optional<Node> c = e.first_child(); c; c = c->next_sibling())
      if (c->is_element()) children.push_back(*c);
    // Pushed in reverse so that the first child is popped next, which gives document order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  fill_positions(index, sites, first_site);
  fill_positions(index, manual_actions, first_action);
}

kivo_core::Result<std::string, std::string> apply_sites(std::string_view text, const std::vector<RewriteSite>& sites) {
  bool sound = true;
  uint64_t cur_len = text.size(), prev_start = UINT64_MAX;
  int64_t growth = 0;
  for (const RewriteSite& s : sites) {
    const auto [start, end] = s.byte_span;
    // Starts must descend and spans must not overlap: with a previous start of 10, a span may end
    // at 10 but not at 11. A cut inside a UTF-8 character is refused too.
    if (start > end || end > cur_len || !on_boundary(text, start) || !on_boundary(text, end) || end > prev_start) {
      sound = false;
      break;
    }
    const int64_t delta = static_cast<int64_t>(s.canonical.size()) - static_cast<int64_t>(end - start);
    cur_len = static_cast<uint64_t>(static_cast<int64_t>(cur_len) + delta);
    growth += delta;
    prev_start = start;
  }
  if (sound) {
    std::string out;
    out.reserve(static_cast<size_t>(static_cast<int64_t>(text.size()) + growth));
    uint64_t at = 0;
    // Walking the descending sites backwards gives ascending spans, so each round copies the
    // untouched gap, writes the new text and jumps past the old one.
    for (auto it = sites.rbegin(); it != sites.rend(); ++it) {
      out.append(text.substr(at, it->byte_span.first - at));
      out += it->canonical;
      at = it->byte_span.second;
    }
    out.append(text.substr(at));
    return out;
  }
  std::string out(text);
  for (const RewriteSite& s : sites) {
    const auto [start, end] = s.byte_span;
    // The spans are now checked against the text as changed so far, and the first one that does
    // not fit discards the whole result.
    if (start > end || end > out.size() || !on_boundary(out, start) || !on_boundary(out, end))
      return err(fmt::format("internal: rewrite site out of bounds (byte_span ({}, {}), source len {})", start, end,
                             out.size()));
    out.replace(start, end - start, s.canonical);
  }
  return out;
}

kivo_core::Result<MigrationReport, std::string> run(std::string_view text, std::string_view source) {
  auto tree = kivo_syntax::xml::Tree::parse(text);
  if (!tree.ok())
    return err(fmt::format(
        "expat parse failed for {}: {} (the migrate tool requires well-formed XML; pre-canonical-only KIVO documents "
        "are well-formed XML — if this fails, the source has a structural XML error, not just legacy spellings)",
        source, tree.error()));
  MigrationReport r;
  r.source = std::string(source);
  const LineIndex index = LineIndex::create(text);
  const std::vector<Rule> tag_rules = rules::tag_rules();
  const std::vector<Rule> attr_rules = rules::attr_rules();
  if (const std::optional<Node> root = tree->root_element())
    walk(*root, index, tag_rules, attr_rules, r.sites, r.manual_actions);
  // The walk lists an element's end tag before the sites of its children, so sorting is needed;
  // the report shows this order too.
  std::stable_sort(r.sites.begin(), r.sites.end(),
                   [](const RewriteSite& a, const RewriteSite& b) { return a.byte_span.first > b.byte_span.first; });
  if (!r.sites.empty()) {
    auto out = apply_sites(text, r.sites);
    if (!out.ok()) return err(std::move(out).error());
    r.rewritten = std::move(*out);
  }
  // Legacy spellings can make this parse fail; the flag then stays false and the counts zero
  // without ending the run.
  if (auto before = kivo_syntax::parser::parse_str_with_source(text, std::nullopt); before.ok()) {
    r.parse_before_ok = true;
    r.before = counts_of(*before);
  }
  if (r.rewritten) {
    if (auto after = kivo_syntax::parser::parse_str_with_source(*r.rewritten, std::nullopt); after.ok()) {
      r.parse_after_ok = true;
      r.after = counts_of(*after);
    }
  } else {
    // The text is unchanged, so the first parse answers for both sides.
    r.after = r.before;
    r.parse_after_ok = r.parse_before_ok;
  }
  return r;
}

}  // namespace kivo_migrate::rewrite
