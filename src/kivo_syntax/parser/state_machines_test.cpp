// Tests of the `stateMachine` reader: transition flags, priorities and
// guards, state attributes and equations, nested machines, the exact
// refusals with their byte offsets, and nesting far deeper than a stack.
#include "kivo_syntax/parser/state_machines.hpp"
#include "kivo_syntax/parser/test_support.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::parser::model {
namespace {

using kivo_core::Span;
using kivo_core::surface_expr::to_text;
using test_support::load;
using test_support::root;

// The span of the first element of `doc` that starts with `begin` (after
// `skip` earlier ones) and ends at the first `end` after it.
struct Mark {
  // The default `end` suits self-closing elements. For an element with content give its closing
  // tag; the first one after `begin` is taken, so no element of the same kind inside may have a
  // closing tag of its own.
  std::string_view begin;
  std::string_view end = "/>";
  int skip = 0;
};

// Finds expected spans by text, so that a case need not hard-code offsets. In
// `<stateMachine><transition from='A' immediate='maybe'/></stateMachine>` the mark `<transition`
// gives 14:54: 14 bytes come before the element and it is 40 bytes long.
Span span_at(std::string_view doc, const Mark& m) {
  size_t s = doc.find(m.begin);
  // Each repeat starts one byte after the last hit. The npos test in the loop condition is needed:
  // `npos + 1` wraps to 0, and the search would start again at the beginning of the document and
  // find a wrong element.
  for (int i = 0; i < m.skip && s != std::string_view::npos; ++i) s = doc.find(m.begin, s + 1);
  if (s == std::string_view::npos) throw std::logic_error("mark not in test document");
  const size_t e = doc.find(m.end, s);
  // Without this check a missing end would be added to as npos and wrap round to a small, wrong
  // offset.
  if (e == std::string_view::npos) throw std::logic_error("mark end not in test document");
  return Span::from_offsets(s, e + m.end.size());
}

// `$i` in `want` stands for "S:E" of marks[i]; `$$` for the whole document.
std::string expand(std::string_view doc, std::string_view want, const std::vector<Mark>& marks) {
  std::string out(want);
  const auto replace_all = [&](std::string_view from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement is not scanned for further
    // placeholders.
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  };
  // Stands for the root's span, which holds as long as a document starts and ends with its root
  // element. For `<stateMachine/>` it gives 0:15.
  replace_all("$$", fmt::format("0:{}", doc.size()));
  // Goes from the highest index down, so that `$1` cannot replace the front of `$10`.
  for (size_t i = marks.size(); i-- > 0;)
    replace_all(fmt::format("${}", i), kivo_core::span::text(span_at(doc, marks[i])));
  return out;
}

// An unset target prints as `<unset>` and an empty one as nothing. The expected `sync(A->)`
// therefore states that the reader stores an empty text for a missing `to`.
std::string pairs_text(std::string_view label,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& ps) {
  std::string out;
  for (const auto& [from, to] : ps)
    out += fmt::format(" {}({}->{})", label, from, to ? *to : std::string("<unset>"));
  return out;
}

// Everything the reader writes, on one line.
std::string dump(const ast::StateMachine& sm) {
  // The sections have a fixed order: states, transitions, synchronized pairs, reset pairs, nested
  // machines. A transition that follows a nested machine in the document is thus printed before
  // it; document order shows only within a section. Nested machines are dumped by recursion, so
  // this serves shallow records, and the deep tests walk the record with a loop.
  std::string out = fmt::format("sm({})@{}", sm.name, kivo_core::span::text(sm.span));
  for (const ast::StateDecl& st : sm.states) {
    // An empty name is printed as nothing, so `state()[]` is an unnamed state without equations.
    out += fmt::format(" state({}{})[", st.name, st.initial ? ",initial" : "");
    for (size_t i = 0; i < st.equations.size(); ++i) {
      if (i > 0) out += "; ";
      out += to_text(st.equations[i].lhs) + " = " + to_text(st.equations[i].rhs);
    }
    out += "]";
  }
  for (const ast::TransitionDecl& t : sm.transitions) {
    // An absent guard appears as `if false`, since the reader stores the constant false for it.
    out += fmt::format(" tr({}->{} if {} p={}{})", t.from, t.to, to_text(t.condition), t.priority,
                       t.immediate ? " immediate" : "");
  }
  out += pairs_text("sync", sm.synchronized);
  out += pairs_text("reset", sm.resets);
  for (const auto& [host, sub] : sm.sub_machines)
    out += fmt::format(" sub({}: {})", host, dump(sub));
  return out;
}

// Failures get the prefix `error: `, so a refusal cannot pass for a dumped record, which starts
// with `sm(`. The tree stays in a local while its nodes are read.
std::string run(std::string_view doc) {
  const xml::Tree tree = load(doc);
  const auto r = parse_state_machine(root(tree));
  if (!r.ok()) return "error: " + errors::to_text(r.error());
  return dump(*r);
}

struct Case {
  const char* name;
  std::string_view doc;
  std::string_view want;  // `$$`, `$i`: spans, see expand()
  // The default lets cases without inner spans leave the marks out; `$$` needs none.
  std::vector<Mark> marks = {};
};

// Compares whole strings, so an extra state, pair or flag fails a case just as a missing one does.
// The trace gives the case name, and the loop goes on after a mismatch.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.doc), expand(c.doc, c.want, c.marks));
  }
}

