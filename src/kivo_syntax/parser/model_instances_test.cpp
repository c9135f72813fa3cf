// Tests of the instance reader: the record read from one element, and the
// order and exact texts of its refusals.
#include "kivo_syntax/parser/model_instances.hpp"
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

// Feeds small XML documents to push_instance and compares one string per row: the record appended
// to the ast::Model, or the text of the refusal. The tables hold the documents; run parses each
// one, calls the reader on its root and fills the element's offsets into the expected text, and
// dump flattens the record for the comparison. The last test calls the reader directly, to follow
// several calls on one model. Optional texts are printed in angle brackets and absent ones as a
// dash, so an empty count and a missing count stay distinguishable.
std::string opt(const std::optional<std::string>& s) { return s ? "<" + *s + ">" : "-"; }

// Set values go through to_text, so 2*x is printed as (2 * x) and a row proves that the value was
// parsed. Annotations appear only as a number.
std::string dump(const ast::Instance& i) {
  std::string sets;
  for (const auto& [path, value] : i.sets) {
    sets += fmt::format("[{}={}]", path, kivo_core::surface_expr::to_text(value));
  }
  return fmt::format("{}:{} sets={} ann={} count={} cond={} part={} redecl={} at {}:{}", i.name,
                     i.type, sets, i.annotations.size(), opt(i.count), opt(i.condition),
                     i.partition, i.redeclare ? 1 : 0, i.span.start, i.span.end);
}

// Rows that need no child position leave out the last two members.
struct Case {
  std::string_view doc;
  // The instance read, or the error text; {0} stands for "S:E" of the
  // element that starts with `begin` (the root when empty) and ends with
  // the first `end` after it.
  std::string_view want;
  std::string_view begin = "";
  std::string_view end = "/>";
};

// A failed ASSERT returns from this function, so the remaining rows are not run; a failed EXPECT
// lets the loop go on.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Offsets are bytes into the document. Without a begin text the span is 0 to the document's
    // size, which fits because such a document consists of its root element alone: the first
    // Records row is 32 bytes long and gives 0:32.
    const size_t s = c.begin.empty() ? 0 : c.doc.find(c.begin);
    const size_t e = c.begin.empty() ? c.doc.size() : c.doc.find(c.end, s) + c.end.size();
    // A begin text that does not occur leaves s at npos; this ends the run before the meaningless
    // offsets reach the expected text.
    ASSERT_NE(s, std::string_view::npos);
    // The format text is known only at run time, hence fmt::runtime. A literal brace in an
    // expected text would have to be doubled.
    const std::string want = fmt::format(fmt::runtime(c.want), fmt::format("{}:{}", s, e));
    const xml::Tree t = load(c.doc);
    ast::Model m;
    const auto r = push_instance(root(t), m);
    if (r.ok()) {
      // Checks that one call adds exactly one record, and guards the index below.
      ASSERT_EQ(m.instances.size(), 1u);
      EXPECT_EQ(dump(m.instances[0]), want);
    } else {
      EXPECT_EQ(to_text(r.error()), want);
      // A refusal must leave no half-read record, even when it comes after some children were
      // read.
      EXPECT_TRUE(m.instances.empty());
    }
  }
}

