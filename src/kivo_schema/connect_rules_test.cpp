/*
 * Runs the connection-rule checks on a small parsed document and on syntax trees built by hand,
 * and compares codes, locations, messages and totals. The block test sends one element tree
 * through class collection, rule checking and the alias check, with the collected classes feeding
 * the second step and one findings list shared by the last two. The pair tests skip parsing and
 * fill models, instances, connections and rules directly. Expected findings are compared by
 * position, so the order in which the checks report is part of what is tested.
 */
#include "kivo_schema/connect_rules.hpp"

#include <gtest/gtest.h>

#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/ast/make.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_schema::connect_rules {
namespace {

using V = std::vector<std::string>;
namespace ast = kivo_syntax::ast;

// Flattens each finding to code, location and message, so that a whole list can be compared at
// once; the advice text is left out.
V texts(const Findings& f) {
  V out;
  for (const auto& x : f) out.push_back(x.code + " " + x.location + " " + x.message);
  return out;
}

// Each child of the block triggers a different path. `b` to `a` raises nothing, since duplicates
// are matched in order, and only the third rule repeats the first. Columns follow from the text:
// the opening tag takes 14 characters and the first two rules 23 each, so the third rule starts at
// 15 + 46 = 61.
TEST(ConnectRules, Blocks) {
  std::string text =
      "<kivo><port connectClass=\" a \"/><port connectClass=\"b\"/>\n"
      "<connectRules><rule from=\"a\" to=\"b\"/><rule from=\"b\" to=\"a\"/><rule from=\"a\" to=\"b\"/>"
      "<rule to=\"b\"/><rule from=\"z\"/><rule from=\"q\" to=\"r\"/><note/></connectRules>"
      "<connectRule/></kivo>";
  auto tree = kivo_syntax::xml::Tree::parse(text);
  ASSERT_TRUE(tree.ok());
  auto root = *tree.value().root_element();
  auto classes = collect_port_connect_classes(root);
  EXPECT_EQ(classes, (std::set<std::string>{"a", "b"}));
  Findings f;
  ValidationSummary s;
  check_connect_rules(root, text, "d.kivo", f, s, classes);
  EXPECT_EQ(check_legacy_connect_rules_aliases(root, text, "d.kivo", f, s), 1u);
  EXPECT_EQ(texts(f),
            (V{"F-CONNECT-RULES-DUP-PAIR d.kivo:2:61 `<rule from=\"a\" to=\"b\">` duplicates a previous rule in the "
               "same `<connectRules>` block",
               "F-CONNECT-RULES-EMPTY-FROM d.kivo:2:84 `<rule>` is missing `from=\"…\"` (the source port connect "
               "class is required)",
               "F-CONNECT-RULES-EMPTY-TO d.kivo:2:98 `<rule from=\"z\">` has empty `to=\"…\"`; spec F4 treats this "
               "as a wildcard (match any non-source class)",
               "F-CONNECT-RULES-UNKNOWN-CATEGORY d.kivo:2:98 `<rule from=\"z\">` references undeclared connect "
               "class `z`; no `<port connectClass=\"z\">` is declared in this document",
               "F-CONNECT-RULES-UNKNOWN-CATEGORY d.kivo:2:114 `<rule from=\"q\">` references undeclared connect "
               "class `q`; no `<port connectClass=\"q\">` is declared in this document",
               "F-CONNECT-RULES-UNKNOWN-CATEGORY d.kivo:2:114 `<rule to=\"r\">` references undeclared connect class "
               "`r`",
               "F-CONNECT-RULES-BAD-CHILD d.kivo:2:137 `<connectRules>` accepts only `<rule>` children; got `<note>`",
               "F-CONNECT-RULES-LEGACY d.kivo:2:159 `<connectRule>` is a legacy alias for the canonical "
               "`<connectRules>` element"}));
  // Six `rule` elements count, including the one without `from`; `note` does not.
  EXPECT_EQ(s.connect_rules_total, 6u);
  // The errors are the missing `from`, the undeclared `z`, `q` and `r`, and the `note` child. The
  // three warnings are the duplicate, the empty `to` and the legacy spelling.
  EXPECT_EQ(s.errors, 5u);
  EXPECT_EQ(s.warnings, 3u);
}

// Passing `nullopt` as `cls` makes a port that exists but declares no class, which differs from a
// port that cannot be found.
ast::PortDecl port(std::string name, std::optional<std::string> cls) {
  ast::PortDecl p;
  p.name = std::move(name);
  p.connect_class = std::move(cls);
  return p;
}

TEST(ConnectRules, Pairs) {
  ast::Document doc;
  ast::Model pump;
  pump.name = "Pump";
  pump.ports = {port("feed", "feed"), port("water", "water"), port("bi", "bi-directional"), port("bare", std::nullopt),
                port("c", "c")};
  doc.models.push_back(pump);
  ast::Model sys;
  sys.name = "S";
  sys.kind = ast::ModelKind::System;
  sys.instances.push_back(ast::make::instance("pump", "Pump"));
  sys.instances.push_back(ast::make::instance("q", "Pump"));
  auto conn = [](std::string a, std::string pa, std::string b, std::string pb) {
    ast::Connection c;
    c.from = kivo_core::Endpoint{a, {pa}};
    c.to = kivo_core::Endpoint{b, {pb}};
    return c;
  };
  // In order: `pump_3` resolves to `pump` and the `feed` wildcard covers `water`; `feed` with
  // itself is not covered; bi-directional with a classless port passes; bi-directional with `c`
  // passes; `c` with a classless port fails; `nobody` is unresolved and skipped. That leaves two
  // findings.
  sys.connections = {conn("pump_3", "feed", "q", "water"), conn("pump", "feed", "q", "feed"),
                     conn("pump", "bi", "q", "bare"), conn("pump", "bi", "q", "c"),
                     conn("pump", "c", "q", "bare"), conn("nobody", "feed", "q", "c")};
  sys.connect_rules = {ast::make::connect_rule("a", "b"), ast::make::connect_rule("c", "c"),
                       ast::make::connect_rule("feed", "")};
  doc.models.push_back(sys);
  Findings f;
  ValidationSummary s;
  check_connect_rule_pairs(doc, "", "d.kivo", f, s);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].message,
            "connection `pump.feed` ↔ `q.feed` (system `S`) pairs connectClass `feed` with `feed`, which is not listed "
            "in the system's <connectRules> table");
  EXPECT_EQ(f[0].advice,
            "list the pair — <rule from=\"feed\" to=\"feed\"/> (the table is symmetric); listed pairs: [a↔b, c↔c, "
            "feed↔(any but feed)]");
  // The connections keep their default span and the text is empty, so the location is the start of
  // the file.
  EXPECT_EQ(f[0].location, "d.kivo:1:1");
  EXPECT_EQ(f[1].message,
            "connection `pump.c` ↔ `q.bare` pairs connectClass `c` with an endpoint that declares no connectClass; such "
            "a pair cannot be listed in a rule table");
  // Without rules a classed connection needs a table; bi-directional alone passes.
  doc.models[1].connect_rules.clear();
  // Only the findings are cleared; `s` keeps adding up and is not checked.
  f.clear();
  check_connect_rule_pairs(doc, "", "d.kivo", f, s);
  V msgs;
  for (auto& x : f) msgs.push_back(x.code);
  // Without a table the first, second, fourth and fifth connections fail. The third has no class
  // that needs one, and the sixth is still unresolved.
  EXPECT_EQ(msgs.size(), 4u);
  EXPECT_EQ(f[2].message,
            "connection `pump.bi` ↔ `q.c` (system `S`) uses connectClass `c`, but the system declares no "
            "<connectRules> table");
  EXPECT_EQ(listing({{"a", "b"}, {"b", "a"}, {"c", "c"}}, {"w"}), "a↔b, c↔c, w↔(any but w)");
}

