// Tests of the `events` reader: actions, chain numbers of nested and sibling
// alternatives, the depth-first order of the event list, the exact refusals
// with their byte offsets, and alternatives nested far deeper than a stack.
#include "kivo_syntax/parser/events.hpp"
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

// "S:E" of the first element of `doc` that starts with `begin` and ends at
// the first `end` after it.
std::string span_text(std::string_view doc, std::string_view begin, std::string_view end = "/>") {
  // The first match in the document wins, so a mark has to be long enough to pick its element:
  // `<when condition='b'` skips an outer `<when condition='a'>`, where a bare `<when` would stop
  // at it.
  const size_t s = doc.find(begin);
  // A mark that is not found has to stop the test here, since `npos` used as an offset would wrap:
  // `npos` plus the two characters of `/>` is 1, a plausible but meaningless span end.
  if (s == std::string_view::npos) throw std::logic_error("mark not in test document");
  // Searching from `s` passes over any `/>` before the element. For an element with children the
  // default `/>` would match inside its first self-closing child, so such elements are given with
  // their closing tag as `end`.
  const size_t e = doc.find(end, s);
  if (e == std::string_view::npos) throw std::logic_error("mark end not in test document");
  // `e` is where the end mark begins. Adding its length puts the span end just past the last
  // character, the half-open form that the reader's spans are compared with.
  return kivo_core::span::text(Span::from_offsets(s, e + end.size()));
}

// One event per line part: condition, chain number (- for none), actions.
std::string dump(const std::vector<ast::Event>& events) {
  std::string out;
  for (const ast::Event& ev : events) {
    // The separator goes in front of each event but the first, so an empty list gives an empty
    // string and no trailing bar has to be removed.
    if (!out.empty()) out += " | ";
    out += to_text(ev.condition);
    // An event without a chain is printed as `#-`, which keeps it apart from an event with any
    // number, 0 included.
    out += ev.chain ? fmt::format(" #{}", *ev.chain) : std::string(" #-");
    for (const ast::EventAction& a : ev.actions) {
      out += fmt::format(" {} {} := {}",
                         a.kind == ast::EventAction::Kind::Reinit ? "reinit" : "assign", a.path,
                         to_text(a.value));
    }
  }
  return out;
}

// Reads every element child of the root as an `events` section into one list.
std::string run(std::string_view doc) {
  const xml::Tree tree = load(doc);
  // One list is shared by all sections, so the dump shows the sections' events in document order
  // even though their chain numbers overlap.
  std::vector<ast::Event> events;
  for (xml::Node section : root(tree).element_children()) {
    const auto r = read_events(section, events);
    // The first failing section ends the run, and the events already read are left out of the
    // result. The prefix keeps a refusal from being mistaken for a dump.
    if (!r.ok()) return "error: " + errors::to_text(r.error());
  }
  return dump(events);
}

// The views point at string literals, which outlive the table.
struct Case {
  const char* name;
  std::string_view doc;
  std::string want;
};

