// Tests of the `equations` section reader: output order of the four walks,
// clause texts (raw, element text, MathML), continuation, guards, `;` splits,
// dropped inequalities, and the exact refusals with their byte offsets.
#include "kivo_syntax/parser/model_equations.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::model {
namespace {

using test_support::load;
using test_support::root;

using kivo_core::Span;
using kivo_core::surface_expr::to_text;

// An element located in a test document: the first occurrence of `begin`
// (after `skip` earlier ones) up to the first `end` after it.
struct Mark {
  std::string_view begin;
  std::string_view end = "/>";
  int skip = 0;
};

Span span_at(std::string_view doc, const Mark& m) {
  size_t s = doc.find(m.begin);
  for (int i = 0; i < m.skip && s != std::string_view::npos; ++i) s = doc.find(m.begin, s + 1);
  if (s == std::string_view::npos) throw std::logic_error("mark not in test document");
  const size_t e = doc.find(m.end, s);
  if (e == std::string_view::npos) throw std::logic_error("mark end not in test document");
  return Span::from_offsets(s, e + m.end.size());
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// `$i` stands for "S:E" and `#i` for the debug form of the span of marks[i].
std::string expand(std::string_view doc, std::string_view want, const std::vector<Mark>& marks) {
  std::string out(want);
  // Highest index first, so that `$1` never eats the start of `$10`.
  for (size_t i = marks.size(); i-- > 0;) {
    const Span s = span_at(doc, marks[i]);
    replace_all(out, fmt::format("${}", i), kivo_core::span::text(s));
    replace_all(out, fmt::format("#{}", i), kivo_core::span::debug_text(s));
  }
  return out;
}

std::string equation_text(const ast::Equation& e) {
  std::string out = to_text(e.lhs) + " = " + to_text(e.rhs);
  if (!e.desc.empty()) out += fmt::format(" '{}'", e.desc);
  if (e.domain) out += fmt::format(" {{{}}}", *e.domain);
  if (e.scope) out += fmt::format(" <{}>", *e.scope);
  return out + " @" + kivo_core::span::text(e.span);
}

std::string equations_text(const std::vector<ast::Equation>& eqs) {
  std::string out;
  for (const ast::Equation& e : eqs) {
    if (!out.empty()) out += " | ";
    out += equation_text(e);
  }
  return out;
}

// Everything the reader writes, on one line.
std::string dump(const ast::Model& m) {
  std::string out = "eqs[" + equations_text(m.equations) + "]";
  for (const ast::EqFor& f : m.eq_loops) {
    out += fmt::format(" for({},{})@{}[{}]", f.var, f.range, kivo_core::span::text(f.span),
                       equations_text(f.body));
  }
  for (const ast::Case& c : m.cases) {
    out += fmt::format(" case({})@{}", c.on, kivo_core::span::text(c.span));
    for (const ast::CaseBranch& b : c.branches) {
      out += fmt::format(" branch({})@{}[{}]", b.value, kivo_core::span::text(b.span),
                         equations_text(b.equations));
    }
  }
  for (const std::string& note : m.skipped_clauses) out += " skipped[" + note + "]";
  if (!m.if_blocks.empty()) out += " IF_BLOCKS_WRITTEN";
  return out;
}

// Reads the root element of `doc` as an `equations` section of a model named
// "M"; gives the dump, or "error: " and the error's display text, and the
// warning lines written.
struct Outcome {
  std::string result;
  std::string warnings;
};

Outcome run(std::string_view doc) {
  const xml::Tree tree = load(doc);
  ast::Model model;
  model.name = "M";
  kivo_core::sink::Capture cap;
  const auto r = read_equations(root(tree), model);
  const std::string warnings = cap.text();
  if (!r.ok()) return {"error: " + errors::to_text(r.error()), warnings};
  return {dump(model), warnings};
}

struct Case {
  std::string_view doc;
  std::string_view want;  // dump or "error: …", with $i / #i span placeholders
  std::vector<Mark> marks = {};
  std::string_view warnings = "";
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const Outcome got = run(c.doc);
    EXPECT_EQ(got.result, expand(c.doc, c.want, c.marks));
    EXPECT_EQ(got.warnings, c.warnings);
  }
}

TEST(ModelEqWalks, OutputOrderFollowsTheFourWalks) {
  check({
      // if blocks first, then within blocks in document order, then plain
      // equations; loops and case blocks keep document order in their lists.
      {R"(<equations>
<equation>p = 1</equation>
<for var="i" in="1..2"><equation>a[i] = i</equation></for>
<within scope="s1"><equation>u = 1</equation></within>
<case on="mode"><branch value="on"><equation>c = 1</equation></branch></case>
<equation>q = 2</equation>
<if><condition>t &gt; 0</condition><then><equation>x = 1</equation></then><else><equation>x = 2</equation></else></if>
<within scope="s2"><equation>w = 2</equation></within>
<for var="j" in="Set"><equation>b[j] = j</equation></for>
<case on="other"/>
</equations>)",
       "eqs[x = ifelse(>(t, 0), 1, 2) @$0 | u = 1 <s1> @$1 | w = 2 <s2> @$2 | p = 1 @$3 | "
       "q = 2 @$4] for(i,1..2)@$5[a[i] = i @$6] for(j,Set)@$7[b[j] = j @$8] "
       "case(mode)@$9 branch(on)@$10[c = 1 @$11] case(other)@$12",
       {{"<if>", "</if>"},
        {"<equation>u", "</equation>"},
        {"<equation>w", "</equation>"},
        {"<equation>p", "</equation>"},
        {"<equation>q", "</equation>"},
        {"<for var=\"i\"", "</for>"},
        {"<equation>a[i]", "</equation>"},
        {"<for var=\"j\"", "</for>"},
        {"<equation>b[j]", "</equation>"},
        {"<case on=\"mode\"", "</case>"},
        {"<branch", "</branch>"},
        {"<equation>c", "</equation>"},
        {"<case on=\"other\""}}},
      // Section children are matched by normalised name; unknown ones are
      // ignored by every walk.
      {R"(<equations><EQUATION>x = 1</EQUATION><Fo-r var="i" in="1..3"/><note>y = 2</note><I_F><condition>c</condition><then><equation>z = 1</equation></then><else><equation>z = 0</equation></else></I_F></equations>)",
       "eqs[z = ifelse(c, 1, 0) @$0 | x = 1 @$1] for(i,1..3)@$2[]",
       {{"<I_F>", "</I_F>"}, {"<EQUATION>", "</EQUATION>"}, {"<Fo-r"}}},
  });
}

