// Tests of the variable-type reader, the constant-value reader and the
// declaration reader: records read from small elements and exact error texts.
#include "kivo_syntax/parser/types.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::types {
namespace {

using test_support::load;

// "S:E" of the element that starts at `begin` and ends with the first
// `end` after it; the whole text when `begin` is at offset 0.
std::string at(std::string_view doc, std::string_view begin, std::string_view end = "/>") {
  // Offsets are bytes into `doc`, and the first occurrence counts, so a needle must be long enough
  // to pick its element: "<literal label" skips an earlier `<literal Name="a"/>`.
  const size_t s = doc.find(begin);
  // A needle that is absent is a mistake in the test itself; throwing ends the test there instead
  // of comparing against a meaningless offset.
  if (s == std::string_view::npos) throw std::logic_error("needle not in test document");
  // An element at offset 0 is the root and spans the whole text; searching for "/>" would stop at
  // its first empty child. Elsewhere the end is one past the closing needle: in `<type
  // name="E"><literal Name="a"/><literal label="b"/></type>` the second literal gives 34:54.
  const size_t e = s == 0 ? doc.size() : doc.find(end, s) + end.size();
  return fmt::format("{}:{}", s, e);
}

// Renders a constant with its kind, so that the text `True` and the boolean `true` cannot be
// confused in a comparison. An absent value is "-", while a value holding the one character `-`
// prints as "Text(-)".
std::string value_text(const std::optional<ast::Value>& v) {
  if (!v) return "-";
  struct Show {
    // Numbers are compared through their printed form, the shortest decimal that reads back as the
    // same double. This is why 4.9e-324 is expected as 5e-324, and it lets a NaN be checked, which
    // `==` on doubles could not do.
    std::string operator()(const ast::Value::Num& n) const { return fmt::format("Num({})", n.value); }
    std::string operator()(const ast::Value::Bool& b) const {
      return b.value ? "Bool(true)" : "Bool(false)";
    }
    std::string operator()(const ast::Value::Text& t) const { return "Text(" + t.value.str() + ")"; }
    // No expected text below holds a Ref, but std::visit compiles only when the visitor accepts
    // each alternative of the variant, so a new kind of value needs an overload here too.
    std::string operator()(const ast::Value::Ref& r) const { return "Ref(" + r.value.str() + ")"; }
  };
  return std::visit(Show{}, v->v);
}

// The quotes keep an attribute written empty apart from one not written: `unit=""` prints as "" in
// quotes, a missing unit as a bare -.
std::string opt_text(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// Prints the parsed expression, not the attribute's source text, so expected bounds use the
// printer's spelling: a bound written "-1" appears as (-1).
std::string expr_text(const std::optional<kivo_core::surface_expr::Expr>& e) {
  return e ? kivo_core::surface_expr::to_text(*e) : "-";
}

// Joins without spaces or quotes, so blanks left around an item show up in the result, and an
// empty item between two others shows as two commas, as in [a,,b].
std::string list_text(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, ",")) + "]";
}

// Flattens a record into one line, so that one string comparison covers these fields and a failure
// shows them together. The span is left out and checked separately by the tests. A field added
// here changes the expected text of the whole table in TypesParseType.Records.
std::string dump(const ast::TypeDef& t) {
  // Name and doc are printed bare, so blanks kept in a name are visible only as extra spaces: " T
  // " gives "name= T  enum=0".
  return fmt::format("name={} enum={} values={} unit={} default={} lower={} upper={} doc={}",
                     t.name, t.is_enum ? 1 : 0, list_text(t.values), opt_text(t.unit),
                     value_text(t.default_), expr_text(t.lower), expr_text(t.upper), t.doc);
}