// Chain numbers come from two places: a `when` with nested alternatives draws one in parse_when,
// and a sibling `elsewhen` draws one in read_events if the element before it has none. In the row
// with `a` to `d2`, `a` draws 1, `b` none and `c` 2. Then `d2` finds `d` without a number, draws 3
// and writes it back to `d`. `b` keeps `#-`, because backfilling starts at the most recent `when`.
TEST(EventsRead, ChainsAndOrder) {
  const std::vector<Case> cases = {
      {"a when without children", "<m><events><when condition='t &gt; 1'/></events></m>",
       ">(t, 1) #-"},
      {"nested alternatives share a new chain; actions stay with their event",
       "<m><events><when condition='c1'><elsewhen condition='c2'/><assign path='x' value='1'/>"
       "<elsewhen condition='c3'><reinit path='y' value='-y'/></elsewhen></when></events></m>",
       "c1 #1 assign x := 1 | c2 #1 | c3 #1 reinit y := (-y)"},
      {"sibling alternatives join the when before them until the next when",
       "<m><events><when condition='c1'/><elsewhen condition='c2'/><elsewhen condition='c3'/>"
       "<when condition='c4'/></events></m>",
       "c1 #1 | c2 #1 | c3 #1 | c4 #-"},
      {"sibling alternatives join the chain that nested ones opened",
       "<m><events><when condition='c1'><elsewhen condition='c2'/></when>"
       "<elsewhen condition='c3'/><elsewhen condition='c4'/></events></m>",
       "c1 #1 | c2 #1 | c3 #1 | c4 #1"},
      {"depth first: an alternative's own alternatives come before the next one",
       "<m><events><when condition='a'><elsewhen condition='b'><elsewhen condition='b1'/>"
       "<assign path='p' value='1'/><elsewhen condition='b2'/></elsewhen>"
       "<elsewhen condition='c'/></when></events></m>",
       "a #1 | b #1 assign p := 1 | b1 #1 | b2 #1 | c #1"},
      {"each chained when takes the next number; a later bare when is backfilled",
       "<m><events><when condition='a'><elsewhen condition='a2'/></when>"
       "<when condition='b'/><when condition='c'><elsewhen condition='c2'/></when>"
       "<when condition='d'/><elsewhen condition='d2'/></events></m>",
       "a #1 | a2 #1 | b #- | c #2 | c2 #2 | d #3 | d2 #3"},
      {"an elsewhen before every when starts a chain of its own",
       "<m><events><elsewhen condition='e1'/><elsewhen condition='e2'/>"
       "<when condition='w'><elsewhen condition='w2'/></when></events></m>",
       "e1 #1 | e2 #1 | w #2 | w2 #2"},
      {"numbering restarts in every events section",
       "<m><events><when condition='a'><elsewhen condition='b'/></when></events>"
       "<events><when condition='c'/><elsewhen condition='d'/></events></m>",
       "a #1 | b #1 | c #1 | d #1"},
      {"action kinds and names by normalised name; paths and values as written",
       "<m><events><when condition='x'><Re_Init path='inst.v' value='0'/>"
       "<ASSIGN Path='q' Value='q + 1'/></when></events></m>",
       "x #- reinit inst.v := 0 assign q := (q + 1)"},
      {"text, comments and processing instructions are skipped",
       "<m><events> t <!-- c --><?pi d?><when condition='a'> t <!-- c --></when></events></m>",
       "a #-"},
  };
  for (const Case& c : cases) {
    // The rows share one EXPECT line, so the trace is what tells which row failed; the remaining
    // rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.doc), c.want);
  }
}