TEST(ModelEqWalks, TwoSectionsAppendToTheSameModel) {
  const std::string_view doc =
      R"(<m><equations><equation>a = 1</equation></equations><equations><if><condition>c</condition><then><equation>b = 1</equation></then><else><equation>b = 2</equation></else></if><equation>d = 1</equation></equations></m>)";
  const xml::Tree tree = load(doc);
  const std::vector<Node> sections = root(tree).element_children();
  ast::Model model;
  for (const Node s : sections) ASSERT_TRUE(read_equations(s, model).ok());
  EXPECT_EQ(equations_text(model.equations),
            expand(doc, "a = 1 @$0 | b = ifelse(c, 1, 2) @$1 | d = 1 @$2",
                   {{"<equation>a", "</equation>"}, {"<if>", "</if>"},
                    {"<equation>d", "</equation>"}}));
}

TEST(ModelEqClauses, TextSourcesGuardsSplitsAndContinuations) {
  check({
      // The raw attribute wins over the element text; a blank one does not.
      {R"(<equations><equation>x = y + 1</equation><equation raw=" z = 3 ">x = 9</equation><equation raw="  ">w = 4</equation></equations>)",
       "eqs[x = (y + 1) @$0 | z = 3 @$1 | w = 4 @$2]",
       {{"<equation>x", "</equation>"}, {"<equation raw=\" z", "</equation>"},
        {"<equation raw=\"  \"", "</equation>"}}},
      // MathML markup under a blank raw attribute.
      {R"(<equations><equation raw=" "><math><mi>x</mi><mo>=</mo><mn>2</mn></math></equation></equations>)",
       "eqs[x = 2 @$0]", {{"<equation ", "</equation>"}}},
      // Description (description before desc), domain trimmed, blank domain absent.
      {R"(<equations><equation description="d1" desc="ignored" domain=" gas ">a = 1</equation><equation desc="d2" domain="  ">b = 2</equation><equation>c = 3</equation></equations>)",
       "eqs[a = 1 'd1' {gas} @$0 | b = 2 'd2' @$1 | c = 3 @$2]",
       {{"<equation desc", "</equation>"}, {"<equation desc=\"d2", "</equation>"},
        {"<equation>c", "</equation>"}}},
      // Continuation: the opening clause gives span, description and domain.
      {R"(<equations><equation desc="first" domain="d">a = b +</equation><equation desc="second" domain="e">c</equation><equation>g = 1</equation></equations>)",
       "eqs[a = (b + c) 'first' {d} @$0 | g = 1 @$1]",
       {{"<equation desc=\"first\"", "</equation>"}, {"<equation>g", "</equation>"}}},
      // Every continuation character; an empty clause inside an open one only
      // adds a blank; an empty clause on its own is 0 = 0 and opens nothing.
      {R"(<equations><equation>a = b *</equation><equation/><equation>c /</equation><equation>d -</equation><equation>h</equation><equation/><equation>f = 1</equation></equations>)",
       "eqs[a = (((b * c) / d) - h) @$0 | 0 = 0 @$1 | f = 1 @$2]",
       {{"<equation>a", "</equation>"}, {"<equation/>", "/>", 1}, {"<equation>f", "</equation>"}}},
      // Guard before the colon: every segment gets it; the element's span.
      {R"(<equations><equation>p &gt; 0: x = 1; y = 2</equation></equations>)",
       "eqs[x = ifelse(>(p, 0), 1, x) @$0 | y = ifelse(>(p, 0), 2, y) @$0]",
       {{"<equation>", "</equation>"}}},
      // A colon after the `=` (a ternary) is no guard.
      {R"(<equations><equation>x = c ? 1 : 2</equation></equations>)",
       "eqs[x = ifelse(c, 1, 2) @$0]", {{"<equation>", "</equation>"}}},
      // No cut inside brackets; empty segments dropped.
      {R"(<equations><equation>x = 1; ; y = 2;</equation><equation>m = [1, 2; 3, 4]; n = g([1; 2])</equation></equations>)",
       "eqs[x = 1 @$0 | y = 2 @$0 | m = {1,2;3,4} @$1 | n = g({1;2}) @$1]",
       {{"<equation>x = 1", "</equation>"}, {"<equation>m", "</equation>"}}},
      // An element with no text at all.
      {R"(<equations><equation desc="blank" domain="d"></equation></equations>)",
       "eqs[0 = 0 'blank' {d} @$0]", {{"<equation ", "</equation>"}}},
  });
}