// Same idea for declarations. Carrier, dims, dist, default, bounds and desc are read through
// accessors, which must also answer for a declaration that has no block of extras; a bare
// `<variable/>` goes through this path.
std::string dump(const ast::VarDecl& d) {
  return fmt::format("{} ty={} role={} carrier={} dims={} dist={} init={} default={} lower={} "
                     "upper={} redeclare={} desc={}",
                     d.name, opt_text(d.ty), ast::role_name(d.role), opt_text(d.carrier()),
                     list_text(d.dims()), list_text(d.dist()), value_text(d.init),
                     value_text(d.default_()), expr_text(d.lower()), expr_text(d.upper()),
                     d.redeclare ? 1 : 0, d.desc());
}

// Pins the boundary between the kinds of constant. Trimming comes first and covers Unicode blanks
// such as U+00A0 and U+3000. Overflow and underflow are not errors: 1e400 reads as inf and 1e-400
// as 0. Forms that strtod would take, such as 0x10 and nan(1), stay text here, and so do digit
// groups like 1_000. Booleans match in lower case alone.
TEST(TypesParseValue, Forms) {
  struct Case {
    std::string_view in, want;
  };
  const std::vector<Case> cases = {
      {"", "-"},
      {" \t\n", "-"},
      {"1e3", "Num(1000)"},
      {"0", "Num(0)"},
      {"007", "Num(7)"},
      {"123456789012345", "Num(123456789012345)"},
      {"9007199254740993", "Num(9007199254740992)"},  // beyond 15 digits: the nearest double
      {" 42", "Num(42)"},
      {"42 ", "Num(42)"},
      {" -2.5 ", "Num(-2.5)"},
      {"+.5", "Num(0.5)"},
      {"1.", "Num(1)"},
      {"1E+2", "Num(100)"},
      {"7e-1", "Num(0.7)"},
      {"INF", "Num(inf)"},
      {"-Infinity", "Num(-inf)"},
      {"NaN", "Num(nan)"},
      {"1e400", "Num(inf)"},
      {"-1e400", "Num(-inf)"},
      {"1e-400", "Num(0)"},
      {"4.9e-324", "Num(5e-324)"},
      {"  true ", "Bool(true)"},
      {"false", "Bool(false)"},
      {"True", "Text(True)"},
      {"FALSE", "Text(FALSE)"},
      {".", "Text(.)"},
      {"-", "Text(-)"},
      {"1e", "Text(1e)"},
      {"e5", "Text(e5)"},
      {"--1", "Text(--1)"},
      {"0x10", "Text(0x10)"},
      {"1_000", "Text(1_000)"},
      {"1 000", "Text(1 000)"},
      {"1.2.3", "Text(1.2.3)"},
      {"nan(1)", "Text(nan(1))"},
      {"infinit", "Text(infinit)"},
      {"  a b  ", "Text(a b)"},
      {"\u00A01e3\u3000", "Num(1000)"},
  };
  // EXPECT lets the later cases run after a mismatch, and the trace adds the input to the failure
  // message, since the loop line alone would not tell which case failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(value_text(parse_value(c.in)), c.want);
  }
}

