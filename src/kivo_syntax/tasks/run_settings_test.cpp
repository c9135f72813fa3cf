// Tests of the time span, solver, output selection and data children of a
// task: the fields they fill and their exact refusals.
#include "kivo_syntax/tasks/run_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/tasks/task_test_support.hpp"

namespace kivo_syntax::tasks::run_settings {
namespace {

using test_support::read_one;

// `want` owns its text because several expectations are concatenated at run time, while the bodies
// are literals that can be viewed. Add 20 to an offset within the body to get the offset in a
// message: a 17-byte `<tspan from="0"/>` is reported at 20:37.
struct Case {
  std::string_view body;  // the children of one <task>; they start at byte 20
  std::string want;
};

// read_one gives a dump or an `error: ` text, so accepted and refused bodies share one table. An
// empty `want` means that the body was accepted and set nothing that the dump shows.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_one(c.body), c.want);
  }
}

// Shared by the absent and the blank `to`, which are refused with the same reason.
const std::string kNoEnd =
    "the integration span has no end; a defaulted end silently changes the window the solver "
    "integrates over (the canonical XSD marks `tspan/@to` required)";

// A blank `to` counts as missing, whereas `ten` is present but no number, and the two get
// different messages. Reversed ends, `inf` and `nan` all pass, so code that uses the span cannot
// assume finite or ordered ends.
TEST(TasksRunSettings, TimeSpan) {
  run({
      {R"(<tspan to="10"/>)", "tspan=(0, 10)"},
      {R"(<tspan from="5" to="1"/>)", "tspan=(5, 1)"},
      {R"(<T-Span TO=" 2.5 " From="-1"/>)", "tspan=(-1, 2.5)"},
      {R"(<tspan to="inf" from="nan"/>)", "tspan=(NaN, inf)"},
      {R"(<tspan to="1"/><tspan from="2" to="3"/>)", "tspan=(2, 3)"},
      {R"(<tspan from="0"/>)",
       "error: missing required attribute `to` on <tspan> at 20:37 — " + kNoEnd},
      {R"(<tspan to=" "/>)",
       "error: missing required attribute `to` on <tspan> at 20:35 — " + kNoEnd},
      {R"(<tspan to="ten"/>)", R"(error: <tspan to="ten"> is not a number)"},
      {R"(<tspan to="1" from="x"/>)", R"(error: <tspan from="x"> is not a number)"},
  });
}

// Walks the edges of the step count: the largest unsigned 64-bit value passes and the next integer
// is refused. No trimming takes place, so ` 5` fails here although ` 2.5 ` is a valid `to` in the
// time span test.
TEST(TasksRunSettings, Solver) {
  // The raw text is quoted unchanged, which keeps leading blanks and signs visible in the message.
  const auto bad = [](std::string_view raw) {
    return "error: <solver steps=\"" + std::string(raw) + "\"> is not a non-negative integer";
  };
  run({
      {R"(<solver name="radau" steps="200"/>)", "solver=radau; steps=200"},
      {R"(<solver steps="+5"/>)", "steps=5"},
      {R"(<solver name="" steps="18446744073709551615"/>)",
       "solver=; steps=18446744073709551615"},
      // A later <solver> replaces both fields, an absent attribute clearing it.
      {R"(<solver name="a" steps="3"/><solver/>)", ""},
      {R"(<solver name="a"/><solver steps="4"/>)", "steps=4"},
      {R"(<solver steps=" 5"/>)", bad(" 5")},
      {R"(<solver steps=""/>)", bad("")},
      {R"(<solver steps="-0"/>)", bad("-0")},
      {R"(<solver steps="5.0"/>)", bad("5.0")},
      {R"(<solver steps="+"/>)", bad("+")},
      {R"(<solver steps="++5"/>)", bad("++5")},
      {R"(<solver steps="18446744073709551616"/>)", bad("18446744073709551616")},
  });
}

