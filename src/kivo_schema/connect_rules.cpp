// Connection-rule checks over the element tree and the merged syntax tree.
#include "kivo_schema/connect_rules.hpp"

#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_schema/text.hpp"

#include "kivo_schema/line_index.hpp"
#include "kivo_schema/xml_walk.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::connect_rules {

namespace {

using validate::push;
using validate::Severity;
namespace ast = kivo_syntax::ast;



// A port of this class may join any classed port without its pair being listed. Against a port
// without a class, or another port of this same class, the connection passes even when the system
// has no rule table.
constexpr std::string_view kBi = "bi-directional";

// Joins with dots: instance `pump` with path {`a`, `b`} gives `pump.a.b`, and an empty path gives
// the instance name alone.
std::string endpoint_text(const kivo_core::Endpoint& e) {
  std::string out = e.instance;
  for (const auto& s : e.path) out += "." + s;
  return out;
}

// The class of an endpoint: nothing when it cannot be resolved; an empty
// optional inside when the port declares no class.
using InstancesByName = std::unordered_map<std::string_view, const ast::Instance*>;

// The system's instances by name; the first of a repeated name wins.
InstancesByName instances_by_name(const ast::Model& system) {
  // The keys are views of the names inside `system` and the values point at its instances, so the
  // map holds only while `system.instances` stays in place and unchanged.
  InstancesByName out;
  out.reserve(system.instances.size());
  for (const auto& i : system.instances) out.emplace(i.name, &i);
  return out;
}

// An empty path means a port of the system itself. Otherwise the lookup goes from instance to its
// type, to the model of that name, to the port named by the first path segment; later segments are
// not looked at.
std::optional<std::optional<std::string>> endpoint_class(
    const ast::Model& system, const std::map<std::string_view, const ast::Model*>& models,
    const InstancesByName& instances, const kivo_core::Endpoint& e) {
  // Wrapping keeps two cases apart: a port found without a class gives a filled outer optional
  // around an empty one, while `nullopt` means that nothing was found. check_connect_rule_pairs
  // skips the second case but can report the first.
  auto class_of = [](const ast::PortDecl& p) { return std::optional<std::optional<std::string>>(p.connect_class); };
  if (e.path.empty()) {
    for (const auto& p : system.ports)
      if (p.name == e.instance) return class_of(p);
    return std::nullopt;
  }
  auto named = [&](std::string_view name) -> const ast::Instance* {
    const auto it = instances.find(name);
    return it == instances.end() ? nullptr : it->second;
  };
  const ast::Instance* inst = named(e.instance);
  // The exact name is tried first, so an instance really called `pump_3` wins over `pump`. Only
  // when that fails is a suffix of `_` plus digits cut off: `pump_3` falls back to `pump` and
  // `a_b_2` to `a_b`, while `pump_` and `pump_3a` stay unresolved.
  if (!inst) {
    size_t us = e.instance.rfind('_');
    if (us != std::string::npos && us + 1 < e.instance.size() &&
        e.instance.find_first_not_of("0123456789", us + 1) == std::string::npos) {
      inst = named(std::string_view(e.instance).substr(0, us));
    }
  }
  if (!inst) return std::nullopt;
  auto it = models.find(inst->type);
  // An instance whose type is not a model of this document counts as unresolved, so its
  // connections raise no finding here.
  if (it == models.end()) return std::nullopt;
  for (const auto& p : it->second->ports)
    if (p.name == e.path.front()) return class_of(p);
  return std::nullopt;
}

}  // namespace

// The values are trimmed just as check_connect_rules trims `from` and `to`, so a port written with
// ` a ` satisfies a rule that names `a`.
std::set<std::string> collect_port_connect_classes(const Node& root) {
  std::set<std::string> out;
  walk_elements(root, [&](const Node& el, size_t) {
    if (el.local_name() == "port")
      if (auto c = attr(el, "connectClass"); c && !trim(*c).empty()) out.emplace(trim(*c));
    return true;
  });
  return out;
}