// Beyond single values, the cases fix how the flags act together. `synchronize` sets the default
// of `immediate`, an explicit `immediate` overrides it, and the pair is listed under `sync` either
// way. `reset` accepts the same true words but turns everything else into false, where the strict
// flags refuse it. The priority `1e-400` is too small for a double and is expected as 0, not as an
// error; its counterpart `-1e400` is among the refusals.
TEST(StateMachineRead, Transitions) {
  check({
      {"empty machine", "<stateMachine/>", "sm()@$$"},
      {"name, unknown children and attributes are ignored",
       "<stateMachine Name='M' colour='red'><note/><!-- c -->text</stateMachine>", "sm(M)@$$"},
      {"from and to only: constant false, priority 0, not immediate",
       "<stateMachine><transition from='A' to='B'/></stateMachine>",
       "sm()@$$ tr(A->B if false p=0)"},
      {"missing from and to are empty texts", "<stateMachine><transition/></stateMachine>",
       "sm()@$$ tr(-> if false p=0)"},
      {"synchronize without immediate makes the transition immediate",
       "<stateMachine><transition from='A' to='B' synchronize='true'/></stateMachine>",
       "sm()@$$ tr(A->B if false p=0 immediate) sync(A->B)"},
      {"synchronize with immediate false is not immediate",
       "<stateMachine><transition from='A' to='B' synchronize='true' immediate='no'/>"
       "</stateMachine>",
       "sm()@$$ tr(A->B if false p=0) sync(A->B)"},
      {"strict words are trimmed and case folded",
       "<stateMachine><transition from='A' to='B' synchronize=' YES ' immediate='0'/>"
       "<transition from='B' to='A' immediate='True'/></stateMachine>",
       "sm()@$$ tr(A->B if false p=0) tr(B->A if false p=0 immediate) sync(A->B)"},
      {"lenient reset: unknown and empty words are false, TRUE is true",
       "<stateMachine><transition from='A' reset='maybe'/><transition from='B' reset=''/>"
       "<transition from='C' to='D' reset='TRUE'/></stateMachine>",
       "sm()@$$ tr(A-> if false p=0) tr(B-> if false p=0) tr(C->D if false p=0) reset(C->D)"},
      {"a transition without `to` still fills the pair with an empty text",
       "<stateMachine><transition from='A' synchronize='1' reset='yes'/></stateMachine>",
       "sm()@$$ tr(A-> if false p=0 immediate) sync(A->) reset(A->)"},
      {"synchronizing and resetting transition is listed three times",
       "<stateMachine><transition from='A' to='B' synchronize='1' reset='yes'/>"
       "<transition from='B' to='C'/></stateMachine>",
       "sm()@$$ tr(A->B if false p=0 immediate) tr(B->C if false p=0) sync(A->B) reset(A->B)"},
      {"priorities: trimmed decimal literals, sign, exponent, underflow to zero",
       "<stateMachine><transition priority=' 2.5 '/><transition priority='-1e3'/>"
       "<transition priority='+.5'/><transition priority='1e-400'/></stateMachine>",
       "sm()@$$ tr(-> if false p=2.5) tr(-> if false p=-1000) tr(-> if false p=0.5) "
       "tr(-> if false p=0)"},
      {"condition is parsed untrimmed",
       "<stateMachine><transition from='A' to='B' condition=' x &gt; 1 and m == Mode.On '/>"
       "</stateMachine>",
       "sm()@$$ tr(A->B if and(>(x, 1), ==(m, Mode.On)) p=0)"},
  });
}

