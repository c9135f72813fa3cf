// Tests of the wiring sections of a model: which connections, loops and
// rules are read, the order of the loop checks, and the exact refusals.
#include "kivo_syntax/parser/model_connections.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::model {
namespace {

using test_support::load;
using test_support::root;

// Joins the instance and its path with dots: instance `pump` with path `in` gives `pump.in`, and
// an endpoint without a path prints as the bare instance.
std::string endpoint_text(const kivo_core::Endpoint& ep) {
  std::string out = ep.instance;
  for (const std::string& p : ep.path) out += "." + p;
  return out;
}

std::string conns_text(const std::vector<ast::Connection>& conns) {
  std::string out;
  for (const ast::Connection& c : conns) {
    if (!out.empty()) out += ", ";
    out += endpoint_text(c.from) + "->" + endpoint_text(c.to);
  }
  return out;
}

// Plain connections come first and loops after them, each in stored order, so the text does not
// show how the two were interleaved in the document. Bounds are printed from the parsed
// expression, not the source text: `n+1` comes out as `(n + 1)`.
std::string dump(const ast::Model& m) {
  std::string out = "conns=[" + conns_text(m.connections) + "]";
  for (const ast::ForConn& f : m.conn_loops) {
    out += fmt::format(" for <{}> {}..{} at {}:{} [{}]", f.var,
                       kivo_core::surface_expr::to_text(f.lo),
                       kivo_core::surface_expr::to_text(f.hi), f.span.start, f.span.end,
                       conns_text(f.connections));
  }
  return out;
}

// The byte range of the first element that starts with `begin` and ends with
// the first `end` after it.
kivo_core::Span span_at(std::string_view doc, std::string_view begin, std::string_view end) {
  // The first match wins, so `begin` must be specific enough. `<connection ` needs its trailing
  // blank, or it would match the enclosing `<connections>` tag at offset 0.
  const size_t s = doc.find(begin);
  // Both searches throw when nothing is found, because arithmetic on `npos` would otherwise
  // produce a meaningless span and a confusing mismatch.
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  // The search starts at `s`, so an `end` that occurs earlier in the document is ignored. It does
  // not match nesting: a loop holding connections needs `</for>`, since `/>` would stop at its
  // first child.
  const size_t e = doc.find(end, s);
  if (e == std::string_view::npos) throw std::logic_error("end not in test document");
  // The end offset lies just past the closing text. In `<connections><connection
  // from="a.p"/></connections>` with `<connection ` and `/>`, `s` is 13 and `e` is 35, which gives
  // 13:37.
  return kivo_core::Span::from_offsets(s, e + end.size());
}

struct Case {
  std::string_view doc;
  // The model read, or the error text; {0} stands for "S:E" and {1} for the
  // debug form of the span of the element between `begin` and `end`.
  std::string_view want;
  // Left empty, `want` is compared literally and never goes through the formatter, so such a case
  // cannot use {0} or {1}.
  std::string_view begin = "";
  // The default suits a self-closed element; one with a closing tag has to name that tag.
  std::string_view end = "/>";
};

void run(const std::vector<Case>& cases, Result<void, ParseError> (*read)(Node, ast::Model&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string want(c.want);
    if (!c.begin.empty()) {
      const kivo_core::Span s = span_at(c.doc, c.begin, c.end);
      // Both forms are passed to every pattern, and one that uses only {0} or only {1} is still
      // valid because fmt ignores surplus arguments. `fmt::runtime` is needed as the pattern is
      // not known at compile time.
      want = fmt::format(fmt::runtime(want), kivo_core::span::text(s),
                         kivo_core::span::debug_text(s));
    }
    const xml::Tree t = load(c.doc);
    ast::Model m;
    const auto r = read(root(t), m);
    // A refusal is compared by its text alone; whatever the reader had already put into the model
    // is not looked at here.
    EXPECT_EQ(r.ok() ? dump(m) : to_text(r.error()), want);
  }
}

// The first document mixes entries that count with ones that are skipped. `<Connection>` and
// `<CONNECTION>` are read because names are normalised, while `<comment>` and `<crosslink>` are
// passed over even though they carry `from` and `to`. The connection after the loop joins the same
// list as the one before it.
TEST(ModelConnRead, ConnectionsAndLoops) {
  const std::vector<Case> cases = {
      {R"(<connections>
  <connection from="src.out" to="pump.in"/>
  <comment from="x" to="y"/>
  <instance name="z" type="Z"/>
  <for var="i" in="1..n"><connection from="p[i].b" to="p[i+1].a"/><Connection from="c" to="d"/></for>
  <CONNECTION from="pump.out" to="sink.in"/>
  <crosslink from="l" to="m"/>
</connections>)",
       "conns=[src.out->pump.in, pump.out->sink.in] for <i> 1..n at {0} [p[i].b->p[i+1].a, c->d]",
       "<for", "</for>"},
      // Blanks around the bounds are not part of them; the variable is kept
      // as written, even empty; a loop may hold no connection.
      {R"(<connections><for var="" in="  2 .. n+1 "><!-- c --> text </for></connections>)",
       "conns=[] for <> 2..(n + 1) at {0} []", "<for", "</for>"},
      {R"(<connections><f-o-r VAR="k" IN="0..m"/></connections>)", "conns=[] for <k> 0..m at {0} []",
       "<f-o-r"},
      {R"(<connections/>)", "conns=[]"},
      // Comments, processing instructions and text between the entries are
      // passed over; the entries keep their order.
      {R"(<connections><?pi x?><connection from="a.p" to="b.q"/><!-- c -->text<connection from="c.p" to="d.q"/><?pi y?></connections>)",
       "conns=[a.p->b.q, c.p->d.q]"},
  };
  run(cases, read_connections);
}