// Pins the pairing of names and weights, where `-` marks an output without a weight. An element's
// own name comes before its children's, and names keep their blanks, as ` a ` shows. A weight of 0
// is a number but outside the allowed range, so its refusal differs from that of `x`.
TEST(TasksRunSettings, Outputs) {
  // A pattern with a gap for the span. It is an ordinary string and not a compile-time constant,
  // so its use below goes through fmt::runtime. There the span is 32:38, because `<outputList>`
  // adds 12 bytes to the 20 before the body and `<var/>` is 6 long.
  const std::string missing =
      "missing required attribute `name` on <output> at {} — an output declaration without a "
      "name does not select any variable; the runner would silently fall back to the first "
      "non-parameter variable";
  run({
      {R"(<outputs><var name="a"/><var name="b" weight="2"/></outputs>)",
       "outputs=[a, b]; weights=[-, 2]"},
      {R"(<output name="a"/>)", "outputs=[a]; weights=[-]"},
      {R"(<output/>)", ""},
      {R"(<output name=" " weight="abc"/>)", ""},
      {R"(<output name=" a " weight="3"><var name="b"/><Output name="c" weight="0.5"/></output>)",
       "outputs=[ a , b, c]; weights=[3, -, 0.5]"},
      {R"(<outputs><var name="a"><var name="deeper"/></var></outputs><outputList><var name="z"/></outputList>)",
       "outputs=[a, z]; weights=[-, -]"},
      {R"(<outputs><variable name="a"/></outputs>)",
       R"(error: <variable> is not a valid child of <outputs> (expected <var name="…">))"},
      {R"(<Output_List><var name="a"/><foo/></Output_List>)",
       R"(error: <foo> is not a valid child of <Output_List> (expected <var name="…">))"},
      // Every child's name is checked before any is read.
      {R"(<outputs><var/><x/></outputs>)",
       R"(error: <x> is not a valid child of <outputs> (expected <var name="…">))"},
      {R"(<outputList><var/></outputList>)",
       "error: " + fmt::format(fmt::runtime(missing), "32:38")},
      {R"(<outputList><var name=""/></outputList>)",
       "error: missing required attribute `name` on <output> at 32:46 — an empty output name "
       "does not select any variable"},
      {R"(<output name="a" weight="0"/>)",
       R"(error: <output> weight="0": weight must be a finite positive number (got 0); 0 / negative / NaN silently degenerates the fit)"},
      {R"(<outputs><var name="a" weight="x"/></outputs>)",
       R"(error: <output weight="x"> is not a number)"},
  });
}

// Path and format are treated differently: the path keeps its blanks and the format is trimmed and
// lowered. Repeated `<data>` elements add up in document order, where a second `<tspan>` or
// `<solver>` replaces the first. In the dump `-` stands for a column list or format that was not
// set.
TEST(TasksRunSettings, Data) {
  run({
      {R"(<data source="obs.csv" format=" TSV "/>)", "data=['obs.csv' cols=- format=tsv]"},
      {R"(<data source="  obs.csv " cols="t,y" format=""/>)",
       "data=['  obs.csv ' cols=t,y format=-]"},
      {R"(<data source="a.csv" format="csv"/><Data SOURCE="b.tsv"/>)",
       "data=['a.csv' cols=- format=csv, 'b.tsv' cols=- format=-]"},
      {R"(<data source="a" format="xlsx"/>)",
       "error: <data format=\"xlsx\"> is not a recognised table format (accepted: csv, tsv — "
       "lowercase)"},
      {R"(<data source="a" format=" XLSX "/>)",
       "error: <data format=\"xlsx\"> is not a recognised table format (accepted: csv, tsv — "
       "lowercase)"},
      {R"(<data cols="x"/>)",
       "error: missing required attribute `source` on <data> at 20:36 — a <data> ref without a "
       "source path selects no file to read"},
      {R"(<data source=" "/>)",
       "error: missing required attribute `source` on <data> at 20:38 — an empty <data source> "
       "path selects no file to read"},
  });
}

}  // namespace
}  // namespace kivo_syntax::tasks::run_settings