// The `initialState` case separates two kinds of spelling. The attribute's name may be written
// `initial_state` or `INITIAL-STATE`, but its value must be exactly `true`, so `True` and `'
// true'` give a plain state. In the nesting cases the host is recorded by name alone: two states
// called `On` and an unnamed one each own a machine, and the entries are told apart by their
// order. The equation after machine `m1` shows that the host state is resumed once the nested
// machine closes.
TEST(StateMachineRead, StatesAndNesting) {
  check({
      {"initialState only for exactly true; other spellings of the name pass",
       "<stateMachine><state name='A' initialState='True'/><state name='B' initial_state='true'/>"
       "<state name='C' initialState=' true'/><state name='D' INITIAL-STATE='true'/><state/>"
       "</stateMachine>",
       "sm()@$$ state(A)[] state(B,initial)[] state(C)[] state(D,initial)[] state()[]"},
      {"equations directly and in groups keep one document order; blanks and others skipped",
       "<stateMachine><state name='On'><equation>a = 1</equation>"
       "<equations><equation>b = 2</equation><note>c = 3</note><equation> </equation></equations>"
       "<equation>d = a + b</equation><equation/><other>e = 5</other></state></stateMachine>",
       "sm()@$$ state(On)[a = 1; b = 2; d = (a + b)]"},
      {"nested machines name their host state, in document order over all states",
       "<stateMachine name='top'><state name='On'><stateMachine name='inner'>"
       "<state name='Fast' initialState='true'/><transition from='Fast' to='Slow'/>"
       "</stateMachine></state><state><stateMachine name='second'/></state>"
       "<state name='On'><stateMachine/></state></stateMachine>",
       "sm(top)@$$ state(On)[] state()[] state(On)[] "
       "sub(On: sm(inner)@$0 state(Fast,initial)[] tr(Fast->Slow if false p=0)) "
       "sub(: sm(second)@$1) sub(On: sm()@$2)",
       {{"<stateMachine name='inner'>", "</stateMachine>"},
        {"<stateMachine name='second'/>"},
        {"<stateMachine/>"}}},
      {"a nested machine's own nested machine stays inside it",
       "<stateMachine><state name='A'><stateMachine name='m1'><state name='B'>"
       "<stateMachine name='m2'/></state></stateMachine><equation>x = 1</equation></state>"
       "<transition from='A' to='A'/></stateMachine>",
       "sm()@$$ state(A)[x = 1] tr(A->A if false p=0) "
       "sub(A: sm(m1)@$0 state(B)[] sub(B: sm(m2)@$1))",
       {{"<stateMachine name='m1'>", "</stateMachine>"}, {"<stateMachine name='m2'/>"}}},
      {"a stateMachine directly inside a machine is not a state and is ignored",
       "<stateMachine><stateMachine name='stray'/></stateMachine>", "sm()@$$"},
  });
}