// Successful reads, with the rules visible in the pairs. Attribute names and `kind` match
// regardless of case, `_` and `-`. Name and unit keep their blanks, while defaults are trimmed.
// The doc is the trimmed text before the first child node, a comment included, and does not come
// from `description`. Text after a literal is not added.
TEST(TypesParseType, Records) {
  struct Case {
    std::string_view xml, want;
  };
  // Literals extend `values` without repeating it: " a, b,,c " is split, trimmed and stripped of
  // the empty item to a, b, c; the literal " b " is trimmed and already present, so just d is
  // appended, giving [a,b,c,d]. A repeat inside the attribute itself stays, as in values="a,a".
  const std::vector<Case> cases = {
      {R"(<type name="T" unit="K" default="1e3" lowerBound="0" upperBound="tmax" description="d">
         Temperature </type>)",
       "name=T enum=0 values=[] unit=\"K\" default=Num(1000) lower=0 upper=tmax doc=Temperature"},
      {R"(<type/>)", "name= enum=0 values=[] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="T" unit="" default="  "/>)",
       "name=T enum=0 values=[] unit=\"\" default=- lower=- upper=- doc="},
      {R"(<type name=" T " unit=" K " default=" true "/>)",
       "name= T  enum=0 values=[] unit=\" K \" default=Bool(true) lower=- upper=- doc="},
      {R"(<type name="T" default="True"/>)",
       "name=T enum=0 values=[] unit=- default=Text(True) lower=- upper=- doc="},
      {R"(<type name="T" kind="basic"/>)",
       "name=T enum=0 values=[] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="T" kind="scalar" values="a,b"/>)",
       "name=T enum=0 values=[a,b] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="E" kind="Enumeration"/>)",
       "name=E enum=1 values=[] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="E" kind="enum_eration" values=" a, b,,c "><literal name=" b "/><literal name="d" label="x"/></type>)",
       "name=E enum=1 values=[a,b,c,d] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="E" kind="enumeration" values="a,a"><Lit-eral name="a"/></type>)",
       "name=E enum=1 values=[a,a] unit=- default=- lower=- upper=- doc="},
      {"<type name=\"E\" values=\"\u00A0a ,\u3000b\u2003\"/>",
       "name=E enum=0 values=[a,b] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="T" lower_bound="-1" UPPER-BOUND="2"/>)",
       "name=T enum=0 values=[] unit=- default=- lower=(-1) upper=2 doc="},
      {R"(<type name="T"><!-- note -->text after a comment</type>)",
       "name=T enum=0 values=[] unit=- default=- lower=- upper=- doc="},
      {R"(<type name="E" kind="enumeration">
           Colours <literal name="red"/> more </type>)",
       "name=E enum=1 values=[red] unit=- default=- lower=- upper=- doc=Colours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const xml::Tree tree = load(c.xml);
    auto r = parse_type(*tree.root_element());
    // ASSERT, not EXPECT, because the lines after it read the value, which a failed result does
    // not have. It leaves the whole test, so later cases do not run. The error text is built only
    // when the check fails.
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(dump(r.value()), c.want);
    // Spans are half-open byte ranges. The root starts at 0 and fills the text, so its end must
    // equal the size in bytes, which differs from the character count in the case with Unicode
    // blanks.
    EXPECT_EQ(r->span.start, 0u);
    EXPECT_EQ(r->span.end, c.xml.size());
  }
}