// Clause texts built from MathML join with texts viewed in the tree, in
// either order, and keep the opening clause's description.
TEST(ModelEqClauses, BuiltAndViewedTextsJoinByContinuation) {
  check({
      {R"(<equations><equation desc="m"><math><mi>a</mi><mo>=</mo><mi>b</mi><mo>+</mo></math></equation><equation raw="c"/><equation>h = f *</equation><equation><math><mi>g</mi></math></equation></equations>)",
       "eqs[a = (b + c) 'm' @$0 | h = (f * g) @$1]",
       {{"<equation desc", "</equation>"}, {"<equation>h", "</equation>"}}},
  });
}

TEST(ModelEqClauses, InequalitiesAreDroppedWithAWarningAndANote) {
  check({
      {R"(<equations><equation>x &lt;= 10</equation><equation>y = 1</equation></equations>)",
       "eqs[y = 1 @$1] skipped[model `M`: <equations> conditional clause `x <= 10` skipped: "
       "empty expression (span #0)]",
       {{"<equation>x", "</equation>"}, {"<equation>y", "</equation>"}},
       "kivo: equation `x <= 10` skipped: empty expression\n"},
      // Only the failing segment of a guarded clause is dropped.
      {R"(<equations><equation>p &gt; 0: x = 1; y &gt;= 2</equation></equations>)",
       "eqs[x = ifelse(>(p, 0), 1, x) @$0] skipped[model `M`: <equations> conditional clause "
       "`y >= 2` skipped: empty expression (span #0)]",
       {{"<equation>", "</equation>"}},
       "kivo: equation `y >= 2` skipped: empty expression\n"},
  });
}