// Where a document has several faults, the expected text fixes which check comes first:
// `synchronize`, then `immediate`, `priority` and `condition`, whatever the order of the
// attributes. Values are quoted as the XML reader delivers them: `&quot;` has become a quote and
// `&#9;` a tab, which the message then shows as `\"` and `\t`. A mark finds the first match, so
// cases with an earlier valid transition use a longer needle such as `<transition from='B'`. In
// the last case the inner transition precedes the outer `priority='bad'` and is therefore the one
// reported.
TEST(StateMachineRead, Refusals) {
  check({
      {"immediate outside the six words",
       "<stateMachine><transition from='A' immediate='maybe'/></stateMachine>",
       "error: <transition immediate=\"maybe\"> at $0 must be a boolean (true/false)",
       {{"<transition"}}},
      {"the attribute is reported under its canonical name",
       "<stateMachine><transition Immediate='maybe'/></stateMachine>",
       "error: <transition immediate=\"maybe\"> at $0 must be a boolean (true/false)",
       {{"<transition"}}},
      {"an empty strict flag; the value is quoted raw with escapes",
       "<stateMachine><transition to='x'/><transition synchronize=''/>"
       "<transition synchronize='&quot;y\\&#9;'/></stateMachine>",
       "error: <transition synchronize=\"\"> at $0 must be a boolean (true/false)",
       {{"<transition synchronize"}}},
      {"escapes in the quoted value",
       "<stateMachine><transition synchronize=' &quot;y\\&#9;'/></stateMachine>",
       "error: <transition synchronize=\" \\\"y\\\\\\t\"> at $0 must be a boolean (true/false)",
       {{"<transition"}}},
      {"synchronize is checked before immediate and priority",
       "<stateMachine><transition priority='x' immediate='x' synchronize='x'/></stateMachine>",
       "error: <transition synchronize=\"x\"> at $0 must be a boolean (true/false)",
       {{"<transition"}}},
      {"immediate is checked before priority",
       "<stateMachine><transition priority='x' immediate='x'/></stateMachine>",
       "error: <transition immediate=\"x\"> at $0 must be a boolean (true/false)",
       {{"<transition"}}},
      {"priority inf",
       "<stateMachine><transition priority=' inf'/></stateMachine>",
       "error: <transition priority=\" inf\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"priority NaN",
       "<stateMachine><transition priority='NaN'/></stateMachine>",
       "error: <transition priority=\"NaN\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"priority beyond the double range",
       "<stateMachine><transition priority='-1e400'/></stateMachine>",
       "error: <transition priority=\"-1e400\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"priority that is no number",
       "<stateMachine><transition priority='high'/><transition priority=''/></stateMachine>",
       "error: <transition priority=\"high\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"empty priority",
       "<stateMachine><transition priority=''/></stateMachine>",
       "error: <transition priority=\"\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"a guard that does not parse is refused, not taken for false",
       "<stateMachine><transition from='A' to='B'/><transition from='B' to='A' condition='x &gt;'/>"
       "</stateMachine>",
       "error: expression: <transition condition=\"x >\"> at $0 parse error: empty expression",
       {{"<transition from='B'"}}},
      {"an empty guard is refused",
       "<stateMachine><transition condition=''/></stateMachine>",
       "error: expression: <transition condition=\"\"> at $0 parse error: empty expression",
       {{"<transition"}}},
      {"priority is checked before the guard",
       "<stateMachine><transition condition='1 2' priority='inf'/></stateMachine>",
       "error: <transition priority=\"inf\"> at $0 must be a finite number",
       {{"<transition"}}},
      {"legacy initialstate spelling",
       "<stateMachine><state name='A' initialstate='true'/></stateMachine>",
       "error: legacy spelling `<state initialstate=…>` at $0 — use `<state initialState=…>` "
       "(compatibility expressions are no longer accepted)",
       {{"<state name"}}},
      {"an equation the equation reader rejects",
       "<stateMachine><state name='A'><equations><equation>x = = 1</equation></equations></state>"
       "</stateMachine>",
       "error: expression: unexpected character '=' (text=\"x = = 1\")"},
      {"a failure deep inside a nested machine is the result of the outermost call",
       "<stateMachine><state name='A'><stateMachine><state name='B'><stateMachine>"
       "<transition immediate='sometimes'/></stateMachine></state></stateMachine></state>"
       "<transition priority='bad'/></stateMachine>",
       "error: <transition immediate=\"sometimes\"> at $0 must be a boolean (true/false)",
       {{"<transition immediate"}}},
  });
}

