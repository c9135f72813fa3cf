// Tests of the compute-task section reader: finding the section in task,
// model and project documents, the whole-document refusals, the task
// attributes and the order of tasks.
#include "kivo_syntax/tasks/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/test_support.hpp"
#include "kivo_syntax/tasks/task_test_support.hpp"

namespace kivo_syntax::tasks::parse {
namespace {

using test_support::dump;

// The section's attributes and each task's dump in braces, or the refusal.
std::string doc_outcome(std::string_view text) {
  // Both outcomes are flattened into one string, so success and refusal cases share one table and
  // one comparison. A refusal returns before anything about tasks is printed.
  auto r = parse_tasks(text);
  if (!r.ok()) return "error: " + parser::errors::to_text(r.error());
  // The section attributes print as an empty text when absent, so `<ComputeTasks/>` and a section
  // with `name=""` look the same here. Task dumps do keep that difference: `target=""` on a task
  // shows up as `target=`.
  std::string out = fmt::format("name='{}' target='{}' description='{}' tasks=", r->name,
                                r->target, r->description);
  // Tasks follow each other without a separator, in list order. A task with nothing to show still
  // leaves its braces, so `{}` means one task and an empty tail means none.
  for (const Task& t : r->tasks) out += "{" + dump(t) + "}";
  return out;
}

// Holds views only. A `want` built at run time has to be a named string that outlives the call to
// run, as unknown_mode and unknown_unnamed do in TaskAttributes.
struct Case {
  std::string_view what;
  std::string_view doc;
  std::string_view want;
};

// EXPECT_EQ does not stop the loop, so one run reports each failing case, and the trace adds the
// case's label and document to the message.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.what, c.doc));
    EXPECT_EQ(doc_outcome(c.doc), c.want);
  }
}

// Pins which element is chosen as the section. The ignored second section carries a `bogus`
// attribute on its task: reading it would end in an unknown-attribute refusal, so the successful
// outcome proves that the search stops at the first section. The nested spelling `compute-Tasks`
// is accepted although `compute-tasks` is refused in the next test, so the legacy check looks at
// the spelling as written and not at the comparison form.
TEST(TasksParse, FindsTheSection) {
  run({
      {"task document, other children ignored",
       R"(<computeTasks name="n" target="S" description="d"><note/><!-- c --></computeTasks>)",
       "name='n' target='S' description='d' tasks="},
      {"section attributes in comparison form",
       R"(<compute_tasks Target="S"><task name="a"/></compute_tasks>)",
       "name='' target='S' description='' tasks={name=a}"},
      {"spelling outside the legacy table", R"(<ComputeTasks/>)",
       "name='' target='' description='' tasks="},
      {"model document with a nested section",
       R"(<kivo name="m"><system name="S"/><computeTasks target="S"><task name="run" kind="simulate"/></computeTasks></kivo>)",
       "name='' target='S' description='' tasks={name=run; kind=simulate}"},
      // Document order is depth first: the section two levels down comes
      // before a later section directly under the root.
      {"project, first section in document order",
       R"(<project><a><b><computeTasks target="deep"><task name="t1"/></computeTasks></b></a><computeTasks target="late"><task name="t2"/></computeTasks></project>)",
       "name='' target='deep' description='' tasks={name=t1}"},
      {"model document, second section ignored",
       R"(<kivo><computeTasks target="one"/><computeTasks target="two"><task name="x" bogus="1"/></computeTasks></kivo>)",
       "name='' target='one' description='' tasks="},
      {"root kind in comparison form", R"(<Ki_vo><x><compute-Tasks target="s"/></x></Ki_vo>)",
       "name='' target='s' description='' tasks="},
  });
}