TEST(ConnectRules, ARepeatedInstanceNameTakesTheFirstDeclaration) {
  // Two instances named `p`: the first one's model decides the endpoint's
  // class, also for the numbered name `p_2` that falls back to it.
  ast::Document doc;
  for (const auto& [name, cls] : {std::pair<const char*, const char*>{"Feed", "feed"}, {"Water", "water"}}) {
    ast::Model m;
    m.name = name;
    m.ports = {port("x", cls)};
    doc.models.push_back(m);
  }
  ast::Model sys;
  sys.name = "S";
  sys.kind = ast::ModelKind::System;
  sys.instances = {ast::make::instance("p", "Feed"), ast::make::instance("p", "Water"), ast::make::instance("w", "Water")};
  for (const char* from : {"p", "p_2"}) {
    ast::Connection c;
    c.from = kivo_core::Endpoint{from, {"x"}};
    c.to = kivo_core::Endpoint{"w", {"x"}};
    sys.connections.push_back(c);
  }
  // Only `water` with `water` is listed, so if the second `p` were chosen, both connections would
  // pass. Two findings therefore show that the first declaration was used for `p` and for `p_2`.
  sys.connect_rules = {ast::make::connect_rule("water", "water")};
  doc.models.push_back(sys);
  Findings f;
  ValidationSummary s;
  check_connect_rule_pairs(doc, "", "d.kivo", f, s);
  ASSERT_EQ(f.size(), 2u);
  for (const auto& x : f) EXPECT_NE(x.message.find("pairs connectClass `feed` with `water`"), std::string::npos) << x.message;
}

}  // namespace
}  // namespace kivo_schema::connect_rules