TEST(StateMachineRead, DeepNestingNeedsNoRecursion) {
  constexpr int kDepth = 100000;
  std::string doc;
  // A level takes 44 bytes: 21 for `<stateMachine><state>` and 23 for the closing tags. The
  // equation needs 26 of the 32 extra bytes, so the text is built without reallocation.
  doc.reserve(kDepth * 44 + 32);
  for (int i = 0; i < kDepth; ++i) doc += "<stateMachine><state>";
  // Placed between the opening and the closing tags, the equation belongs to the innermost state,
  // and finding it there shows that the walk reached the bottom.
  doc += "<equation>x = 1</equation>";
  for (int i = 0; i < kDepth; ++i) doc += "</state></stateMachine>";
  const xml::Tree tree = load(doc);
  auto r = parse_state_machine(root(tree));
  // An assertion that ends the test, because `*r` below may be read only on success.
  ASSERT_TRUE(r.ok()) << errors::to_text(r.error());

  // The depth, and whether the innermost machine holds the equation.
  const auto shape = [](const ast::StateMachine& top) {
    // Starts at 1 to count the outermost machine. The loop stops at the first machine that does
    // not have exactly one nested machine, so a lost or doubled one shows up as a smaller depth.
    int depth = 1;
    const ast::StateMachine* m = &top;
    while (m->sub_machines.size() == 1) {
      m = &m->sub_machines[0].second;
      ++depth;
    }
    return fmt::format("{} {}", depth, m->states.empty() ? 0 : m->states[0].equations.size());
  };
  // Expects `100000 1`: each level opened one machine, and the first state of the innermost holds
  // one equation.
  EXPECT_EQ(shape(*r), fmt::format("{} 1", kDepth));
}

TEST(StateMachineRecord, DeepCopiesAndDropsNeedNoRecursion) {
  // Deep enough that a copy or drop nesting one call per level would
  // overflow an 8 MiB stack even in an optimised build.
  constexpr int kDepth = 500000;
  ast::StateMachine top;
  // Points at the deepest machine so far. `emplace_back` returns the new pair, and the list
  // holding it is not changed again during the build, so the pointer stays valid.
  ast::StateMachine* cur = &top;
  for (int i = 0; i < kDepth; ++i)
    cur = &cur->sub_machines.emplace_back("s", ast::StateMachine()).second;
  // Only the deepest record is named, so reading `bottom` proves that a walk went through to the
  // end.
  cur->name = "bottom";

  const auto shape = [](const ast::StateMachine& m0) {
    int depth = 1;
    const ast::StateMachine* m = &m0;
    for (; m->sub_machines.size() == 1; m = &m->sub_machines[0].second) ++depth;
    return fmt::format("{} {}", depth, m->name);
  };
  // One more than `kDepth`, since `top` itself counts: 500001 machines.
  const std::string want = fmt::format("{} bottom", kDepth + 1);
  // Exercises the deep copy. `top` is kept and read again through `moved`, after this copy has
  // been emptied.
  ast::StateMachine copy = top;
  EXPECT_EQ(shape(copy), want);
  // Assigning over a deep record must release its old chain, a different path from the destructor
  // at the end of the scope.
  copy = ast::StateMachine();
  // A default record has depth 1 and an empty name, hence the blank at the end of the expected
  // text.
  EXPECT_EQ(shape(copy), "1 ") << "the old contents are replaced";
  // The full depth found here also shows that emptying `copy` left the original chain whole. `top`
  // is not read after the move.
  const ast::StateMachine moved = std::move(top);
  EXPECT_EQ(shape(moved), want);
  // The deep record is dropped at scope end.
}

}  // namespace
}  // namespace kivo_syntax::parser::model
