// Tests of the sample, design, surrogate, fitting, optimisation and
// initial-state children of a task: the fields they fill and their exact
// refusals.
#include "kivo_syntax/tasks/study.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/tasks/task_test_support.hpp"

namespace kivo_syntax::tasks::study {
namespace {

using test_support::read_one;

// Checks the study readers through whole task bodies, comparing one line of text per case.
// read_one turns a body into either a summary of the filled fields or "error: " and the message,
// so a single string comparison covers values and refusals alike. The small builders above the
// tests spell out long messages that several cases share. Rows within a test are independent, but
// elements inside one body are read in order into the same task, which is how replacing and
// appending are shown.
struct Case {
  std::string_view body;  // the children of one <task>; they start at byte 20
  std::string want;
};

// Uses EXPECT_EQ so one failing row does not hide the rest, and the trace prints the body that
// failed.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_one(c.body), c.want);
  }
}

// Takes the number of x values and of y columns; the message's own column count is n - 1, because
// the first x value is the time. x_lists(4, 2) therefore reads "1 time + 3 y-column(s)" against 2
// declared.
std::string x_lists(int n, int m) {
  return fmt::format(
      "error: <samples><sample>: x lists {} value(s) (1 time + {} y-column(s)) but y/y2..y8 "
      "declare {} column(s); the comma form [t,y1..ym] must repeat every output column exactly",
      n, n - 1, m);
}

// The detail carries the part that varies, counted from 1 with the time as #1, so the first y
// column is compared with value #2.
std::string disagree(std::string_view detail) {
  return fmt::format(
      "error: <samples><sample>: x value {}; the comma form and the y-attributes must agree "
      "exactly",
      detail);
}

// Takes the highest column present and the first one missing, in that order, as the numbers in the
// attribute names.
std::string gap(int present, int missing) {
  return fmt::format(
      "error: <samples><sample>: y-column gap — y{} is present but y{} is missing; the "
      "output-column family must be contiguous (no skipped columns)",
      present, missing);
}