// Pins the refusals and which one wins. Spans are byte offsets with an exclusive end and cover the
// whole element: in the nested legacy case `<kivo><a/>` takes 10 bytes and the start and end tags
// take 15 and 16, giving 10:41. A missing section is reported ahead of a `<tasks>` element, while
// a `<tasks>` element is refused wherever it stands once a section exists. That message prints
// `<tasks>` whatever the spelling in the document, as `<Ta_sks/>` shows.
TEST(TasksParse, RefusesTheDocument) {
  run({
      {"legacy root", R"(<compute-tasks/>)",
       "error: legacy spelling `<compute-tasks>` at 0:16 — use `<computeTasks>` (compatibility "
       "expressions are no longer accepted)"},
      {"legacy root names the shared table's canonical form", R"(<connectRule/>)",
       "error: legacy spelling `<connectRule>` at 0:14 — use `<connectRules>` (compatibility "
       "expressions are no longer accepted)"},
      {"legacy nested section", R"(<kivo><a/><compute-tasks></compute-tasks></kivo>)",
       "error: legacy spelling `<compute-tasks>` at 10:41 — use `<computeTasks>` (compatibility "
       "expressions are no longer accepted)"},
      {"model document without a section", R"(<kivo><system/></kivo>)",
       "error: xml: no <computeTasks> in <kivo> document"},
      {"root named as written", R"(<Project/>)",
       "error: xml: no <computeTasks> in <Project> document"},
      {"a <tasks> without a section is reported as no section", R"(<kivo><tasks/></kivo>)",
       "error: xml: no <computeTasks> in <kivo> document"},
      {"other root", R"(<model><computeTasks/></model>)",
       "error: xml: expected a <computeTasks> sibling root, found <model>"},
      {"tasks wrapper inside the section",
       R"(<computeTasks><tasks><task/></tasks></computeTasks>)",
       "error: legacy spelling `<tasks>` at 14:36 — use `<computeTasks (a direct section, not "
       "wrapped in <tasks>)>` (compatibility expressions are no longer accepted)"},
      {"tasks element anywhere else, before the section",
       R"(<kivo><system><Ta_sks/></system><computeTasks><task name="ok"/></computeTasks></kivo>)",
       "error: legacy spelling `<tasks>` at 14:23 — use `<computeTasks (a direct section, not "
       "wrapped in <tasks>)>` (compatibility expressions are no longer accepted)"},
      {"tasks element after the section",
       R"(<kivo><computeTasks/><x><y><tasks/></y></x></kivo>)",
       "error: legacy spelling `<tasks>` at 27:35 — use `<computeTasks (a direct section, not "
       "wrapped in <tasks>)>` (compatibility expressions are no longer accepted)"},
      {"tasks as a task child", R"(<computeTasks><task><TASKS/></task></computeTasks>)",
       "error: legacy spelling `<tasks>` at 20:28 — use `<computeTasks (a direct section, not "
       "wrapped in <tasks>)>` (compatibility expressions are no longer accepted)"},
  });
  // An unclosed element and a document type declaration must both surface as `xml:` errors. Only
  // the prefix is compared, which leaves the wording of the detail open.
  for (const std::string_view bad :
       {std::string_view("<computeTasks>"), std::string_view("<!DOCTYPE c><computeTasks/>")}) {
    SCOPED_TRACE(bad);
    const std::string got = doc_outcome(bad);
    EXPECT_TRUE(got.starts_with("error: xml: ")) << got;
  }
}