// Exact messages, which also fix the order of checks: `role` first, then the children, then the
// lower and the upper bound. Moving a check changes which error is reported for an element with
// several mistakes.
TEST(TypesParseType, Errors) {
  // The same text serves for any spelling and value of `role` in the table: both role="state" and
  // Ro_le="x" are refused, and the message quotes neither the written spelling nor the value.
  const std::string legacy =
      "legacy spelling `<role=>` at {} — use `<variable role=>` (compatibility expressions are "
      "no longer accepted)";
  struct Case {
    std::string_view xml;
    std::string_view span_begin;  // the element whose span the message shows
    std::string want;             // {} stands for that span
  };
  // Repeats are judged among the literal children after trimming, so "d" and " d " collide. One
  // literal that repeats an entry of `values` is accepted, as the records above show. Bounds are
  // reported under their canonical name, even when written lower_bound.
  const std::vector<Case> cases = {
      {R"(<type name="T" role="state"/>)", "<type", legacy},
      // The role is refused before the children are looked at.
      {R"(<type name="T" Ro_le="x" lowerBound="a+"><bogus/></type>)", "<type", legacy},
      {R"(<type name="T"><Lit/></type>)", "",
       "<type name=\"T\">: child `<Lit`> is not declared (the only declared child of <type> is "
       "<literal name=\"…\"/>)"},
      {R"(<type><literal name="a"/><x:doc xmlns:x="urn:x"/></type>)", "",
       "<type name=\"\">: child `<doc`> is not declared (the only declared child of <type> is "
       "<literal name=\"…\"/>)"},
      {R"(<type name="E"><literal Name="a"/><literal label="b"/></type>)", "<literal label",
       "missing required attribute `name` on <type><literal> at {} — a literal without a name "
       "declares nothing (XSD LiteralType marks `name` required)"},
      {R"(<type name="E"><literal name=" "/></type>)", "<literal",
       "missing required attribute `name` on <type><literal> at {} — an empty literal name "
       "declares nothing"},
      {R"(<type name="E" values="d"><literal name="d"/><literal name=" d "/></type>)", "",
       "<type name=\"E\">: literal `d` is declared more than once among the <literal> children"},
      {R"(<type kind="enumeration"><literal name="d"/><literal name="d"/></type>)", "",
       "<type name=\"\">: literal `d` is declared more than once among the <literal> children"},
      // A bad child is reported before a bad bound.
      {R"(<type name="T" lowerBound="a+"><x/></type>)", "",
       "<type name=\"T\">: child `<x`> is not declared (the only declared child of <type> is "
       "<literal name=\"…\"/>)"},
      {R"(<type name="T" lowerBound="a+"/>)", "<type",
       "invalid <type 'T'> at {} — lowerBound=\"a+\" must be an expression: empty expression"},
      {R"(<type name="T" lower_bound="a+"/>)", "<type",
       "invalid <type 'T'> at {} — lowerBound=\"a+\" must be an expression: empty expression"},
      {R"(<type lowerBound="0" upperBound="x = y"/>)", "<type",
       "invalid <type ''> at {} — upperBound=\"x = y\" must be an expression: unexpected "
       "character '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const xml::Tree tree = load(c.xml);
    auto r = parse_type(*tree.root_element());
    // The dump runs only when the read unexpectedly succeeds, which is when a value exists to be
    // shown.
    ASSERT_FALSE(r.ok()) << dump(r.value());
    // An empty `span_begin` marks a message without a position, and its text is then compared as
    // it stands. Otherwise the text is a format pattern not known at compile time, hence
    // fmt::runtime. For `<type name="T" role="state"/>` the placeholder becomes 0:29.
    const std::string want =
        c.span_begin.empty() ? c.want : fmt::format(fmt::runtime(c.want), at(c.xml, c.span_begin));
    EXPECT_EQ(to_text(r.error()), want);
  }
}

// A child is a group when its name, with case, `_` and `-` ignored, begins with "types", so
// typesExtra and TYPES-Thermal are entered. `typ`, `typelist` and `other` are passed over together
// with the types inside them, without an error. Text, comments and processing instructions are
// ignored too.
TEST(TypesCollect, GroupsNestAndOtherChildrenAreSkipped) {
  const std::string_view doc = R"(<variableTypes>
    text <!-- comment --> <?pi data?>
    <type name="A"/>
    <types>
      <Type name="B"/>
      <types><type_ name="C"/></types>
      <other><type name="hidden"/></other>
    </types>
    <typesExtra><type name="D"/></typesExtra>
    <TYPES-Thermal><types_><ty-pe name="E"/></types_></TYPES-Thermal>
    <typ><type name="not-a-group"/></typ>
    <typelist><type name="not-a-group-either"/></typelist>
    <type name="F"/>
  </variableTypes>)";
  const xml::Tree tree = load(doc);
  // One entry is present beforehand to check that the reader appends and leaves earlier entries
  // alone.
  std::vector<ast::TypeDef> out(1);
  out[0].name = "existing";
  auto r = collect_types(*tree.root_element(), out);
  ASSERT_TRUE(r.ok()) << to_text(r.error());
  std::vector<std::string> names;
  for (const ast::TypeDef& t : out) names.push_back(t.name);
  // The order is that of the document, with a group's types placed where the group stands: B and C
  // come between A and D.
  EXPECT_EQ(names, (std::vector<std::string>{"existing", "A", "B", "C", "D", "E", "F"}));
  // Index 2 is B, after "existing" and A. Its span must count from the start of the whole
  // document, not of its group. The capital in "<Type" keeps the search from stopping at the
  // lower-case `<type` and `<types>` before it.
  EXPECT_EQ(fmt::format("{}:{}", out[2].span.start, out[2].span.end), at(doc, "<Type"));
}