void check_connect_rules(const Node& root, std::string_view text, std::string_view file, Findings& findings,
                         ValidationSummary& summary, const std::set<std::string>& declared) {
  walk_elements(root, [&](const Node& block, size_t) {
    // The block name matches in any letter case, but the child name `rule` below must match
    // exactly.
    if (!ascii_iequals(block.local_name(), "connectRules")) return true;
    // Built anew for each block, so the same pair in two separate blocks is not a duplicate.
    std::map<std::pair<std::string, std::string>, size_t> seen;
    for (const Node& child : block.element_children()) {
      std::string where = node_loc(child, text, file);
      if (child.local_name() != "rule") {
        push(findings, summary, Severity::Error, "F-CONNECT-RULES-BAD-CHILD", where,
             fmt::format("`<connectRules>` accepts only `<rule>` children; got `<{}>`", child.local_name()),
             "remove the offending child; legacy `<connectRule>` is a deprecated alias for the wrapping "
             "element (use `<connectRules>`)");
        continue;
      }
      // A missing attribute and one holding only blanks both end up as the empty string, and so
      // get the same finding.
      std::string from(trim(attr(child, "from").value_or("")));
      std::string to(trim(attr(child, "to").value_or("")));
      // Counted before the attribute checks, so a rule without `from` is still part of the total,
      // while a child that is not a `rule` never gets here.
      summary.connect_rules_total += 1;
      if (from.empty()) {
        push(findings, summary, Severity::Error, "F-CONNECT-RULES-EMPTY-FROM", where,
             "`<rule>` is missing `from=\"…\"` (the source port connect class is required)",
             "add `from=\"<class-name>\"` (e.g. `from=\"feed\"`); spec F4 makes the source class mandatory");
        continue;
      }
      // `first` selects the longer message, used for the `from` side. The lambda refers to `where`
      // of the current child, so it must not outlive this loop step.
      auto unknown = [&](std::string_view side, const std::string& cls, bool first) {
        std::string msg = first ? fmt::format("`<rule from=\"{}\">` references undeclared connect class `{}`; no "
                                              "`<port connectClass=\"{}\">` is declared in this document",
                                              cls, cls, cls)
                                : fmt::format("`<rule {}=\"{}\">` references undeclared connect class `{}`", side,
                                              cls, cls);
        push(findings, summary, Severity::Error, "F-CONNECT-RULES-UNKNOWN-CATEGORY", where, std::move(msg),
             fmt::format("declare a port with `connectClass=\"{}\"` or fix the rule spelling", cls));
      };
      if (to.empty()) {
        push(findings, summary, Severity::Warning, "F-CONNECT-RULES-EMPTY-TO", where,
             fmt::format("`<rule from=\"{}\">` has empty `to=\"…\"`; spec F4 treats this as a wildcard (match "
                         "any non-source class)",
                         from),
             "if the wildcard is intentional, ignore; otherwise fill in `to=\"<class-name>\"`");
        if (!declared.empty() && !declared.contains(from)) unknown("from", from, true);
        continue;
      }
      // An empty `declared` set switches the class check off; otherwise every rule would be
      // reported in a document whose ports name no class.
      if (!declared.empty()) {
        if (!declared.contains(from)) unknown("from", from, true);
        if (!declared.contains(to)) unknown("to", to, false);
      }
      // The count starts at zero, so the second and each later occurrence is reported. The key
      // keeps the order: `a` to `b` followed by `b` to `a` is no duplicate, although
      // check_connect_rule_pairs treats the two alike.
      if (++seen[{from, to}] >= 2)
        push(findings, summary, Severity::Warning, "F-CONNECT-RULES-DUP-PAIR", where,
             fmt::format("`<rule from=\"{}\" to=\"{}\">` duplicates a previous rule in the same `<connectRules>` "
                         "block",
                         from, to),
             "remove the duplicate; first occurrence wins");
    }
    return true;
  });
}

size_t check_legacy_connect_rules_aliases(const Node& root, std::string_view text, std::string_view file,
                                          Findings& findings, ValidationSummary& summary) {
  size_t n = 0;
  walk_elements(root, [&](const Node& el, size_t) {
    // check_connect_rules does not match either spelling, so these elements are reported only
    // here.
    if (ascii_iequals(el.local_name(), "connect-rules") || ascii_iequals(el.local_name(), "connectRule")) {
      ++n;
      push(findings, summary, Severity::Warning, "F-CONNECT-RULES-LEGACY", node_loc(el, text, file),
           fmt::format("`<{}>` is a legacy alias for the canonical `<connectRules>` element", el.local_name()),
           "rename to `<connectRules>` (camelCase plural); the parser will reject `<connectRule>` and "
           "`<connect-rules>` with the canonical-spelling hint once lane-q's commits merge");
    }
    return true;
  });
  return n;
}

