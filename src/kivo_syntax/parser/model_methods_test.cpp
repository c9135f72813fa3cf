// Tests of the methods, pins, selectors, initial selectors, presets and
// on-load readers: the records read and the exact refusals, in check order.
#include "kivo_syntax/parser/model_methods.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_core/text.hpp"

namespace kivo_syntax::parser::model {
namespace {

using kivo_core::surface_expr::to_text;
using test_support::load;
using test_support::root;

// Runs the section readers and apply_on_load on small XML documents and compares the resulting
// model, or the refusal, with one expected string. The tables share run, which takes the reader as
// a function pointer and gives each row its own copy of a starting model. On success dump turns
// the filled lists into text; on failure only the error text is compared. The on-load tests start
// from declared(), because settings can change only names that already exist. Readers whose
// signature does not fit get an adapter or a loop of their own.
std::string opt_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; }

// Names the alternative as well as the content, so the number 1, the boolean true and the raw text
// TRUE cannot be mistaken for one another.
std::string value_text(const std::optional<ast::Value>& v) {
  if (!v) return "-";
  if (const auto* n = std::get_if<ast::Value::Num>(&v->v)) return fmt::format("Num({})", n->value);
  if (const auto* b = std::get_if<ast::Value::Bool>(&v->v)) return fmt::format("Bool({})", b->value);
  if (const auto* t = std::get_if<ast::Value::Text>(&v->v)) {
    // Quoted so that blanks stay visible: a text of blank and 1 prints as Text(" 1"), not as
    // Num(1).
    return "Text(" + kivo_core::text::debug_quoted(t->value.str()) + ")";
  }
  return "Ref";
}

// A vary command prints as Free, since the reader stores both spellings as the same alternative.
std::string command_text(const ast::MethodCmd& c) {
  if (const auto* s = std::get_if<ast::MethodCmd::Set>(&c.v)) {
    return "Set " + s->path + "=" + to_text(s->value);
  }
  if (const auto* f = std::get_if<ast::MethodCmd::Fix>(&c.v)) {
    return "Fix " + f->name + "=" + to_text(f->value);
  }
  if (const auto* f = std::get_if<ast::MethodCmd::Free>(&c.v)) return "Free " + f->name;
  // Run is what remains after the three tests above; std::get would throw for a different
  // alternative.
  return "Run " + std::get<ast::MethodCmd::Run>(c.v).name;
}

// The lists this reader fills, each only when not empty.
std::string dump(const ast::Model& m) {
  // Parts come in a fixed order, list by list, whatever the order in the document. A row can
  // therefore prove the order within one list but not between, say, freed and fixed.
  std::vector<std::string> parts;
  if (!m.freed.empty()) {
    std::string s = "freed:";
    // The bar separates instance and member, so a member with dots is readable: a.b.c appears as
    // (a|b.c), and an empty instance as (|m).
    for (const auto& [inst, member] : m.freed) s += " (" + inst + "|" + member + ")";
    parts.push_back(s);
  }
  if (!m.fixed.empty()) {
    std::string s = "fixed:";
    for (const auto& [inst, member, value] : m.fixed) {
      s += " (" + inst + "|" + member + "|" + to_text(value) + ")";
    }
    parts.push_back(s);
  }
  for (const ast::Method& me : m.methods) {
    // The name stands in quotes so that a method without one still shows, as ''.
    std::string s = fmt::format("method '{}' @{}:{}:", me.name, me.span.start, me.span.end);
    for (const ast::MethodCmd& c : me.commands) s += " [" + command_text(c) + "]";
    parts.push_back(s);
  }
  for (const ast::Selector& se : m.selectors) {
    // The default follows the name and the values come last, each in quotes, so an empty value is
    // visible.
    std::string s = fmt::format("selector '{}' @{}:{} default '{}':", se.name, se.span.start,
                                se.span.end, se.default_);
    for (const std::string& v : se.values) s += " '" + v + "'";
    parts.push_back(s);
  }
  if (!m.initial_selectors.empty()) {
    std::string s = "initial_selectors:";
    for (const auto& [inst, path, value] : m.initial_selectors) {
      s += " (" + inst + "|" + path + "|" + value + ")";
    }
    parts.push_back(s);
  }
  for (const ast::PresetAssign& p : m.presets) {
    // A missing bound prints as a dash and a bound of zero as 0, so the two cannot be confused.
    parts.push_back(fmt::format("preset ({}|{}|{}) [{}, {}]", p.instance, p.path, to_text(p.value),
                                opt_text(p.lower), opt_text(p.upper)));
  }
  // Default and init are both printed for parameters and variables alike, so a setting written to
  // the wrong one of the two shows up.
  for (const ast::VarDecl& d : m.parameters) {
    parts.push_back(fmt::format("param {} default={} init={}", d.name, value_text(d.default_()),
                                value_text(d.init)));
  }
  for (const ast::VarDecl& d : m.variables) {
    parts.push_back(fmt::format("var {} default={} init={}", d.name, value_text(d.default_()),
                                value_text(d.init)));
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The expected text is an owned string because some rows build it with the helper with(); the
// documents are literals and can stay views.
struct Case {
  std::string_view doc;
  // The dump of the model read, or the error text; {0} stands for "S:E" and
  // {1} for the debug form of the span of the first element from `begin` to
  // the first `end` after it.
  std::string want;
  // Left empty, it also switches off formatting: the expected text is then compared as it stands.
  std::string_view begin = "";
  std::string_view end = "/>";
};

using Reader = Result<void, ParseError> (*)(Node, ast::Model&);

// Each row is independent of the others, since both the tree and the model are made anew. Rows are
// compared with EXPECT, so one failing row does not hide the rest.
void run(const std::vector<Case>& cases, Reader read, const ast::Model& start = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string want(c.want);
    if (!c.begin.empty()) {
      const size_t s = c.doc.find(c.begin);
      const size_t e = s == std::string_view::npos ? s : c.doc.find(c.end, s);
      // One check covers both needles: when begin is not found, e takes the value npos as well.
      // The exception fails the test rather than letting a wrong span into the expected text.
      if (e == std::string_view::npos) throw std::logic_error("needle not in test document");
      // The end offset is exclusive, so the length of the end text is added to the place where it
      // was found.
      const kivo_core::Span span = kivo_core::Span::from_offsets(s, e + c.end.size());
      want = fmt::format(fmt::runtime(want), kivo_core::span::text(span),
                         kivo_core::span::debug_text(span));
    }
    const xml::Tree t = load(c.doc);
    // A copy, so that settings applied by one row cannot leak into the next.
    ast::Model m = start;
    const auto r = read(root(t), m);
    // After a failure the model is not looked at, as a reader may leave entries that it appended
    // before the failing child.
    EXPECT_EQ(r.ok() ? dump(m) : to_text(r.error()), want);
  }
}

// Begins with the bracket that closes the element quoted in front of it; with() supplies the head,
// which differs between methods and onLoad.
constexpr std::string_view kVaryBare =
    ">: the name must be a dotted `instance.member` path (e.g. \"u.y\"); a bare name cannot be "
    "addressed to an instance";
constexpr std::string_view kFixBare =
    ">: the name must be a dotted `instance.member` path (e.g. \"u.y\")";

// Converts both halves to std::string because two string views cannot be joined with a plus sign.
std::string with(std::string_view head, std::string_view tail) {
  return std::string(head) + std::string(tail);
}

// Each fix row adds or repairs one thing, which pins down the order of checks: u without a value
// fails on the value, u with an unreadable value on the expression, and only u with the value 1
// reaches the refusal of the bare name.
TEST(ModelMethodsRead, PinsInsideMethods) {
  const std::vector<Case> cases = {
      // vary and free give the same pin; the member keeps every dot after
      // the first; other children are skipped.
      {R"(<methods><vary name="u.y"/><note name="x"/><Free name="u.y"/><VARY name="a.b.c"/><fix name="a.b.c" value="2"/><fix name=".m" value="k*2"/></methods>)",
       "freed: (u|y) (u|y) (a|b.c); fixed: (a|b.c|2) (|m|(k * 2))"},
      // The bare-name refusal names the element as written.
      {R"(<methods><vary name="u"/></methods>)", with("<methods> <vary name=\"u\"", kVaryBare)},
      {R"(<methods><V-ary name="u"/></methods>)", with("<methods> <V-ary name=\"u\"", kVaryBare)},
      {R"(<methods><free name="a.b"/><FREE name=" "/></methods>)",
       with("<methods> <FREE name=\" \"", kVaryBare)},
      {R"(<methods><vary/></methods>)", "missing required attribute 'name'"},
      {R"(<methods><free name=""/></methods>)", "missing required attribute 'name'"},
      // For fix: the name, then the value, then the dot.
      {R"(<methods><fix value="1"/></methods>)", "missing required attribute 'name'"},
      {R"(<methods><fix name="u"/></methods>)", "missing required attribute 'value'"},
      {R"(<methods><fix name="u" value=""/></methods>)", "missing required attribute 'value'"},
      {R"(<methods><fix name="u" value="(1"/></methods>)",
       "expression: <fix>: value \"(1\": unbalanced parentheses"},
      {R"(<methods><fix name="u" value="1"/></methods>)", with("<methods> <fix name=\"u\"", kFixBare)},
      // The expression message names the element in normalised form.
      {R"(<methods><F_IX name="a.b" value="1 ="/></methods>)",
       "expression: <fix>: value \"1 =\": unexpected character '='"},
  };
  run(cases, read_methods);
}

// Names inside a method stay whole: p.q is printed undivided and the bare name of a fix is
// accepted. The second method starts at 141, where the first ends, because nothing stands between
// them; its nine characters give 150.
TEST(ModelMethodsRead, MethodCommands) {
  const std::vector<Case> cases = {
      {R"(<methods><method name="warm"><set path="x" value="1"/><vary name="p.q"/><run name="m"/><Fix name="bare" value="-y"/><free name="z"/></method><method/></methods>)",
       "method 'warm' @9:141: [Set x=1] [Free p.q] [Run m] [Fix bare=(-y)] [Free z]; method '' "
       "@141:150:"},
      {R"(<methods><method name="m"><set path="x" value="1"/><wait time="1"/></method></methods>)",
       "<method>: unknown command `<wait>` (expected one of set/fix/free/vary/run; span {1})",
       "<wait"},
      {R"(<methods><method><Do_It/></method></methods>)",
       "<method>: unknown command `<doit>` (expected one of set/fix/free/vary/run; span {1})",
       "<Do_It"},
      // A `set` command takes `path` only; the legacy `name` is not a path.
      {R"(<methods><method><set name="x" value="1"/></method></methods>)",
       "missing required attribute 'path'"},
      {R"(<methods><method><set path="x"/></method></methods>)",
       "missing required attribute 'value'"},
      {R"(<methods><method><set path="x" value="a +"/></method></methods>)",
       "expression: <set>: value \"a +\": empty expression"},
      {R"(<methods><method><run name=""/></method></methods>)", "missing required attribute 'name'"},
      {R"(<methods><method><fix name="a.b"/></method></methods>)",
       "missing required attribute 'value'"},
  };
  run(cases, read_methods);
}

// The instance comes from the scope and the path is not split, so z.w in a scope without an
// instance gives (|z.w). F_ree checks that the kind of section is decided by its normalised name.
TEST(ModelMethodsRead, FixedAndFreeSections) {
  const std::vector<Case> cases = {
      {R"(<fixed><scope instance="u"><set path="y" value="2"/><other path="q" value="1"/></scope><note/><Scope><SET path="z.w" value="a+1"/></Scope></fixed>)",
       "fixed: (u|y|2) (|z.w|(a + 1))"},
      // A free section reads no value at all.
      {R"(<free><scope instance=" u "><set path="y" value="1 +"/><set path="z"/></scope></free>)",
       "freed: ( u |y) ( u |z)"},
      {R"(<F_ree><scope><set path="y"/></scope></F_ree>)", "freed: (|y)"},
      {R"(<fixed><scope instance="u"><set path="y"/></scope></fixed>)",
       "missing required attribute 'value'"},
      {R"(<fixed><scope instance="u"><Set path="y" value="1 +"/></scope></fixed>)",
       "expression: <set path=\"y\" value=\"1 +\">: expression parse error: empty expression"},
      {R"(<fixed><scope><set value="1"/></scope></fixed>)", "missing required attribute 'path'"},
  };
  run(cases, read_pins);
}

// Has a loop of its own because read_selectors returns nothing and so does not fit the Reader
// type.
TEST(ModelMethodsRead, Selectors) {
  struct SelCase {
    std::string_view doc, want;
  };
  // The opening selectors tag takes 11 characters, so the first selector starts at offset 11; in
  // the second row it is itself 11 long and ends at 22, where the next begins.
  const std::vector<SelCase> cases = {
      // A later default replaces an earlier one; texts are trimmed; a blank
      // value gives an empty text; other children are skipped at every level.
      {R"(<selectors><selector name="mode"><default>a</default><values><value> a </value><item>x</item><value>  </value><Value>b</Value></values><default> b </default><note/></selector><other name="o"/></selectors>)",
       "selector 'mode' @11:175 default 'b': 'a' '' 'b'"},
      {R"(<selectors><selector/><Selector name=" s "><values/></Selector></selectors>)",
       "selector '' @11:22 default '':; selector ' s ' @22:63 default '':"},
  };
  for (const SelCase& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    ast::Model m;
    read_selectors(root(t), m);
    EXPECT_EQ(dump(m), c.want);
  }
}

// Values are plain text here: the blanks around on survive, in contrast to the trimmed element
// texts of selectors. Both spellings of the row name, with a capital and with an underscore, are
// accepted.
TEST(ModelMethodsRead, InitialSelectors) {
  const std::vector<Case> cases = {
      {R"(<initialSelectors><scope instance="u"><initialSelector path="mode" value=" on "/><selector path="x" value="y"/></scope><note/><scope><initial_selector path="p.q" value="off"/></scope></initialSelectors>)",
       "initial_selectors: (u|mode| on ) (|p.q|off)"},
      {R"(<initialSelectors><scope><initialSelector path="mode"/></scope></initialSelectors>)",
       "missing required attribute 'value'"},
      {R"(<initialSelectors><scope><initialSelector value="on"/></scope></initialSelectors>)",
       "missing required attribute 'path'"},
  };
  run(cases, read_initial_selectors);
}

// Bounds are numeric literals, not expressions: 1e3 prints as 1000, an empty lower counts as
// absent, and a blank before the 1 is enough for a refusal.
TEST(ModelMethodsRead, Presets) {
  const std::vector<Case> cases = {
      {R"(<presets><scope instance="u"><preset path="y" value="2" lower="0"/><preset path="z" value="a" lower="" upper="1e3"/><set path="q" value="1"/></scope></presets>)",
       "preset (u|y|2) [0, -]; preset (u|z|a) [-, 1000]"},
      {R"(<presets><scope><preset path="y" value="1" lower="abc"/></scope></presets>)",
       "expression: <preset lower=\"abc\">: expected a numeric literal: invalid float literal"},
      {R"(<presets><scope><preset path="y" value="1" lower="0" upper=" 1"/></scope></presets>)",
       "expression: <preset upper=\" 1\">: expected a numeric literal: invalid float literal"},
      // The value is read before the bounds.
      {R"(<presets><scope><preset path="y" value="*" lower="abc"/></scope></presets>)",
       "expression: <preset path=\"y\" value=\"*\">: expression parse error: empty "
       "expression"},
      {R"(<presets><scope><preset path="y" lower="abc"/></scope></presets>)",
       "missing required attribute 'value'"},
      {R"(<presets><scope><preset value="1"/></scope></presets>)",
       "missing required attribute 'path'"},
  };
  run(cases, read_presets);
}

// Parameters k (default 1), k again (default 9) and p; variables k, x (init
// 5) and y (default 7).
ast::Model declared() {
  // The name k is declared three times, twice as a parameter and once as a variable, so a setting
  // of k shows which declaration is found. y has a default but no init, which shows that a setting
  // leaves a variable's default alone.
  ast::Model m;
  // The default lives behind extras() while init is a direct member, the same two places that the
  // on-load code writes to.
  const auto decl = [](std::string name, std::optional<ast::Value> def,
                       std::optional<ast::Value> init) {
    ast::VarDecl d;
    d.name = std::move(name);
    d.extras().default_ = std::move(def);
    d.init = std::move(init);
    return d;
  };
  const ast::Value one{ast::Value::Num{1}};
  m.parameters = {decl("k", one, std::nullopt), decl("k", ast::Value{ast::Value::Num{9}}, std::nullopt),
                  decl("p", std::nullopt, std::nullopt)};
  m.variables = {decl("k", std::nullopt, std::nullopt),
                 decl("x", std::nullopt, ast::Value{ast::Value::Num{5}}),
                 decl("y", ast::Value{ast::Value::Num{7}}, std::nullopt)};
  return m;
}

// The dump of declared() with nothing changed. Rows that only add pins put their own part in front
// of it, which also proves that no declaration was touched.
constexpr std::string_view kDeclared =
    "param k default=Num(1) init=-; param k default=Num(9) init=-; param p default=- init=-; "
    "var k default=- init=-; var x default=- init=Num(5); var y default=Num(7) init=-";

// Swaps the arguments: apply_on_load takes the model first, while Reader takes the element first.
Result<void, ParseError> on_load_of_root(Node element, ast::Model& model) {
  return apply_on_load(model, element);
}

// In the second row the four settings hit four different branches: true becomes a boolean, TRUE
// and 2*a stay text, and -1e3 becomes the number -1000. p had no default before, so a setting can
// also fill an empty one.
TEST(ModelMethodsOnLoad, SettingsChangeDeclaredValues) {
  const std::vector<Case> cases = {
      // The first parameter of the name wins over later ones and over a
      // variable of the same name.
      {R"(<onLoad><set path="k" value="2"/></onLoad>)",
       "param k default=Num(2) init=-; param k default=Num(9) init=-; param p default=- init=-; "
       "var k default=- init=-; var x default=- init=Num(5); var y default=Num(7) init=-"},
      // A variable's init is replaced, its default untouched; only exactly
      // true and false are booleans, other texts are kept raw when they
      // read as expressions.
      {R"(<onLoad><set path="x" value="true"/><set path="y" value="TRUE"/><set path="p" value="2*a"/><Set path="k" value="-1e3"/></onLoad>)",
       "param k default=Num(-1000) init=-; param k default=Num(9) init=-; param p "
       "default=Text(\"2*a\") init=-; var k default=- init=-; var x default=- init=Bool(true); var "
       "y default=Num(7) init=Text(\"TRUE\")"},
      {R"(<onLoad><set path="x" value=" 1"/><set path="y" value="false"/></onLoad>)",
       "param k default=Num(1) init=-; param k default=Num(9) init=-; param p default=- init=-; "
       "var k default=- init=-; var x default=- init=Text(\" 1\"); var y default=Num(7) "
       "init=Bool(false)"},
      // Pins; free and other children are skipped.
      {R"(<onLoad><vary name="u.y"/><free name="w.z"/><fix name="u.y" value="0"/><note/></onLoad>)",
       with("freed: (u|y); fixed: (u|y|0); ", kDeclared)},
  };
  run(cases, on_load_of_root, declared());
}

// The rows follow the checks for a setting and for a pin. With 2*+ the name p is declared, so the
// value alone causes the refusal; with u.y and K the value is fine, so the name does.
TEST(ModelMethodsOnLoad, Refusals) {
  const std::vector<Case> cases = {
      {R"(<onLoad><set path="p" value="2*+"/></onLoad>)",
       "<onLoad><set path=\"p\" value=\"2*+\"/>: value 必须是数值/布尔字面量或已声明名字上的表达式"},
      // A dotted path never reaches an instance's member; names are exact.
      {R"(<onLoad><set path="u.y" value="1"/></onLoad>)",
       "<onLoad><set path=\"u.y\"/>: 没有这个参数/变量（path 必须指向已声明名字）"},
      {R"(<onLoad><set path="K" value="1"/></onLoad>)",
       "<onLoad><set path=\"K\"/>: 没有这个参数/变量（path 必须指向已声明名字）"},
      {R"(<onLoad><set path="k"/></onLoad>)", "missing required attribute 'value'"},
      {R"(<onLoad><set path="k" value=""/></onLoad>)", "missing required attribute 'value'"},
      {R"(<onLoad><set value="1"/></onLoad>)", "missing required attribute 'path'"},
      {R"(<onLoad><fix name="u" value="0"/></onLoad>)", with("<onLoad> <fix name=\"u\"", kFixBare)},
      {R"(<onLoad><fix name="u"/></onLoad>)", "missing required attribute 'value'"},
      // The message spells vary as the reader knows it, whatever the case.
      {R"(<onLoad><VARY name="u"/></onLoad>)", with("<onLoad> <vary name=\"u\"", kVaryBare)},
  };
  // Runs with the declarations present, so the two refusals of undeclared names are due to the
  // dotted path and the capital letter and not to an empty model.
  run(cases, on_load_of_root, declared());
}

// Both onLoad elements of one section set p, first to 3 and then to 4, and 4 remains. The pins
// show that on-load settings and direct children of methods append to the same freed list in
// document order.
TEST(ModelMethodsOnLoad, ReadThroughMethodsInDocumentOrder) {
  const std::vector<Case> cases = {
      {R"(<methods><onLoad><set path="p" value="3"/></onLoad><vary name="a.b"/><On_Load><set path="p" value="4"/><vary name="c.d"/></On_Load></methods>)",
       "freed: (a|b) (c|d); param k default=Num(1) init=-; param k default=Num(9) init=-; param p "
       "default=Num(4) init=-; var k default=- init=-; var x default=- init=Num(5); var y "
       "default=Num(7) init=-"},
  };
  // The declarations must be in the starting model: read_methods adds none, so the same kind of
  // setting fails in the call below, which starts empty.
  run(cases, read_methods, declared());
  // Without declarations read before the section, nothing can be set.
  run({{R"(<methods><onLoad><set path="p" value="3"/></onLoad></methods>)",
        "<onLoad><set path=\"p\"/>: 没有这个参数/变量（path 必须指向已声明名字）"}},
      read_methods);
}

// The legacy `name` spelling of a row's path is refused; the found and
// canonical texts carry their own angle brackets inside the message's.
TEST(ModelMethodsRead, LegacyNameInsteadOfPath) {
  // The placeholder receives the span of the set element, not of the section, because each row
  // names it as its begin text.
  const std::string_view want =
      "legacy spelling `<<set name=…>>` at {0} — use `<<set path=…>>` (compatibility expressions are "
      "no longer accepted)";
  // Free sections refuse the legacy name too, although they read no value: the path is checked
  // before the two kinds part.
  run({{R"(<free><scope><set name="y"/></scope></free>)", std::string(want), "<set"},
       {R"(<fixed><scope><set name="y" value="1"/></scope></fixed>)", std::string(want), "<set"}},
      read_pins);
  // An on-load set obeys the same rule. k is declared in the starting model, so the refusal comes
  // from the attribute's spelling and not from an unknown name.
  run({{R"(<onLoad><set name="k" value="1"/></onLoad>)", std::string(want), "<set"}},
      on_load_of_root, declared());
}

}  // namespace
}  // namespace kivo_syntax::parser::model