// Several rows fix which of two errors is reported. An `elsewhen` is only collected while its
// parent's children are read, and its condition is parsed when it is taken from the stack. So
// `<bad/>` is refused before the unparsable condition `(` in front of it. In an action the value
// is checked before the path, so a `<reinit/>` with neither reports `value`.
TEST(EventsRead, Refusals) {
  struct ErrCase {
    const char* name;
    std::string_view doc;
    std::string want;  // `$`: the span of the element at `mark`
    // A row whose message holds no span leaves the mark empty, and its text is then compared as
    // written.
    std::string_view mark = "";
  };
  const std::vector<ErrCase> cases = {
      {"missing condition", "<m><events><when/></events></m>",
       "missing required attribute 'condition'"},
      {"empty condition", "<m><events><when condition=''/></events></m>",
       "expression: <when> condition=\"\" parse error: empty expression"},
      {"an elsewhen condition is reported under <when>",
       "<m><events><when condition='a'><elsewhen condition='1 2'/></when></events></m>",
       "expression: <when> condition=\"1 2\" parse error: trailing input: 1 2"},
      {"the condition is quoted with escapes",
       "<m><events><when condition='\"a&#10;'/></events></m>",
       "expression: <when> condition=\"\\\"a\\n\" parse error: unbalanced parentheses"},
      {"nested when", "<m><events><when condition='a'><when condition='b'/></when></events></m>",
       "<when> cannot be nested inside <when> at $ — use <elsewhen> for chained alternatives",
       "<when condition='b'"},
      {"when inside an elsewhen",
       "<m><events><when condition='a'><elsewhen condition='b'><when condition='c'/></elsewhen>"
       "</when></events></m>",
       "<when> cannot be nested inside <when> at $ — use <elsewhen> for chained alternatives",
       "<when condition='c'"},
      {"other child, by its normalised name",
       "<m><events><when condition='a'><Set_Value path='x' value='1'/></when></events></m>",
       "<events> child `<setvalue>` at $ is not allowed inside <when>; expected <assign>, "
       "<reinit>, or <elsewhen>",
       "<Set_Value"},
      {"action with name instead of path",
       "<m><events><when condition='a'><assign name='x' value='1'/></when></events></m>",
       "legacy spelling `<<assign name=…>>` at $ — use `<<assign path=…>>` (compatibility "
       "expressions are no longer accepted)",
       "<assign"},
      {"action with neither value nor path reports the value",
       "<m><events><when condition='a'><reinit/></when></events></m>",
       "missing required attribute 'value'"},
      {"action without path",
       "<m><events><when condition='a'><assign value='1'/></when></events></m>",
       "missing required attribute 'path'"},
      {"action with an empty path",
       "<m><events><when condition='a'><assign path='' value='1'/></when></events></m>",
       "missing required attribute 'path'"},
      {"action value that does not parse, under the normalised name",
       "<m><events><when condition='a'><Re-Init path='x' value=''/></when></events></m>",
       "expression: <reinit> value=\"\" parse error: empty expression"},
      {"the first failing child ends the read",
       "<m><events><when condition='a'><assign path='x' value='1 2'/><when condition='b'/>"
       "</when></events></m>",
       "expression: <assign> value=\"1 2\" parse error: trailing input: 1 2"},
      {"children of the when are read before its alternatives",
       "<m><events><when condition='a'><elsewhen condition='('/><bad/></when></events></m>",
       "<events> child `<bad>` at $ is not allowed inside <when>; expected <assign>, <reinit>, "
       "or <elsewhen>",
       "<bad"},
      {"the first alternative with its own alternatives fails before the second",
       "<m><events><when condition='a'><elsewhen condition='b'><elsewhen condition=''/>"
       "</elsewhen><elsewhen/></when></events></m>",
       "expression: <when> condition=\"\" parse error: empty expression"},
      {"the section accepts only when and elsewhen",
       "<m><events><when condition='a'/><Other_Thing/></events></m>",
       "<events> child `<otherthing>` at $ is not allowed; expected <when> or <elsewhen>",
       "<Other_Thing"},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so the span is filled into a copy.
    std::string want = c.want;
    // Only the first `$` is replaced. A row with a mark must contain one, since `replace` at
    // `npos` throws `std::out_of_range`. The marked elements are all self-closing, which suits the
    // default end of span_text.
    if (!c.mark.empty()) want.replace(want.find('$'), 1, span_text(c.doc, c.mark));
    // The prefix added by `run` means that a document which reads without error cannot match.
    EXPECT_EQ(run(c.doc), "error: " + want);
  }
}