// Several documents hold more than one mistake on purpose, so that the expected text fixes which
// check comes first. The loop without `in` also lacks `var` and holds a connection without `to`,
// yet only `in` is reported. Moving a check in `read_loop` or `read_connections` can therefore
// fail these cases even if each message stays the same.
TEST(ModelConnRead, RefusalsInStepOrder) {
  const std::vector<Case> cases = {
      // The first entry that fails is reported, after those read before it.
      {R"(<connections><connection from="a.p" to="b.q"/><!-- c --><connection to="b.q"/><connection/></connections>)",
       "missing required attribute `from/to` on <connections> connection at {0} — a connection "
       "must name both endpoints (`from=\"a.p\" to=\"b.q\"`); an endpoint-less connection would "
       "be silently dropped",
       "<connection to"},
      {R"(<connections><connection from="a.p"/></connections>)",
       "missing required attribute `from/to` on <connections> connection at {0} — a connection "
       "must name both endpoints (`from=\"a.p\" to=\"b.q\"`); an endpoint-less connection would "
       "be silently dropped",
       "<connection "},
      {R"(<connections><connection to="b.q"/></connections>)",
       "missing required attribute `from/to` on <connections> connection at {0} — a connection "
       "must name both endpoints (`from=\"a.p\" to=\"b.q\"`); an endpoint-less connection would "
       "be silently dropped",
       "<connection "},
      // Without `in` and `var`, the missing `in` is reported.
      {R"(<connections><for><connection from="a"/></for></connections>)",
       "missing required attribute `in` on <connections><for> at {0} — connection loops must "
       "declare `in=\"lo..hi\"`; the old default `1..1` silently changed the bounds",
       "<for", "</for>"},
      // A bad range is reported before the missing `var`.
      {R"(<connections><for in="3"/></connections>)",
       "<connections><for in=\"3\">: expected `lo..hi` (a range, not a single value)"},
      {R"(<connections><for in="" var="i"/></connections>)",
       "<connections><for in=\"\">: expected `lo..hi` (a range, not a single value)"},
      {R"(<connections><for in="1.5" var="i"/></connections>)",
       "<connections><for in=\"1.5\">: expected `lo..hi` (a range, not a single value)"},
      {"<connections><for in=\"a&#10;&quot;b\\\" var=\"i\"/></connections>",
       "<connections><for in=\"a\\n\\\"b\\\\\">: expected `lo..hi` (a range, not a single value)"},
      {R"(<connections><for in="..5" var="i"/></connections>)",
       "expression: <connections><for in=\"..5\">: lower bound \"\": empty expression"},
      // Bound texts are quoted untrimmed; a second `..` belongs to the upper
      // bound.
      {R"(<connections><for in=" 1 ..  (2 " var="i"/></connections>)",
       "expression: <connections><for in=\" 1 ..  (2 \">: upper bound \"  (2 \": unbalanced "
       "parentheses"},
      {R"(<connections><for in=" 1 = .. 2" var="i"/></connections>)",
       "expression: <connections><for in=\" 1 = .. 2\">: lower bound \" 1 = \": unexpected "
       "character '='"},
      {R"(<connections><for in="1..n..m" var="i"/></connections>)",
       "expression: <connections><for in=\"1..n..m\">: upper bound \"n..m\": unexpected "
       "character '.'"},
      {R"(<connections><for in="1..2"></for></connections>)",
       "missing required attribute `var` on <connections><for> at {0} — connection loops must "
       "name the iteration variable (`var=\"i\" in=\"1..n\"`)",
       "<for", "</for>"},
      {R"(<connections><for var="i" in="1..2"><connection from="a" to="b"/><Comment/></for></connections>)",
       "<connections><for> child `<Comment>` at {1} is not a connection; expected <connection>",
       "<Comment"},
      {R"(<connections><for var="i" in="1..2"><instance name="x" type="X"/></for></connections>)",
       "<connections><for> child `<instance>` at {1} is not a connection; expected <connection>",
       "<instance"},
      {R"(<connections><for var="i" in="1..2"><connection from="a[i]"/></for></connections>)",
       "missing required attribute `from/to` on <connections><for> connection at {0} — a looped "
       "connection must name both endpoints; an endpoint-less one would be silently dropped",
       "<connection "},
  };
  run(cases, read_connections);
}

TEST(ModelConnRead, SectionsAppendInDocumentOrder) {
  // The two raw literals are joined into one document without a break, and one model receives both
  // sections. A reader that cleared or replaced a list would lose `a->b` and the loop over `i`.
  const xml::Tree t = load(
      R"(<m><connections><connection from="a" to="b"/><for var="i" in="1..2"/></connections>)"
      R"(<connections><connection from="c" to="d"/><for var="j" in="3..4"/></connections></m>)");
  ast::Model m;
  for (Node section : root(t).element_children()) ASSERT_TRUE(read_connections(section, m).ok());
  // This has to be a fatal assertion, since the lines below index both loops and would read out of
  // range if one were missing.
  ASSERT_EQ(m.conn_loops.size(), 2u);
  EXPECT_EQ(conns_text(m.connections), "a->b, c->d");
  EXPECT_EQ(m.conn_loops[0].var, "i");
  EXPECT_EQ(m.conn_loops[1].var, "j");
}

// An empty `kind` or `note` still leaves its separating blank, so a rule with only a kind prints
// as `[A->B k  14:46]` and one with only a note as `[C->D  n 76:108]`.
std::string rules_dump(const ast::Model& m) {
  std::string out;
  for (const ast::ConnectRule& r : m.connect_rules) {
    out += fmt::format("[{}->{} {} {} {}:{}]", r.from, r.to, r.kind, r.note, r.span.start,
                       r.span.end);
  }
  return out;
}

// Unlike connections, rules are matched on the name as written, so `<Rule from="x"/>` is skipped
// rather than refused for its missing `to`. In the third document the first rule is complete, but
// the second lacks `to` and the whole read fails.
TEST(ModelConnRules, OnlyChildrenNamedExactlyRule) {
  struct RuleCase {
    std::string_view doc, want;
  };
  const std::vector<RuleCase> cases = {
      {R"(<connectRules><rule from="A" to="B" kind="k"/><Rule from="x"/><RULE/><note/><rule from="C" to="D" note="n"/></connectRules>)",
       "[A->B k  14:46][C->D  n 76:108]"},
      {R"(<connectRules><Rule/><connect-rule from="A" to="B"/></connectRules>)", ""},
      {R"(<connectRules><rule from="A" to="B"/><rule from="C"/></connectRules>)",
       "missing required attribute 'connectRule@to'"},
      {R"(<connectRules><rule to="B"/></connectRules>)",
       "missing required attribute 'connectRule@from'"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree t = load(c.doc);
    ast::Model m;
    const auto r = read_connect_rules(root(t), m);
    EXPECT_EQ(r.ok() ? rules_dump(m) : to_text(r.error()), c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::model