TEST(ModelEqClauses, DefaultOverloadWritesTheWarningToStandardError) {
  const xml::Tree tree = load("<equations><equation>a &gt; b</equation></equations>");
  ast::Model model;
  model.name = "N";
  testing::internal::CaptureStderr();
  const auto r = read_equations(root(tree), model);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err, "kivo: equation `a > b` skipped: empty expression\n");
  ASSERT_EQ(model.skipped_clauses.size(), 1u);
}

TEST(ModelEqBlocks, LoopsAndCaseBlocks) {
  check({
      // With a body child, equations directly under `for` are ignored;
      // empty `var` is accepted and both attributes stay raw.
      {R"(<equations><for var="" in=" 1..3 "><equation>skip = 1</equation><Body><equation>a[i] = 1</equation><note>b = 1</note><equation/></Body><body><equation>c = 1</equation></body></for></equations>)",
       "eqs[] for(, 1..3 )@$0[a[i] = 1 @$1]", {{"<for", "</for>"}, {"<equation>a", "</equation>"}}},
      // Without a body the `for` element itself holds the equations.
      {R"(<equations><for var="k" in="S"><equation domain=" d ">x[k] = 0</equation></for></equations>)",
       "eqs[] for(k,S)@$0[x[k] = 0 {d} @$1]", {{"<for", "</for>"}, {"<equation ", "</equation>"}}},
      // Branch value defaults to "0", `on` to empty; non-branch children and
      // branchless blocks are kept as they are.
      {R"(<equations><case><branch><equation>y = 1</equation></branch><equation>z = 1</equation><branch value="2"/></case><case on="m"/></equations>)",
       "eqs[] case()@$0 branch(0)@$1[y = 1 @$2] branch(2)@$3[] case(m)@$4",
       {{"<case>", "</case>"}, {"<branch>", "</branch>"}, {"<equation>y", "</equation>"},
        {"<branch value"}, {"<case on"}}},
  });
}