// Accepted input. A missing partition reads as 0, and a leading plus or leading zeros are allowed:
// +3 gives 3 and 007 gives 7. For redeclare, words such as on or 2 count as false and are not
// refused.
TEST(ModelInstRead, Records) {
  const std::vector<Case> cases = {
      {R"(<instance name="p" type="Pump"/>)",
       "p:Pump sets= ann=0 count=- cond=- part=0 redecl=0 at {0}"},
      // The element's own name is not checked; attribute names match in
      // comparison form.
      {R"(<member NAME="p" Ty_pe="Pump"/>)", "p:Pump sets= ann=0 count=- cond=- part=0 redecl=0 at {0}"},
      {R"(<instance name="p" type="Pump"><set path="k" value="2*x"/><!-- c --><Set path="a.b" value="1"/></instance>)",
       "p:Pump sets=[k=(2 * x)][a.b=1] ann=0 count=- cond=- part=0 redecl=0 at {0}"},
      // Annotations are read without a source directory, so an icon file
      // that exists nowhere is not looked for here.
      {R"(<instance name="p" type="Pump"><annotation><icon src="no/such.svg" w="1" h="1"/></annotation><Annotation/></instance>)",
       "p:Pump sets= ann=2 count=- cond=- part=0 redecl=0 at {0}"},
      // count and condition are kept unparsed, even when malformed.
      {R"(<instance name="p" type="P" count=" n+1 " condition="a &lt;&lt; (" partition="+3"/>)",
       "p:P sets= ann=0 count=< n+1 > cond=<a << (> part=3 redecl=0 at {0}"},
      {R"(<instance name="p" type="P" count="" condition="" partition="4294967295"/>)",
       "p:P sets= ann=0 count=<> cond=<> part=4294967295 redecl=0 at {0}"},
      {R"(<instance name="p" type="P" partition="007"/>)",
       "p:P sets= ann=0 count=- cond=- part=7 redecl=0 at {0}"},
      {R"(<instance name="p" type="P" redeclare="TRUE"/>)",
       "p:P sets= ann=0 count=- cond=- part=0 redecl=1 at {0}"},
      {R"(<instance name="p" type="P" redeclare="  yes "/>)",
       "p:P sets= ann=0 count=- cond=- part=0 redecl=1 at {0}"},
      {R"(<instance name="p" type="P" redeclare="1"/>)",
       "p:P sets= ann=0 count=- cond=- part=0 redecl=1 at {0}"},
      {R"(<instance name="p" type="P" redeclare="on"/>)",
       "p:P sets= ann=0 count=- cond=- part=0 redecl=0 at {0}"},
      {R"(<instance name="p" type="P" redeclare="2"/>)",
       "p:P sets= ann=0 count=- cond=- part=0 redecl=0 at {0}"},
      // Blanks are a value for the required attributes.
      {R"(<instance name=" " type=" "/>)", " :  sets= ann=0 count=- cond=- part=0 redecl=0 at {0}"},
  };
  run(cases);
}

// The text of partition is not trimmed, unlike that of redeclare, so a blank on either side is
// refused. The limit is exact: 4294967295 passes in the Records test and 4294967296 fails here. In
// the last row the attribute decodes to a quote and a backslash, and the message escapes both.
TEST(ModelInstRead, PartitionMustBeAnUnsigned32BitDecimal) {
  const std::vector<Case> cases = {
      {R"(<instance name="p" type="P" partition=" 3"/>)",
       "expression: <instance partition=\" 3\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="3 "/>)",
       "expression: <instance partition=\"3 \">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="-1"/>)",
       "expression: <instance partition=\"-1\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition=""/>)",
       "expression: <instance partition=\"\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="+"/>)",
       "expression: <instance partition=\"+\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="4294967296"/>)",
       "expression: <instance partition=\"4294967296\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="99999999999999999999999"/>)",
       "expression: <instance partition=\"99999999999999999999999\">: expected a non-negative "
       "integer"},
      {R"(<instance name="p" type="P" partition="0x1"/>)",
       "expression: <instance partition=\"0x1\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="٣"/>)",
       "expression: <instance partition=\"٣\">: expected a non-negative integer"},
      {R"(<instance name="p" type="P" partition="&quot;\"/>)",
       "expression: <instance partition=\"\\\"\\\\\">: expected a non-negative integer"},
  };
  run(cases);
}

// Several rows carry two faults, and the message shows which check comes first: model-type before
// component, component before a missing type, type before name, children before subsystem,
// subsystem before if, and if before partition. Reordering the reader's steps changes these texts.
TEST(ModelInstRead, RefusalsInStepOrder) {
  // The message says model-type even when the document writes modelType. Presence alone is enough:
  // the second row has a valid type and an empty modelType and is still refused.
  const std::string_view model_type =
      "legacy spelling `<instance model-type=…>` at {0} — use `<instance type=…>` (compatibility "
      "expressions are no longer accepted)";
  const std::string_view component =
      "legacy spelling `<instance component=…>` at {0} — use `<instance type=…>` (compatibility "
      "expressions are no longer accepted)";
  // Where a refusal points at a child, the third member selects that child's span. The legacy
  // PARAMETER is quoted as written, while Foo-Bar is reported in its normalised form foobar.
  const std::vector<Case> cases = {
      {R"(<instance name="p" model-type="P"/>)", model_type},
      {R"(<instance name="p" type="P" modelType=""/>)", model_type},
      {R"(<instance component="C" model-type="P"/>)", model_type},
      {R"(<instance component="C"/>)", component},
      {R"(<instance name="p"/>)", "missing required attribute 'type'"},
      {R"(<instance name="p" type=""/>)", "missing required attribute 'type'"},
      {R"(<instance/>)", "missing required attribute 'type'"},
      {R"(<instance type="P" name=""/>)", "missing required attribute 'name'"},
      {R"(<instance name="p" type="P"><PARAMETER name="k" value="1"/></instance>)",
       "legacy spelling `<PARAMETER>` at {0} — use `<set>` (compatibility expressions are no "
       "longer accepted)",
       "<PARAMETER"},
      {R"(<instance name="p" type="P"><set path="k" value="1"/><Foo-Bar/></instance>)",
       "<instance> does not support child <foobar>"},
      {R"(<instance name="p" type="P"><set path="k"/></instance>)",
       "missing required attribute 'value'"},
      {R"(<instance name="p" type="P"><set path="k" value="(1"/></instance>)",
       "expression: <set path=\"k\" value=\"(1\">: expression parse error: unbalanced parentheses"},
      {R"(<instance name="p" type="P"><annotation><text/></annotation></instance>)",
       "annotation: unknown child <text> at {0} (canonical children are <icon>, <placement>, "
       "<port>, <label> only)",
       "<text"},
      // Children are read before the `subsystem` and `if` checks.
      {R"(<instance name="p" type="P" subsystem="1" if="c"><param/></instance>)",
       "<instance> does not support child <param>"},
      {R"(<instance name="p" type="P" if="c" subsystem="1"/>)",
       "legacy spelling `<instance subsystem=…>` at {0} — use `<instance partition=…>` "
       "(compatibility expressions are no longer accepted)"},
      {R"(<instance name="p" type="P" IF="c" partition="x"/>)",
       "legacy spelling `<instance if=…>` at {0} — use `<instance condition=…>` (compatibility "
       "expressions are no longer accepted)"},
  };
  run(cases);
}

// One model serves three calls, so this shows what the tables cannot: records accumulate in call
// order, and a failing call does not disturb earlier ones.
TEST(ModelInstRead, AppendsInCallOrder) {
  const xml::Tree t = load(
      R"(<instances><instance name="a" type="A"/><b name="b" type="B"/><instance name="c"/></instances>)");
  ast::Model m;
  const std::vector<Node> kids = root(t).element_children();
  ASSERT_TRUE(push_instance(kids[0], m).ok());
  ASSERT_TRUE(push_instance(kids[1], m).ok());
  ASSERT_FALSE(push_instance(kids[2], m).ok());
  // The third element has no type, so its call fails and exactly the two earlier records must
  // remain.
  ASSERT_EQ(m.instances.size(), 2u);
  EXPECT_EQ(m.instances[0].name, "a");
  EXPECT_EQ(m.instances[1].type, "B");
}

}  // namespace
}  // namespace kivo_syntax::parser::model