// Both B and C are bad, and the message must be about B: the walk ends at the first failure, even
// inside a group. What `out` holds afterwards is not checked.
TEST(TypesCollect, StopsAtFirstFailingType) {
  const std::string_view doc = R"(<variableTypes><types>
    <type name="A"/><type name="B"><oops/></type><type name="C"><bad/></type>
  </types></variableTypes>)";
  const xml::Tree tree = load(doc);
  std::vector<ast::TypeDef> out;
  auto r = collect_types(*tree.root_element(), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(to_text(r.error()),
            "<type name=\"B\">: child `<oops`> is not declared (the only declared child of "
            "<type> is <literal name=\"…\"/>)");
}

TEST(TypesCollect, DeepGroupNesting) {
  // Groups may nest to any depth; the walk must not use the call stack per level.
  constexpr int depth = 20000;
  // The text is built from 20000 openings, one type, and as many closings. Loading it passes
  // through the same depth, so the loader has to cope with it as well as the walk.
  std::string doc = "<variableTypes>";
  for (int i = 0; i < depth; ++i) doc += "<types>";
  doc += "<type name=\"deep\"/>";
  for (int i = 0; i < depth; ++i) doc += "</types>";
  // The last type stands outside the groups, so finding it proves that the walk climbs back
  // through all the levels and goes on with the section's remaining children.
  doc += "<type name=\"after\"/></variableTypes>";
  const xml::Tree tree = load(doc);
  std::vector<ast::TypeDef> out;
  ASSERT_TRUE(collect_types(*tree.root_element(), out).ok());
  // ASSERT guards the two indexed reads that follow.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "deep");
  EXPECT_EQ(out[1].name, "after");
}

// Extra names given in canonical spelling; the reader matches them as loosely as its own, so
// port_role, port-role and Carrier are accepted through this list. Static storage keeps the spans
// made from it valid throughout the tests.
constexpr std::string_view kPortExtras[] = {"portRole", "causality", "carrier"};