// Covers the comma form first, then column gaps, list syntax, missing attributes and row widths.
// The gap case with y3, y4 and y8 expects y8 and y2, showing that the highest present and the
// lowest missing column are reported. The `Sample X Y y_2` case shows that element and attribute
// names match despite case and underscore, and that the `<note>` beside it is not what gets
// refused. Positions such as 29:49 are byte ranges of the element: the body starts at 20,
// `<samples>` takes 9 bytes, and the sample is 20 bytes long.
TEST(TasksStudy, Samples) {
  run({
      {R"(<samples><sample x="0" y="1"/><sample x="1" y="2"/></samples>)",
       "x=[[0], [1]]; y=[[1], [2]]"},
      {R"(<samples><sample x="0,1,2" y="1" y2="2"/></samples>)", "x=[[0 1 2]]; y=[[1 2]]"},
      {R"(<samples><sample x="0,1,3" y="1" y2="2"/></samples>)", disagree("#3 is 3 but y2 is 2")},
      {R"(<samples><sample x="0,9,2" y="1" y2="2"/></samples>)", disagree("#2 is 9 but y is 1")},
      {R"(<samples><sample x="0,1" y="1" y2="2"/></samples>)", x_lists(2, 2)},
      {R"(<samples><sample x="0,1,2,3" y="1" y2="2"/></samples>)", x_lists(4, 2)},
      // A single y column or a single x value: nothing is compared.
      {R"(<samples><sample x="0,5" y="7"/></samples>)", "x=[[0 5]]; y=[[7]]"},
      {R"(<samples><sample x="0" y="1" y2="2"/></samples>)", "x=[[0]]; y=[[1 2]]"},
      {R"(<samples><sample x="0,nan" y="nan"/></samples>)", "x=[[0 NaN]]; y=[[NaN]]"},
      {R"(<samples><sample x="0,nan,1" y="nan" y2="1"/></samples>)",
       disagree("#2 is NaN but y is NaN")},
      {R"(<samples><sample x="0" y="1" y3="2"/></samples>)", gap(3, 2)},
      {R"(<samples><sample x="0" y="1" y3="1" y4="1" y8="1"/></samples>)", gap(8, 2)},
      {R"(<samples><sample x="0" y="1" y2="1" y4="1"/></samples>)", gap(4, 3)},
      {R"(<samples><sample x="0" y="1" y2=" "/></samples>)", "x=[[0]]; y=[[1]]"},
      {R"(<samples><Sample X="0, 1" Y=" 1 " y_2="2" y3="3"/><note/></samples>)",
       "error: <samples><sample>: x lists 2 value(s) (1 time + 1 y-column(s)) but y/y2..y8 "
       "declare 3 column(s); the comma form [t,y1..ym] must repeat every output column exactly"},
      {R"(<samples><sample x=" 0 , 1 " y="1"/></samples>)", "x=[[0 1]]; y=[[1]]"},
      {R"(<samples><sample x="0,,1" y="1"/></samples>)",
       R"(error: <samples><sample x="0,,1"> is not a number)"},
      {R"(<samples><sample x="0," y="1"/></samples>)",
       R"(error: <samples><sample x="0,"> is not a number)"},
      {R"(<samples><sample x="" y="1"/></samples>)",
       "error: missing required attribute `x` on <samples><sample> at 29:49 — every sample must "
       "carry its abscissa; a dropped row silently changes the fit"},
      {R"(<samples><sample x="0" y=" "/></samples>)",
       "error: missing required attribute `y` on <samples><sample> at 29:50 — every sample must "
       "carry its value; NaN must never be passed to a fit"},
      {R"(<samples><sample x="0" y="1" y2="q"/></samples>)",
       R"(error: <samples><sample y2="q"> is not a number)"},
      {R"(<samples><sample x="0" y="nan"/></samples>)", "x=[[0]]; y=[[NaN]]"},
      {R"(<samples><sample x="0" y="1" y2="2"/><sample x="1" y="1" y2="2" y3="3"/></samples>)",
       "error: <samples>: this <sample> has 3 y-column(s) but the first row declared 2; every "
       "row must stack the same outputs"},
      // A table without samples keeps the earlier one; a later table replaces it.
      {R"(<samples><sample x="1" y="2"/></samples><samples><other/></samples>)",
       "x=[[1]]; y=[[2]]"},
      {R"(<samples><sample x="1" y="2"/></samples><samples><sample x="3" y="4" y2="5"/></samples>)",
       "x=[[3]]; y=[[4 5]]"},
  });
}

// A repeated `<sampling>` or `<surrogate>` shows the last one winning, while `<perturb>` and
// `<metrics>` accumulate over several elements. "+7" and "-0" are accepted as counts, "-1" and
// "1e3" are refused with different messages. An unnamed metric appears as an empty name, whereas a
// child with another element name is passed over.
TEST(TasksStudy, DesignSurrogatePerturbMetrics) {
  run({
      {R"(<sampling size="12"/>)", "sampling=12"},
      {R"(<sampling size=" +7 "/><sampling size="-0"/>)", "sampling=0"},
      {R"(<sampling size="-1"/>)", R"(error: <sampling size="-1"> is not a non-negative integer)"},
      {R"(<Sampling size="1e3"/>)", R"(error: <sampling size="1e3"> is not an integer)"},
      {R"(<sampling size=""/>)",
       "error: missing required attribute `size` on <sampling> at 20:39 — the DOE sample count "
       "has no size; a defaulted count silently fixes how many samples the design draws (the "
       "canonical XSD marks `sampling/@size` required)"},
      {R"(<surrogate/>)", "surrogate=('lsq', 1)"},
      {R"(<surrogate method="" degree="3"/>)", "surrogate=('', 3)"},
      {R"(<surrogate method="rbf"/><surrogate degree="2"/>)", "surrogate=('lsq', 2)"},
      {R"(<surrogate degree="-2"/>)",
       R"(error: <surrogate degree="-2"> is not a non-negative integer)"},
      {R"(<perturb name="k" fraction="0.1"/><perturb/>)", "perturb=['k' 0.1, '' 0]"},
      {R"(<perturb fraction="x"/>)", R"(error: <perturb fraction="x"> is not a number)"},
      {R"(<metrics><metric name="rmse"/><other name="z"/><Metric/></metrics><metrics><metric name="mae"/></metrics>)",
       "metrics=['rmse', '', 'mae']"},
  });
}