TEST(ModelEqErrors, ExactRefusals) {
  check({
      {R"(<equations><for in="1..3"/></equations>)",
       "error: missing required attribute `var` on <equations> <for> at $0 — equation loops must "
       "name the iteration variable (`var=\"i\" in=\"1..3\"`)",
       {{"<for"}}},
      {R"(<equations><for var="i"><equation>x = 1</equation></for></equations>)",
       "error: missing required attribute `in` on <equations> <for> at $0 — equation loops must "
       "declare their range (`var=\"i\" in=\"1..3\"` or an ordered-set name)",
       {{"<for", "</for>"}}},
      // Walk 1 runs over the whole section first.
      {R"(<equations><if/><for var="i"/></equations>)",
       "error: missing required attribute `in` on <equations> <for> at $0 — equation loops must "
       "declare their range (`var=\"i\" in=\"1..3\"` or an ordered-set name)",
       {{"<for"}}},
      // Empty condition is reported before a missing branch.
      {R"(<equations><if><condition>  </condition></if></equations>)",
       "error: expression: <if> (span #0) has an empty <condition>", {{"<if>", "</if>"}}},
      {R"(<equations><if><then><equation>x = 1</equation></then></if></equations>)",
       "error: expression: <if> (span #0) has an empty <condition>", {{"<if>", "</if>"}}},
      {R"(<equations><if><condition>c</condition><else><equation>x = 1</equation></else></if></equations>)",
       "error: expression: <if> (span #0) is missing <then>", {{"<if>", "</if>"}}},
      {R"(<equations><if><condition>c</condition><then><equation>x = 1</equation></then></if></equations>)",
       "error: expression: <if> (span #0) is missing <else>", {{"<if>", "</if>"}}},
      {R"(<equations><if><condition>c</condition><then><eq>x = 1</eq></then><else/></if></equations>)",
       "error: expression: <if> <then> (span #0) has no <equation>", {{"<then>", "</then>"}}},
      {R"(<equations><if><condition>c</condition><then><equation>x = 1</equation></then><else><equation> </equation></else></if></equations>)",
       "error: expression: <if> <else> (span #0) equation is empty", {{"<else>", "</else>"}}},
      {R"(<equations><if><condition>c</condition><then><equation>x = 1</equation></then><else><equation>y = 2</equation></else></if></equations>)",
       "error: expression: <if> (span #0): branch lhs mismatch — then=`x`, else=`y`; both "
       "branches must assign the same lhs",
       {{"<if>", "</if>"}}},
      // The condition's syntax is checked only after both branches.
      {R"(<equations><if><condition>a &gt;</condition><then><equation>x = 1</equation></then><else><equation>x = 2</equation></else></if></equations>)",
       "error: expression: invalid <if> condition: empty expression"},
      {R"(<equations><equation>x + = 1</equation></equations>)",
       "error: expression: model `M`: <equation> clause `x + = 1` failed to parse: empty "
       "expression (span #0) — a non-empty equation that is not an inequality constraint must "
       "not be silently skipped (a skipped clause drops a residual)",
       {{"<equation>", "</equation>"}}},
      // A last clause still open for continuation is emitted and fails.
      {R"(<equations><equation>a = 1</equation><equation>b = c -</equation></equations>)",
       "error: expression: model `M`: <equation> clause `b = c -` failed to parse: empty "
       "expression (span #0) — a non-empty equation that is not an inequality constraint must "
       "not be silently skipped (a skipped clause drops a residual)",
       {{"<equation>b", "</equation>"}}},
      // The `;` inside the call is not a cut: the segment is the whole text.
      {R"(<equations><equation>x = f(a; b)</equation></equations>)",
       "error: expression: model `M`: <equation> clause `x = f(a; b)` failed to parse: "
       "unbalanced parentheses (span #0) — a non-empty equation that is not an inequality "
       "constraint must not be silently skipped (a skipped clause drops a residual)",
       {{"<equation>", "</equation>"}}},
      // A trailing `.` continues too.
      {R"(<equations><equation>a = b.</equation><equation>c</equation></equations>)",
       "error: expression: model `M`: <equation> clause `a = b. c` failed to parse: unexpected character '.' (span #0) "
       "— a non-empty equation that is not an inequality constraint must not be silently "
       "skipped (a skipped clause drops a residual)",
       {{"<equation>a", "</equation>"}}},
      // A guard with nothing after it leaves one empty segment.
      {R"(<equations><equation>on: </equation></equations>)",
       "error: expression: model `M`: <equation> clause `` failed to parse: empty expression "
       "(span #0) — a non-empty equation that is not an inequality constraint must not be "
       "silently skipped (a skipped clause drops a residual)",
       {{"<equation>", "</equation>"}}},
      {R"(<equations><equation>p &gt; 0: der(x) = 1</equation></equations>)",
       "error: expression: model `M`: <equations> conditional clause `der(x) = 1` failed: "
       "`der(…)` is not accepted — KIVO writes the time derivative as `Der(x)` (span #0)",
       {{"<equation>", "</equation>"}}},
  });
}

TEST(ModelEqErrors, BlockEquationFailuresEndTheRead) {
  // Each block kind hands an unreadable equation to the shared equation
  // reader, whose error passes through unchanged.
  const std::vector<std::string_view> docs = {
      R"(<equations><for var="i" in="1..2"><equation>x + = 1</equation></for></equations>)",
      R"(<equations><case><branch><equation>x + = 1</equation></branch></case></equations>)",
      R"(<equations><if><condition>c</condition><then><equation>x + = 1</equation></then><else/></if></equations>)",
      R"(<equations><within scope="s"><equation>x + = 1</equation></within></equations>)",
  };
  for (const std::string_view doc : docs) {
    SCOPED_TRACE(doc);
    const Outcome got = run(doc);
    EXPECT_EQ(got.result, "error: expression: empty expression (text=\"x + = 1\")");
  }
}