// Covers three different matching rules: attribute names match in comparison form, flag values are
// trimmed and matched without regard to case, and kind values must match exactly.
TEST(TasksParse, TaskAttributes) {
  // The list exactly as the refusal prints it, with quotes and brackets. It includes the three
  // `out…` names, which are accepted on a task but do not reach its dump.
  constexpr std::string_view kAccepted =
      R"(["name", "kind", "description", "target", "steady", "identifiability", "outState", "outKind", "outSystem"])";
  // The span covers the element through its end tag: `<computeTasks>` is 14 bytes and the task
  // with `</task>` is 47, hence 14:61.
  const std::string unknown_mode = fmt::format(
      "error: unknown attribute `mode` on <task 'a'> at 14:61 — canonical attributes are {} "
      "(canonical XSD does not accept the legacy spelling `mode`; silently dropping it is silent "
      "degradation, which is forbidden — fix the spelling or remove the attribute)",
      kAccepted);
  // Without a `name` the task is shown with empty quotes, and the attribute is quoted as written,
  // with its capital letter.
  const std::string unknown_unnamed = fmt::format(
      "error: unknown attribute `Kind2` on <task ''> at 14:31 — canonical attributes are {} "
      "(canonical XSD does not accept the legacy spelling `Kind2`; silently dropping it is "
      "silent degradation, which is forbidden — fix the spelling or remove the attribute)",
      kAccepted);
  // The outcomes that are easy to misread are the silent ones. A kind such as `Simulate` or `
  // simulate` is neither an error nor normalized; the task simply has no kind. A false flag is not
  // dumped, so `steady=""` and `identifiability="0"` together give `{}`. A flag text that is
  // neither blank nor a boolean is refused instead.
  const std::vector<Case> cases = {
      {"all attributes",
       R"(<computeTasks><task name="a" kind="estimation" target="S" description="fit k" steady=" TRUE " identifiability="1"/></computeTasks>)",
       "name='' target='' description='' tasks={name=a; kind=estimation; target=S; "
       "description=fit k; steady; identifiability}"},
      {"accepted spellings, out* attributes not read",
       R"(<computeTasks><Task NAME="a" out_state="s" OutKind="k" out-system="y"/></computeTasks>)",
       "name='' target='' description='' tasks={name=a}"},
      {"empty target is present", R"(<computeTasks><task target=""/></computeTasks>)",
       "name='' target='' description='' tasks={target=}"},
      {"kinds outside the ten names give no kind",
       R"(<computeTasks><task name="1" kind="Simulate"/><task name="2" kind=" simulate"/><task name="3"/><task name="4" kind=""/></computeTasks>)",
       "name='' target='' description='' tasks={name=1}{name=2}{name=3}{name=4}"},
      {"blank flag is false", R"(<computeTasks><task steady="" identifiability="0"/></computeTasks>)",
       "name='' target='' description='' tasks={}"},
      {"flag that is no boolean", R"(<computeTasks><task steady="yes"/></computeTasks>)",
       R"(error: <task steady="yes"> is not a boolean (true/false/1/0))"},
      {"flag refusal names the element as written",
       R"(<computeTasks><TASK identifiability="on"/></computeTasks>)",
       R"(error: <TASK identifiability="on"> is not a boolean (true/false/1/0))"},
      {"unknown attribute with the accepted list",
       R"(<computeTasks><task name="a" kind="simulate" mode="x"></task></computeTasks>)",
       unknown_mode},
      {"unknown attribute on a task without name",
       R"(<computeTasks><task Kind2="x"/></computeTasks>)", unknown_unnamed},
  };
  run(cases);
}

// A word of the description that starts with `dispatch=` refuses the document. The match respects
// case and must begin at the start of a word, so `Dispatch=estimation` and `xdispatch=estimation`
// remain plain description text.
TEST(TasksParse, LegacyDispatchWord) {
  // `found` is the whole offending word, while `span` is that of the `<task>` element holding it,
  // not of the word. In the first case 14 bytes precede a task element of 52 bytes, giving 14:66.
  const auto refusal = [](std::string_view found, std::string_view span, std::string_view use) {
    return fmt::format(
        "error: legacy dispatch channel `{}` at {} — the compute-task kind is the `kind=` "
        "attribute now: use `{}` (the `dispatch=` string channel is gone — no compatibility "
        "alias, no parallel track)",
        found, span, use);
  };
  // The suggestion for a value outside the accepted kinds. It is expected for
  // `dispatch=dispatch=fit` too, which pins that the prefix is stripped repeatedly: removing it
  // once would leave `dispatch=fit` as the kind.
  const std::string unknown_fit =
      "kind=\"fit\" (unknown kind — accepted: simulate, sensitivity, estimation, optimize, "
      "control, surrogate, validation, forecast, data, decision)";
  // A bare `dispatch=` still counts as a dispatch word, with an empty kind to report.
  const std::string unknown_empty =
      "kind=\"\" (unknown kind — accepted: simulate, sensitivity, estimation, optimize, "
      "control, surrogate, validation, forecast, data, decision)";
  // Owning strings are needed because refusal returns temporaries, which a Case would only view.
  // Some literals are split right after a hex escape because the `d` of `dispatch` is itself a hex
  // digit and would be read as part of the escape. The ideographic space takes three bytes and the
  // no-break space two, so that task is 42 bytes long and its span is 14:56; counting characters
  // would give 14:53.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(<computeTasks><task description="legacy dispatch=estimation run"/></computeTasks>)",
       refusal("dispatch=estimation", "14:66", "kind=\"estimation\"")},
      {R"(<computeTasks><task description="dispatch=dispatch=fit"/></computeTasks>)",
       refusal("dispatch=dispatch=fit", "14:57", unknown_fit)},
      {R"(<computeTasks><task description="dispatch="/></computeTasks>)",
       refusal("dispatch=", "14:45", unknown_empty)},
      // Only the first such word counts, and it is checked before the
      // attribute whitelist.
      {R"(<computeTasks><task mode="x" description="a dispatch=data dispatch=x"/></computeTasks>)",
       refusal("dispatch=data", "14:71", "kind=\"data\"")},
      // Words split at Unicode white space: ideographic space, no-break space.
      {"<computeTasks><task description=\"a\xE3\x80\x80" "dispatch=data\xC2\xA0z\"/></computeTasks>",
       refusal("dispatch=data", "14:56", "kind=\"data\"")},
      {R"(<computeTasks><task description="Dispatch=estimation xdispatch=estimation"/></computeTasks>)",
       "name='' target='' description='' tasks={description=Dispatch=estimation "
       "xdispatch=estimation}"},
      // A zero-width space is no white space: one word, no refusal.
      {"<computeTasks><task description=\"a\xE2\x80\x8B" "dispatch=data\"/></computeTasks>",
       "name='' target='' description='' tasks={description=a\xE2\x80\x8B" "dispatch=data}"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(doc_outcome(doc), want);
  }
}