// parse_when is called directly here, because read_events starts its own counter at 1 and does not
// hand it back.
TEST(EventsRead, SpansAndTheChainCounter) {
  const std::string doc =
      "<events><when condition='a'><elsewhen condition='b'/><elsewhen condition='c'>"
      "<assign path='x' value='1'/></elsewhen></when></events>";
  const xml::Tree tree = load(doc);
  const xml::Node when = root(tree).element_children().at(0);
  // `chain` and `counter` are the arguments, the `want_` fields the expected results. Their values
  // differ wherever a mix-up of the two could otherwise go unnoticed.
  struct CounterCase {
    const char* name;
    bool in_chain;
    uint32_t chain;
    uint32_t counter;
    uint32_t want_chain;
    uint32_t want_counter;
  };
  // In the first row the `when` takes 5 and leaves 6 in the counter, and both alternatives inherit
  // 5 without drawing again. In the second row all three events get 9 and the counter is not
  // touched.
  const std::vector<CounterCase> cases = {
      {"a when with alternatives takes the counter and advances it", false, 0, 5, 5, 6},
      {"in a chain, the given number is used and the counter stays", true, 9, 5, 9, 5},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ast::Event> events;
    // parse_when advances the counter through a reference, so each row works on its own copy.
    uint32_t counter = c.counter;
    ASSERT_TRUE(parse_when(when, events, c.in_chain, c.chain, counter).ok());
    EXPECT_EQ(counter, c.want_counter);
    // This has to stop the test on a wrong count, because the loop below uses the event index on
    // `want_spans`, which has three entries.
    ASSERT_EQ(events.size(), 3u);
    // The order is that of the events: the `when`, then `b`, then `c`. The two elements with
    // children are measured to their closing tags, while `b` ends at its own `/>`.
    const std::vector<std::string> want_spans = {
        span_text(doc, "<when", "</when>"), span_text(doc, "<elsewhen condition='b'"),
        span_text(doc, "<elsewhen condition='c'", "</elsewhen>")};
    for (size_t i = 0; i < events.size(); ++i) {
      // Comparing the optional with a plain number also fails when the optional is empty, so no
      // separate check is needed that a chain was set.
      EXPECT_EQ(events[i].chain, c.want_chain);
      EXPECT_EQ(kivo_core::span::text(events[i].span), want_spans[i]);
    }
  }

  // Here the root itself is the `when`. Without alternatives and outside a chain it gets no
  // number, so the counter must stay at 3 and the dump must show `#-`.
  const xml::Tree lone = load("<when condition='a'><assign path='x' value='1'/></when>");
  std::vector<ast::Event> events;
  uint32_t counter = 3;
  ASSERT_TRUE(parse_when(root(lone), events, false, 0, counter).ok());
  EXPECT_EQ(counter, 3u);
  EXPECT_EQ(dump(events), "a #- assign x := 1");
}

// With one call frame per nesting level, this depth could exhaust the call stack. parse_when keeps
// one pending element per open branch in a vector instead, and here that is a single entry at a
// time.
TEST(EventsRead, DeepAlternativesNeedNoRecursion) {
  constexpr int kDepth = 100000;
  std::string doc = "<events><when condition='c'>";
  // Each `elsewhen` opens inside the one before it, and the closing tags follow only after the
  // action, so the action belongs to the innermost alternative.
  for (int i = 0; i < kDepth; ++i) doc += "<elsewhen condition='c'>";
  doc += "<assign path='x' value='1'/>";
  for (int i = 0; i < kDepth; ++i) doc += "</elsewhen>";
  doc += "</when><when condition='d'/><elsewhen condition='e'/></events>";
  const xml::Tree tree = load(doc);
  std::vector<ast::Event> events;
  ASSERT_TRUE(read_events(root(tree), events).ok());
  // The three beyond `kDepth` are the outer `when` and the two siblings `d` and `e`.
  ASSERT_EQ(events.size(), static_cast<size_t>(kDepth) + 3);
  // Index 0 is the `when` and index `kDepth` the innermost alternative, hence `<=`. ASSERT stops
  // at the first wrong event, where EXPECT could print a hundred thousand failures.
  for (int i = 0; i <= kDepth; ++i) ASSERT_EQ(events[i].chain, 1u) << i;
  EXPECT_EQ(events[kDepth].actions.size(), 1u);
  // `d` has no nested alternatives and is read without a number; `e` then draws 2 and read_events
  // writes it back to `d`.
  EXPECT_EQ(events[kDepth + 1].chain, 2u);
  EXPECT_EQ(events[kDepth + 2].chain, 2u);
}

}  // namespace
}  // namespace kivo_syntax::parser::model