TEST(ModelEqMathml, VisibleTextOfTheMarkup) {
  struct MathCase {
    std::string_view doc;
    std::string_view buffer;
  };
  const std::vector<MathCase> cases = {
      {"<math><mi>x</mi><mo>=</mo><mn>1</mn></math>", "x = 1 "},
      // The node's own first text, nested elements in document order; text
      // after a child element is not collected, nor a text behind a comment.
      {"<math>lead <mrow><mi>a</mi>tail<mo>+</mo></mrow><mi><!--c-->b</mi><mn>2</mn>end</math>",
       "lead  a + 2 "},
      {"<m:math xmlns:m='urn:x'><m:mi>y</m:mi></m:math>", "y "},
  };
  for (const MathCase& c : cases) {
    SCOPED_TRACE(c.doc);
    const xml::Tree tree = load(c.doc);
    std::string buffer = "pre:";
    collect_mathml_text(root(tree), buffer);
    EXPECT_EQ(buffer, std::string("pre:") + std::string(c.buffer));
  }
  // The words are joined with single blanks into the clause text.
  check({{"<equations><equation>\n  <math>\n<mi>\tx\n</mi><mo>=</mo><mrow><mn>2</mn>"
          "<mo>*</mo><mi>y</mi></mrow></math>\n</equation></equations>",
          "eqs[x = (2 * y) @$0]", {{"<equation>", "</equation>"}}}});
}

TEST(ModelEqMathml, DeepNestingNeedsNoRecursion) {
  constexpr int depth = 100000;
  std::string doc = "<equations><equation><math><mi>x</mi><mo>=</mo>";
  for (int i = 0; i < depth; ++i) doc += "<mrow>";
  doc += "<mn>3</mn>";
  for (int i = 0; i < depth; ++i) doc += "</mrow>";
  doc += "</math></equation></equations>";
  const Outcome got = run(doc);
  EXPECT_EQ(got.result, expand(doc, "eqs[x = 3 @$0]", {{"<equation>", "</equation>"}}));
}

// A section of `n` plain equations `x<i> = <i>` (counted from 0), with the
// elements at the given positions replaced by the given ones.
std::string large_section(size_t n, const std::vector<std::pair<size_t, std::string>>& special) {
  return "<equations>" +
         test_support::many_children(n, special,
                                     [](size_t i) { return fmt::format("<equation>x{} = {}</equation>\n", i, i); }) +
         "</equations>";
}

// What one read gives: the text of each equation, the notes, the warning
// lines and the error, if any.
struct LargeOutcome {
  std::vector<std::string> equations;
  std::vector<std::string> notes;
  std::string warnings;
  std::string error;
};

LargeOutcome read_large(const xml::Tree& tree, unsigned threads) {
  ast::Model model;
  model.name = "M";
  kivo_core::sink::Capture cap;
  const auto r = read_equations(root(tree), model, threads);
  LargeOutcome out;
  for (const ast::Equation& e : model.equations) out.equations.push_back(equation_text(e));
  out.notes = model.skipped_clauses;
  out.warnings = cap.text();
  if (!r.ok()) out.error = errors::to_text(r.error());
  return out;
}