// The order cases use names that are out of alphabetical order, so sorting would show. A lone
// `<output>` and a later `<outputs>` feed the same list, giving `[y, x]`. In the failing case the
// valid first task is not reported at all, and the span 48:56 is that of the 8-byte `<tspan/>`,
// not of its task.
TEST(TasksParse, OrderAndWholeReadFailure) {
  run({
      {"tasks and their lists keep document order; non-task children skipped",
       R"(<computeTasks><task name="b"><output name="y"/><metrics><metric name="m2"/><metric name="m1"/></metrics><outputs><var name="x"/></outputs></task><!-- c -->text<other/><task name="a"/></computeTasks>)",
       "name='' target='' description='' tasks={name=b; outputs=[y, x]; weights=[-, -]; "
       "metrics=['m2', 'm1']}{name=a}"},
      {"unknown task children ignored",
       R"(<computeTasks><task name="a"><unknown to="x"/><tspan2/></task></computeTasks>)",
       "name='' target='' description='' tasks={name=a}"},
      {"a failing later task fails the whole read",
       R"(<computeTasks><task name="ok"/><task name="bad"><tspan/></task></computeTasks>)",
       "error: missing required attribute `to` on <tspan> at 48:56 — the integration span has "
       "no end; a defaulted end silently changes the window the solver integrates over (the "
       "canonical XSD marks `tspan/@to` required)"},
  });
}

// The document reader hands the section element of a model document to
// parse_task_children and checks wrappers with reject_tasks_wrapper.
TEST(TasksParse, SectionOfAModelDocument) {
  // The tree stays in a named local because the section node taken from it is used until the end
  // of the test.
  const xml::Tree t = parser::test_support::load(
      R"(<kivo><computeTasks><task name="s" kind="control"><mpc N="3"/></task><tasks/><task name="e" kind="Estimation"/></computeTasks></kivo>)");
  const xml::Node section = parser::common::children(parser::test_support::root(t)).front();
  // The `<tasks/>` between the two tasks is skipped like other non-task children.
  // parse_task_children does not refuse wrappers, so a caller that needs that refusal has to call
  // reject_tasks_wrapper as well.
  auto tasks = parse_task_children(section);
  // Fatal on purpose: the lines below dereference the result and index into its list.
  ASSERT_TRUE(tasks.ok()) << parser::errors::to_text(tasks.error());
  ASSERT_EQ(tasks->size(), 2u);
  // Only `N` is written in the document; the other values in the dump are the defaults of `<mpc>`.
  EXPECT_EQ(dump((*tasks)[0]), "name=s; kind=control; mpc N=3 dt=1 mode=linear rho=1 w+=1 w-=1");
  // `Estimation` is not an exact kind name, so only the task's name remains.
  EXPECT_EQ(dump((*tasks)[1]), "name=e");

  // The same section that was just read successfully is refused here. The span counts from the
  // start of the document, not of the section: 6 bytes for `<kivo>`, 14 for `<computeTasks>` and
  // 49 for the first task put `<tasks/>` at 69:77.
  const auto wrapped = reject_tasks_wrapper(section);
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(parser::errors::to_text(wrapped.error()),
            "legacy spelling `<tasks>` at 69:77 — use `<computeTasks (a direct section, not "
            "wrapped in <tasks>)>` (compatibility expressions are no longer accepted)");
  // The counterpart without a wrapper: a `<task>` element must not be taken for `<tasks>`. The
  // walk starts from the document here instead of from the section.
  const xml::Tree clean = parser::test_support::load(R"(<computeTasks><task/></computeTasks>)");
  EXPECT_TRUE(reject_tasks_wrapper(clean.document()).ok());
}

}  // namespace
}  // namespace kivo_syntax::tasks::parse