// Successful declarations. The final role comes from portRole or causality if given, else from
// `role`, else from the caller. Lists differ: `array` drops empty items and trims, so " n, 3,, m"
// gives [n,3,m], while `distribution` keeps an inner gap, so "a,,b" gives [a,,b]. For `redeclare`,
// " Yes " counts as true and "on" as false.
TEST(TypesVarDecl, Records) {
  struct Case {
    std::string_view xml;
    // The role handed in by the caller, not the expected one, which is part of `want`; the two
    // differ wherever the element settles its own.
    ast::Role role;
    bool port;  // whether the port-variable extras are accepted
    std::string_view want;
  };
  using R = ast::Role;
  // The start-value rule follows the final role, not the caller's: a Discrete call with
  // initial="0" also gets default=Num(0), but with role="state" on the element the default stays
  // absent. When both are written, as in initial="1" default="2", neither replaces the other.
  const std::vector<Case> cases = {
      {R"(<parameter name="p" type="Pressure" array=" n, 3,, m" distribution="a,,b" initial="0" default="1.5" lowerBound="0" upper_bound="pmax" description=" the p " values="x,y" redeclare=" Yes "/>)",
       R::Parameter, false,
       "p ty=\"Pressure\" role=Parameter carrier=- dims=[n,3,m] dist=[a,,b] init=Num(0) "
       "default=Num(1.5) lower=0 upper=pmax redeclare=1 desc= the p "},
      {R"(<variable/>)", R::Algebraic, false,
       " ty=- role=Algebraic carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<variable name="x" distribution="" array="" type="" redeclare="on"/>)", R::Algebraic,
       false,
       "x ty=\"\" role=Algebraic carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<variable name="x" distribution=" a " initial=" " default="v"/>)", R::Algebraic, false,
       "x ty=- role=Algebraic carrier=- dims=[] dist=[a] init=- default=Text(v) lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<variable name="x" role="State"/>)", R::Algebraic, false,
       "x ty=- role=State carrier=- dims=[] dist=[] init=- default=- lower=- upper=- redeclare=0 "
       "desc="},
      {R"(<parameter name="x" ROLE="al-ge_braic"/>)", R::Parameter, false,
       "x ty=- role=Algebraic carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      // Discrete declarations start from their one given start value.
      {R"(<variable name="d" initial="0"/>)", R::Discrete, false,
       "d ty=- role=Discrete carrier=- dims=[] dist=[] init=Num(0) default=Num(0) lower=- "
       "upper=- redeclare=0 desc="},
      {R"(<variable name="d" default="true" initial="  "/>)", R::Discrete, false,
       "d ty=- role=Discrete carrier=- dims=[] dist=[] init=Bool(true) default=Bool(true) "
       "lower=- upper=- redeclare=0 desc="},
      {R"(<variable name="d" initial="1" default="2"/>)", R::Discrete, false,
       "d ty=- role=Discrete carrier=- dims=[] dist=[] init=Num(1) default=Num(2) lower=- "
       "upper=- redeclare=0 desc="},
      {R"(<variable name="d" role="state" initial="1"/>)", R::Discrete, false,
       "d ty=- role=State carrier=- dims=[] dist=[] init=Num(1) default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<variable name="x" initial="1"/>)", R::Algebraic, false,
       "x ty=- role=Algebraic carrier=- dims=[] dist=[] init=Num(1) default=- lower=- upper=- "
       "redeclare=0 desc="},
      // A default written blank stays written: the empty text, no constant.
      {R"(<parameter name="k" default=" "/>)", R::Parameter, false,
       "k ty=- role=Parameter carrier=- dims=[] dist=[] init=- default=Text() lower=- upper=- "
       "redeclare=0 desc="},
      // Port variables: the axis attribute settles the role, over `role`.
      {R"(<portVariable name="m" portRole="Flow"/>)", R::Algebraic, true,
       "m ty=- role=Flow carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable name="h" port_role="stream" carrier="m"/>)", R::Algebraic, true,
       "h ty=- role=Stream carrier=\"m\" dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable name="p" portRole="POTENTIAL" role="state"/>)", R::Algebraic, true,
       "p ty=- role=Potential carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable name="y" causality="Out-put" carrier=""/>)", R::Algebraic, true,
       "y ty=- role=Output carrier=\"\" dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable name="u" causality="input" role="state"/>)", R::Algebraic, true,
       "u ty=- role=Input carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable name="s"/>)", R::Algebraic, true,
       "s ty=- role=Algebraic carrier=- dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
      // Of two spellings of one attribute, the first written counts.
      {R"(<variable Initial="1" name="x" initial="2" Name="y" lower_bound="0" lowerBound="9"/>)",
       R::Algebraic, false,
       "x ty=- role=Algebraic carrier=- dims=[] dist=[] init=Num(1) default=- lower=0 upper=- "
       "redeclare=0 desc="},
      {R"(<portVariable port-role="flow" name="q" portRole="stream" Carrier="a" carrier="b"/>)",
       R::Algebraic, true,
       "q ty=- role=Flow carrier=\"a\" dims=[] dist=[] init=- default=- lower=- upper=- "
       "redeclare=0 desc="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const xml::Tree tree = load(c.xml);
    // An empty span means that no extra names are allowed. Both arms are spelled as spans to give
    // the conditional one type.
    const std::span<const std::string_view> extra =
        c.port ? std::span<const std::string_view>(kPortExtras) : std::span<const std::string_view>();
    auto r = parse_vardecl_extra(*tree.root_element(), c.role, extra);
    ASSERT_TRUE(r.ok()) << to_text(r.error());
    EXPECT_EQ(dump(r.value()), c.want);
    EXPECT_EQ(r->span.start, 0u);
    EXPECT_EQ(r->span.end, c.xml.size());
    // The block of rarely set parts is made exactly when one of them is
    // given, so a plain declaration keeps none.
    const ast::VarDecl& d = r.value();
    // Checked in both directions. Type, role, init and redeclare do not count as rare parts, so an
    // Algebraic variable with just initial="1" has no block, while a Discrete one does, through
    // the default it takes over. An empty `array` or `distribution` asks for no block, but
    // carrier="" does, being present though empty.
    EXPECT_EQ(d.has_extras(), d.carrier().has_value() || !d.dims().empty() || !d.dist().empty() ||
                                  d.default_().has_value() || d.lower().has_value() || d.upper().has_value() ||
                                  !d.desc().empty());
  }
}

// The order of checks fixed here is: unknown attributes, role, the portRole value, the causality
// value, both axes together, then the lower and the upper bound. Cases with two mistakes expect
// the earlier one.
TEST(TypesVarDecl, Errors) {
  // Order and spelling are part of the message. The list stays the same for port variables,
  // although they accept more names.
  const std::string canonical =
      "[\"name\", \"type\", \"role\", \"array\", \"distribution\", \"initial\", \"default\", "
      "\"lowerBound\", \"upperBound\", \"description\", \"values\", \"redeclare\"]";
  // Builds a pattern that is formatted twice: the doubled braces come out as {}, which the loop
  // later fills with the span. The inserted texts must therefore hold no braces of their own.
  // `found` appears twice, as the attribute was written in the element.
  auto unknown_attr = [&](std::string_view found, std::string_view el, std::string_view name) {
    return fmt::format(
        "unknown attribute `{}` on <{} '{}'> at {{}} — canonical attributes are {} (canonical "
        "XSD does not accept the legacy spelling `{}`; silently dropping it is silent "
        "degradation, which is forbidden — fix the spelling or remove the attribute)",
        found, el, name, canonical, found);
  };
  // Needs the same second formatting pass. `found` pairs the canonical attribute name with the
  // value exactly as written, so port-role="flow " is reported as portRole="flow ", blank
  // included; these values are matched without trimming.
  auto unknown_value = [](std::string_view found, std::string_view el, std::string_view name,
                          std::string_view allowed) {
    return fmt::format(
        "unknown value `{}` on <{} '{}'> at {{}} — the accepted values are {} (an unrecognised "
        "value is never mapped to a default: it would silently change what this declaration "
        "means, which is silent degradation, which is forbidden — fix the spelling or drop the "
        "attribute)",
        found, el, name, allowed);
  };
  // Roles accepted from the attribute are fewer than those a caller can pass: "parameter" and
  // "flow" are refused when written in the element, and "discrete" gets a message of its own.
  const std::string roles = "[\"state\", \"algebraic\"]";
  const std::string port_roles = "[\"flow\", \"potential\", \"stream\"]";
  const std::string causalities = "[\"input\", \"output\"]";
  // Quotes both values as written, hence "Flow" with its capital, although matching ignores case.
  const std::string both =
      "invalid <portVariable 'v'> at {} — variable `v` sets both portRole=\"Flow\" and "
      "causality=\"input\"; the exclusion is **per variable**, not per port: keep `portRole=` "
      "for physical semantics (potential/flow/stream) or `causality=` for signal causality "
      "(input/output), not both on one variable. A <portType> may carry both kinds, as long as "
      "each variable picks exactly one";
  // Expected for "Dis_Crete" as well: the value is recognised regardless of case and `_`, and the
  // message shows the fixed spelling.
  const std::string legacy_discrete =
      "legacy spelling `<role=\"discrete\">` at {} — use `<<discrete> 容器（discrete "
      "声明单轨；state / algebraic 仍是合法声明角色）>` (compatibility expressions are no longer "
      "accepted)";

  struct Case {
    std::string_view xml;
    bool port;
    // Unlike the type errors, all of these messages carry a position, so no field is needed to
    // name the element.
    std::string want;  // {} stands for the element's span
  };
  const std::vector<Case> cases = {
      // Extras are accepted only where the caller passes them, and never listed.
      {R"(<variable name="u" causality="input"/>)", false,
       unknown_attr("causality", "variable", "u")},
      {R"(<variable name="h" carrier="m"/>)", false, unknown_attr("carrier", "variable", "h")},
      {R"(<portVariable name="v" role_x="1"/>)", true,
       unknown_attr("role_x", "portVariable", "v")},
      {R"(<variable name="t" unit="K"/>)", false, unknown_attr("unit", "variable", "t")},
      {R"(<field foo="1" bar="2"/>)", false, unknown_attr("foo", "field", "")},
      // The first unknown attribute is named, with a name written after it.
      {R"(<variable bad="1" name="x" worse="2"/>)", false, unknown_attr("bad", "variable", "x")},
      // The attribute check comes before the role.
      {R"(<variable name="x" role="bogus" z-z="1"/>)", false,
       unknown_attr("z-z", "variable", "x")},
      {R"(<variable name="x" role="discrete"/>)", false, legacy_discrete},
      {R"(<variable name="x" role="Dis_Crete"/>)", false, legacy_discrete},
      {R"(<variable name="x" role="parameter"/>)", false,
       unknown_value("role=\"parameter\"", "variable", "x", roles)},
      {R"(<variable role=" state"/>)", false,
       unknown_value("role=\" state\"", "variable", "", roles)},
      // A bad role comes before a bad portRole.
      {R"(<portVariable name="v" role="flow" portRole="bad"/>)", true,
       unknown_value("role=\"flow\"", "portVariable", "v", roles)},
      {R"(<portVariable name="v" portRole="input"/>)", true,
       unknown_value("portRole=\"input\"", "portVariable", "v", port_roles)},
      {R"(<portVariable name="v" port-role="flow "/>)", true,
       unknown_value("portRole=\"flow \"", "portVariable", "v", port_roles)},
      {R"(<portVariable name="v" causality="flow"/>)", true,
       unknown_value("causality=\"flow\"", "portVariable", "v", causalities)},
      {R"(<portVariable name="v" causality="bad" portRole="bad"/>)", true,
       unknown_value("portRole=\"bad\"", "portVariable", "v", port_roles)},
      // Both axes are refused even when both values are valid, before bounds.
      {R"(<portVariable name="v" portRole="Flow" causality="input" lowerBound="a+"/>)", true,
       both},
      {R"(<variable name="x" lowerBound="a+" upperBound="x = y"/>)", false,
       "invalid <variable 'x'> at {} — lowerBound=\"a+\" must be an expression: empty "
       "expression"},
      {R"(<parameter name="x" upper_bound="x = y"/>)", false,
       "invalid <parameter 'x'> at {} — upperBound=\"x = y\" must be an expression: unexpected "
       "character '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    const xml::Tree tree = load(c.xml);
    const std::span<const std::string_view> extra =
        c.port ? std::span<const std::string_view>(kPortExtras) : std::span<const std::string_view>();
    auto r = parse_vardecl_extra(*tree.root_element(), ast::Role::Algebraic, extra);
    ASSERT_FALSE(r.ok()) << dump(r.value());
    // The elements here have no children and start the text, so "<" is found at 0 and the span is
    // the whole input.
    EXPECT_EQ(to_text(r.error()), fmt::format(fmt::runtime(c.want), at(c.xml, "<")));
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::types