// Expects `allowed` to hold both orders of a pair, as check_connect_rule_pairs fills it. Keeping
// only `x <= y` then prints {a,b} and {b,a} once as `a↔b`, and still keeps a class paired with
// itself.
std::string listing(const std::set<std::pair<std::string, std::string>>& allowed,
                    const std::set<std::string>& wildcards) {
  // Sorting the finished strings mixes pairs and wildcards in one fixed order, whatever the order
  // of the rules.
  std::set<std::string> entries;
  for (const auto& [x, y] : allowed)
    if (x <= y) entries.insert(fmt::format("{}↔{}", x, y));
  for (const auto& w : wildcards) entries.insert(fmt::format("{}↔(any but {})", w, w));
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

void check_connect_rule_pairs(const ast::Document& doc, std::string_view text, std::string_view file,
                              Findings& findings, ValidationSummary& summary) {
  std::map<std::string_view, const ast::Model*> models;
  // `emplace` keeps the first model of a repeated name. The keys are views into `doc`, which must
  // not change during the check.
  for (const auto& m : doc.models) models.emplace(m.name, &m);
  for (const auto& sys : doc.models) {
    if (sys.kind != ast::ModelKind::System) continue;
    std::set<std::pair<std::string, std::string>> allowed;
    std::set<std::string> wildcards;
    for (const auto& r : sys.connect_rules) {
      // A rule without `to` is a wildcard for its source class. Other rules are stored in both
      // orders, so the lookup below need not care which end of the connection comes first.
      if (r.to.empty()) {
        wildcards.insert(r.from);
      } else {
        allowed.emplace(r.from, r.to);
        allowed.emplace(r.to, r.from);
      }
    }
    bool has_rules = !sys.connect_rules.empty();
    const InstancesByName instances = instances_by_name(sys);
    for (const auto& c : sys.connections) {
      auto ca = endpoint_class(sys, models, instances, c.from);
      auto cb = endpoint_class(sys, models, instances, c.to);
      // An endpoint that cannot be resolved gives no class to judge, so the connection is passed
      // over silently.
      if (!ca || !cb) continue;
      auto real = [](const std::optional<std::string>& k) { return k && *k != kBi; };
      // From here on at least one end has a class other than kBi, which makes the dereferences
      // below valid.
      if (!real(*ca) && !real(*cb)) continue;
      std::string where = offset_loc(text, c.span.start, file);
      // A start past the end of the text yields the bare file name instead of the `:1:1` position
      // that offset_loc would give.
      if (c.span.start > text.size()) where = std::string(file);
      std::string a = endpoint_text(c.from), b = endpoint_text(c.to);
      if (!has_rules) {
        // Names the class that calls for a table: for a kBi port joined to a `c` port it is `c`,
        // whichever end that is.
        const std::string& cls = real(*ca) ? **ca : **cb;
        push(findings, summary, Severity::Error, "F-CONNECT-RULES-NO-RULE-TABLE", where,
             fmt::format("connection `{}` ↔ `{}` (system `{}`) uses connectClass `{}`, but the system declares no "
                         "<connectRules> table",
                         a, b, sys.name, cls),
             "declare a <connectRules> table listing the pair — spec F4: 无规则表而用自定义类别 → 编译期报错");
        continue;
      }
      // Exactly one end lacks a class here, and `cls` takes the other one. This must come before
      // the pair lookup, which dereferences both.
      if (!*ca || !*cb) {
        const std::string& cls = *ca ? **ca : **cb;
        push(findings, summary, Severity::Error, "F-CONNECT-RULES-PAIR-NOT-ALLOWED", where,
             fmt::format("connection `{}` ↔ `{}` pairs connectClass `{}` with an endpoint that declares no "
                         "connectClass; such a pair cannot be listed in a rule table",
                         a, b, cls),
             "give the peer port a connectClass and list the pair in <connectRules> — spec F4: "
             "未列出的类别对在编译期报错");
        continue;
      }
      const std::string &x = **ca, &y = **cb;
      if (x == kBi || y == kBi) continue;
      if (allowed.contains({x, y})) continue;
      // A wildcard on either end covers the pair, but not a class with itself: with `feed` as
      // wildcard, `feed`↔`water` passes, while `feed`↔`feed` needs a rule of its own.
      if (x != y && (wildcards.contains(x) || wildcards.contains(y))) continue;
      push(findings, summary, Severity::Error, "F-CONNECT-RULES-PAIR-NOT-ALLOWED", where,
           fmt::format("connection `{}` ↔ `{}` (system `{}`) pairs connectClass `{}` with `{}`, which is not "
                       "listed in the system's <connectRules> table",
                       a, b, sys.name, x, y),
           fmt::format("list the pair — <rule from=\"{}\" to=\"{}\"/> (the table is symmetric); listed pairs: [{}]",
                       x, y, listing(allowed, wildcards)));
    }
  }
}

}  // namespace kivo_schema::connect_rules