// Pins the edges of the bound and rate checks. Equal estimate bounds of 0 and 0 are accepted, 2
// over 1 is refused, and a NaN bound passes because comparing with NaN is false. A decision keeps
// its bounds as read, so 5 and 1 come back in that order, and a rate of -0 keeps its sign in the
// summary. For objectives, "MAX" does not maximise, a comment before the text leaves the objective
// empty, and a second objective without a direction clears the first one's maximise flag.
TEST(TasksStudy, EstimatesDecisionsObjective) {
  run({
      {R"(<estimate name="k"/><estimate name="c" initial="0.5" lowerBound="0" upperBound="0" weight="2"/>)",
       "estimates=[k init=0 [-, -] w=-, c init=0.5 [0, 0] w=2]"},
      {R"(<estimate name="k" lowerBound="nan" upperBound="1"/>)",
       "estimates=[k init=0 [NaN, 1] w=-]"},
      {R"(<estimate name="k" lowerBound="2" upperBound="1"/>)",
       R"(error: <estimate name="k"> has lowerBound=2 > upperBound=1: an empty box cannot be fitted)"},
      {R"(<estimate name="k" weight="-1"/>)",
       R"(error: <estimate> weight="-1": weight must be a finite positive number (got -1); 0 / negative / NaN silently degenerates the fit)"},
      {R"(<estimate initial="1"/>)",
       "error: missing required attribute `name` on <estimate> at 20:43 — an estimate without a "
       "parameter path cannot be fitted"},
      {R"(<estimate name=" "/>)",
       "error: missing required attribute `name` on <estimate> at 20:40 — an empty estimate path "
       "cannot be fitted"},
      {R"(<decision name="u"/><decision rate="-0" lower="5" upper="1"/>)",
       "decisions=['u' rate=- [-inf, inf], '' rate=-0 [5, 1]]"},
      {R"(<decision name="u" rate="-1"/>)",
       R"(error: <decision name="u"> rate must be finite and ≥ 0 (got -1))"},
      {R"(<decision name="u" rate="inf"/>)",
       R"(error: <decision name="u"> rate must be finite and ≥ 0 (got inf))"},
      {R"(<objective direction="MAX"> a + b </objective>)", "objective='a + b'"},
      {R"(<objective direction="max">cost</objective>)", "objective='cost'; maximize"},
      {R"(<objective><!-- c -->x</objective>)", "objective=''"},
      {R"(<objective direction="max">a</objective><objective>b</objective>)", "objective='b'"},
      {R"(<constraints><constraint> x &lt; 1 </constraint><c>y</c><constraint/></constraints>)",
       "constraints=['x < 1', '']"},
  });
}

// Texts are trimmed, and entries left with neither name nor value vanish, while half-filled ones
// stay. `hyper-Params` is still recognised as the same element. In the last case the valid
// parameter before `<hp>` does not soften the result, since one wrong child refuses the element.
TEST(TasksStudy, HyperParams) {
  run({
      {R"(<hyperParams><param name=" lr " value=" 0.1 "/><param/><param name=" "/></hyperParams>)",
       "hyper=['lr'='0.1']"},
      {R"(<hyper-Params><param name="a"/><Param value="3"/></hyper-Params>)",
       "hyper=['a'='', ''='3']"},
      {R"(<hyperParams><param name="a"/><hp name="b"/></hyperParams>)",
       R"(error: <hp> is not a valid child of <hyperParams> (expected <param name="…" value="…">))"},
  });
}