// A large section is parsed on several threads; the model, the notes, the
// warning lines and the first error must be those of the read on one
// thread, whatever the number of threads (and so wherever the chunks are
// cut). Every case also pins what the one-thread read gives.
TEST(ModelEqLargeSections, ThreadedReadGivesWhatOneThreadGives) {
  constexpr size_t small = 3 * parallel_equations_min;
  constexpr size_t several_windows = 2 * parallel_equations_window + parallel_equations_min;
  const std::string deep = std::string(900, '(') + "1" + std::string(900, ')');
  struct LargeCase {
    std::string_view name;
    size_t n;
    std::vector<std::pair<size_t, std::string>> special;
    size_t equations;         // equations of the one-thread read
    std::string_view warnings;
    std::string_view error;   // a part of the error text; empty: no error
  };
  const std::vector<LargeCase> cases = {
      {"inequality in a middle chunk, clause forms on either side of chunk cuts",
       small,
       {{1, R"(<equation desc="d" domain=" gas ">p &gt; 0: a = 1; b = 2</equation>)"},
        {1535, "<equation>c = d +</equation>"},
        {1536, "<equation/>"},
        {1537, "<equation>e</equation>"},
        {4095, "<equation/>"},
        {6000, "<equation>x6000 &lt;= 3</equation>"},
        {6001, R"(<equation raw="r = 2"><math><mi>ignored</mi></math></equation>)"},
        {6002, R"(<equation><math><mi>m</mi><mo>=</mo><mn>3</mn></math></equation>)"},
        {9000, "<equation>x = " + deep + "</equation>"},
        {small - 1, "<equation>f = g *</equation>"}},
       // The guarded clause gives two equations, the three joined clauses
       // one, the inequality none, and the last clause stays open and
       // joins nothing.
       small - 2 - 1,
       "kivo: equation `x6000 <= 3` skipped: empty expression\n",
       "`f = g *` failed to parse"},
      {"error in a late chunk; the skip after it is never reported",
       small,
       {{3000, "<equation>y &gt;= 1</equation>"},
        {11000, "<equation>x + = 1</equation>"},
        {11500, "<equation>z &lt; 2</equation>"}},
       11000 - 1,
       "kivo: equation `y >= 1` skipped: empty expression\n",
       "clause `x + = 1` failed to parse: empty expression"},
      {"an error in the first window; a skip in the window gathered meanwhile is never reported",
       several_windows,
       {{5000, "<equation>r + = 1</equation>"},
        {parallel_equations_window + 10, "<equation>t &lt; 1</equation>"}},
       5000,
       "",
       "clause `r + = 1` failed to parse"},
      {"the first of two failures in document order wins",
       small,
       {{4000, "<equation>p &gt; 0: der(x) = 1</equation>"},
        {9000, "<equation>w + = 1</equation>"}},
       4000,
       "",
       "conditional clause `der(x) = 1` failed"},
      {"several windows: skips in earlier ones, an error in the last",
       several_windows,
       {{parallel_equations_window / 2, "<equation>a &lt; 1</equation>"},
        {parallel_equations_window, "<equation>b &gt; 2</equation>"},
        {several_windows - 100, "<equation>q = )</equation>"},
        {several_windows - 1, "<equation>c &lt; 3</equation>"}},
       several_windows - 100 - 2,
       "kivo: equation `a < 1` skipped: empty expression\n"
       "kivo: equation `b > 2` skipped: empty expression\n",
       "clause `q = )` failed to parse"},
      {"the first windows are smaller: clauses joined across their cuts, a skip in one, an error in a later one",
       small,
       {{1023, "<equation>s = t -</equation>"},
        {1024, "<equation>u</equation>"},
        {3070, "<equation>h = k *</equation>"},
        {3071, "<equation>l</equation>"},
        {3072, "<equation>v &lt; 1</equation>"},
        {7166, "<equation>x + = 1</equation>"},
        {7300, "<equation>w &lt; 1</equation>"}},
       7166 - 2 - 1,
       "kivo: equation `v < 1` skipped: empty expression\n",
       "clause `x + = 1` failed to parse"},
      {"several windows without a failure",
       several_windows,
       {{parallel_equations_window - 1, "<equation>s = t -</equation>"},
        {parallel_equations_window, "<equation>u</equation>"},
        {parallel_equations_window + 1, "<equation>v &lt; 1</equation>"}},
       several_windows - 2,
       "kivo: equation `v < 1` skipped: empty expression\n",
       ""},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const xml::Tree tree = load(large_section(c.n, c.special));
    const LargeOutcome one = read_large(tree, 1);
    EXPECT_EQ(one.equations.size(), c.equations);
    EXPECT_EQ(one.warnings, c.warnings);
    test_support::expect_error_holds(one.error, c.error);
    for (const unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      const LargeOutcome many = read_large(tree, threads);
      test_support::expect_same_items(one.equations, many.equations);
      EXPECT_EQ(many.notes, one.notes);
      EXPECT_EQ(many.warnings, one.warnings);
      EXPECT_EQ(many.error, one.error);
    }
  }
}

}  // namespace
}  // namespace kivo_syntax::parser::model