// These cases need attributes on the `<task>` itself, so they use their own table and the
// two-argument read_one. The attribute moves the byte positions: ` kind="estimation"` adds 18
// bytes, so the body starts at 38 and the first `<var>`, after the 14 bytes of `<initialState>`,
// at 52.
TEST(TasksStudy, InitialState) {
  struct KindCase {
    std::string_view attrs, body;
    std::string want;
  };
  // The text holds a placeholder for the kind, as a quoted name in Some(...) or as None.
  // "Estimation" gives None because kind names are matched exactly, and its empty element shows
  // that the kind is checked before emptiness.
  const std::string only_estimation =
      "error: <initialState> is only valid on <task kind=\"estimation\"> (got kind={}); another "
      "kind would silently ignore it";
  // fmt checks format strings at compile time; this one is a std::string built at run time, so it
  // has to be wrapped in fmt::runtime.
  const auto on_kind = [&](std::string_view got) {
    return fmt::format(fmt::runtime(only_estimation), got);
  };
  const std::vector<KindCase> cases = {
      {R"(kind="estimation")",
       R"(<initialState><var name="x" value="1"/><var name="a.b" value=" -2.5 "/></initialState>)",
       "kind=estimation; initial=[x=1, a.b=-2.5]"},
      {R"(kind="optimize")", R"(<initialState><var name="x" value="1"/></initialState>)",
       on_kind(R"(Some("optimize"))")},
      {"", R"(<initialState><var name="x" value="1"/></initialState>)", on_kind("None")},
      {R"(kind="Estimation")", R"(<initialState/>)", on_kind("None")},
      {R"(kind="estimation")",
       R"(<initialState><var name="x" value="1"/><var name="x" value="2"/></initialState>)",
       "error: <initialState> names `x` more than once; duplicate paths make the effective value "
       "order-dependent"},
      {R"(kind="estimation")", R"(<initialState><var name="x" value="inf"/></initialState>)",
       "error: <initialState><var name=\"x\" value=\"inf\"> is not finite; a NaN/Inf start "
       "would poison every rollout"},
      {R"(kind="estimation")", R"(<initialState/>)",
       "error: <initialState> is empty; omit the element to use the model's declared initial= "
       "values, or name at least one variable"},
      {R"(kind="estimation")",
       R"(<initialState><var name="x" value="1"/></initialState><initialState><var name="y" value="1"/></initialState>)",
       "error: <task> has more than one <initialState>: the rollout start must be declared once"},
      // Every child's name is checked before any <var> is read.
      {R"(kind="estimation")",
       R"(<initialState><var name="x" value="abc"/><state name="y"/></initialState>)",
       "error: <state> is not a valid child of <initialState> (expected <var name=\"…\" "
       "value=\"…\">)"},
      {R"(kind="estimation")", R"(<initialState><var name="x" value="abc"/></initialState>)",
       R"(error: <initialState><var value="abc"> is not a number)"},
      {R"(kind="estimation")", R"(<initialState><var name="x"/></initialState>)",
       "error: missing required attribute `value` on <initialState><var> at 52:67 — every "
       "<initialState><var> needs a value; a missing one would silently leave the variable at "
       "its declared initial="},
      {R"(kind="estimation")", R"(<initialState><var value="1"/></initialState>)",
       "error: missing required attribute `name` on <initialState><var> at 52:68 — an initial "
       "value without a variable path cannot seed the rollout"},
      {R"(kind="estimation")", R"(<initialState><var name="" value="1"/></initialState>)",
       "error: missing required attribute `name` on <initialState><var> at 52:76 — an empty "
       "initial-state path cannot seed the rollout"},
  };
  for (const KindCase& c : cases) {
    // Attributes and body are both traced, since the same body can succeed or fail depending on
    // the kind.
    SCOPED_TRACE(fmt::format("{} {}", c.attrs, c.body));
    EXPECT_EQ(read_one(c.body, c.attrs), c.want);
  }
}

}  // namespace
}  // namespace kivo_syntax::tasks::study
