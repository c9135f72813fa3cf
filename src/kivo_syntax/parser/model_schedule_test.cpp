// Tests of the schedule reader: the steps read, the running time and the
// pending label across sequences and sections, and the exact refusals.
#include "kivo_syntax/parser/model_schedule.hpp"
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

namespace kivo_syntax::parser::model {
namespace {

using kivo_core::surface_expr::to_text;
using test_support::load;
using test_support::root;
namespace sched = kivo_core::init_schedule;

std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

std::string target_text(const kivo_core::Endpoint& ep) {
  std::string out = ep.instance;
  for (const std::string& p : ep.path) out += "." + p;
  return fmt::format("{}[{}]", out, ep.path.size());
}

std::string step_text(const kivo_core::ScheduleStep& step) {
  if (const auto* f = std::get_if<sched::ContinueFor>(&step)) {
    return fmt::format("for {} label={} solver={}", f->duration, opt(f->label), opt(f->solver));
  }
  if (const auto* u = std::get_if<sched::ContinueUntil>(&step)) {
    return fmt::format("until {} {} label={} text='{}'", u->max_time, to_text(u->condition),
                       opt(u->label), u->condition_text);
  }
  if (const auto* r = std::get_if<sched::Reset>(&step)) {
    return fmt::format("reset@{} {}={}", r->at, target_text(r->target), to_text(r->value));
  }
  if (const auto* s = std::get_if<sched::Stop>(&step)) return fmt::format("stop@{}", s->at);
  return "reassign";
}

struct Case {
  std::string_view doc;
  // The steps read from every `schedule` child of the root, one section
  // after the other, or the error text; {0} and {1} stand for "S:E" and the
  // debug form of the span of the first element from `begin` to `end`.
  std::string_view want;
  std::string_view begin = "";
  std::string_view end = "/>";
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string want(c.want);
    if (!c.begin.empty()) {
      const size_t s = c.doc.find(c.begin);
      const size_t e = s == std::string_view::npos ? s : c.doc.find(c.end, s);
      if (e == std::string_view::npos) throw std::logic_error("needle not in test document");
      const kivo_core::Span span = kivo_core::Span::from_offsets(s, e + c.end.size());
      want = fmt::format(fmt::runtime(want), kivo_core::span::text(span),
                         kivo_core::span::debug_text(span));
    }
    const xml::Tree t = load(c.doc);
    std::vector<kivo_core::ScheduleStep> steps;
    std::string got;
    for (Node section : root(t).element_children()) {
      const auto r = read_schedule(section, steps);
      if (!r.ok()) {
        got = to_text(r.error());
        break;
      }
    }
    if (got.empty()) {
      for (const auto& s : steps) got += (got.empty() ? "" : "; ") + step_text(s);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ModelScheduleRead, StepsAndRunningTime) {
  run({
      {R"(<m><schedule><sequence><call method="m"/><continueFor time="5"/><reset path="a.x" value="1"/><continueUntil condition=" x > 1 " maxTime=" 10 "/><stop/></sequence></schedule></m>)",
       "for 5 label='m' solver=-; reset@5 a.x[1]=1; until 10 >(x, 1) label=- text='x > 1'; "
       "stop@15"},
      // Time and label carry over between sequences; a second section
      // starts afresh; other children of a section are skipped.
      {R"(<m><schedule><sequence><continueFor time="2"/><call method="a"/></sequence><comment/><Sequence><continue_for time="3" solver=" ida "/><stop/></Sequence></schedule><schedule><sequence><stop/></sequence></schedule></m>)",
       "for 2 label=- solver=-; for 3 label='a' solver='ida'; stop@5; stop@0"},
      // Without a time a segment lasts 0; a blank solver is absent; two
      // calls in a row keep the second label; an empty method names ''.
      {R"(<m><schedule><sequence><call method="x"/><call method="y"/><ContinueFor solver="  "/><call/><continueUntil condition="t>=1" maxTime="2.5"/><stop/></sequence></schedule></m>)",
       "for 0 label='y' solver=-; until 2.5 >=(t, 1) label='' text='t>=1'; stop@2.5"},
      // A reset without a value resets to 0.0 and keeps the pending label;
      // a path ending in a dot has one empty piece.
      {R"(<m><schedule><sequence><call method="m"/><reset path="a."/><reset path="b.c.d" value="2*k"/><continueFor time="1e-1"/></sequence></schedule></m>)",
       "reset@0 a.[1]=0; reset@0 b.c.d[2]=(2 * k); for 0.1 label='m' solver=-"},
  });
}

TEST(ModelScheduleRead, Refusals) {
  const std::string not_canonical =
      "<schedule> step `<{}>` at {{1}} is not a canonical step (call / continueFor / "
      "continueUntil / reset / stop)";
  const std::string wait = fmt::format(fmt::runtime(not_canonical), "wait");
  const std::string comment = fmt::format(fmt::runtime(not_canonical), "comment");
  const std::string missing_max =
      "<schedule> <continueUntil>: missing maxTime=\"...\" (the kebab `max-time=` spelling is "
      "rejected upstream — the canonical attribute is `maxTime=`, XSD "
      "kivo-canonical-basic.xsd:1689)";
  const std::string bad_time =
      "<schedule> <continueFor time={}> at {{0}}: the time must be a non-negative decimal number "
      "of seconds (e.g. `5` or `2.5e-3`); reading it as 0 would silently skip the segment";
  run({
      {R"(<m><schedule><sequence><wait/></sequence></schedule></m>)", wait, "<wait"},
      {R"(<m><schedule><sequence><stop/><comment>x</comment></sequence></schedule></m>)", comment,
       "<comment", "</comment>"},
      {R"(<m><schedule><sequence><Continue time="1"/></sequence></schedule></m>)",
       "legacy spelling `<Continue>` at {0} — use `<continueFor>` (compatibility expressions are "
       "no longer accepted)",
       "<Continue"},
      {R"(<m><schedule><sequence><reassign path="a.x"/></sequence></schedule></m>)",
       "legacy spelling `<reassign>` at {0} — use `<reset>` (compatibility expressions are no "
       "longer accepted)",
       "<reassign"},
      {R"(<m><schedule><sequence><continueUntil maxTime="1"/></sequence></schedule></m>)",
       "<schedule> <continueUntil>: missing condition=\"...\""},
      {R"(<m><schedule><sequence><continueUntil condition="  " maxTime="1"/></sequence></schedule></m>)",
       "<schedule> <continueUntil>: missing condition=\"...\""},
      // The condition is checked before the limit.
      {R"(<m><schedule><sequence><continueUntil condition="x >"/></sequence></schedule></m>)",
       "expression: <schedule> <continueUntil>: condition \"x >\": empty expression"},
      {R"(<m><schedule><sequence><continueUntil condition="x > 1"/></sequence></schedule></m>)",
       missing_max},
      {R"(<m><schedule><sequence><continueUntil condition="x > 1" maxTime="1 s"/></sequence></schedule></m>)",
       "<schedule> <continueUntil>: maxTime \"1 s\" is not a number"},
      {R"(<m><schedule><sequence><continueUntil condition="x > 1" maxTime="NaN"/></sequence></schedule></m>)",
       "<schedule> <continueUntil>: maxTime \"NaN\" is not a number"},
      {R"(<m><schedule><sequence><reset value="1"/></sequence></schedule></m>)",
       "<schedule> <reset>: missing path=\"...\""},
      {R"(<m><schedule><sequence><Reset path="x"/></sequence></schedule></m>)",
       "<schedule> <reset>: path \"x\" must be `inst.path[.sub]`"},
      {R"(<m><schedule><sequence><reset path=".x"/></sequence></schedule></m>)",
       "<schedule> <reset>: path \".x\" must be `inst.path[.sub]`"},
      // The value is read before the path's form is checked.
      {R"(<m><schedule><sequence><reset path="x" value="1 +"/></sequence></schedule></m>)",
       "expression: <schedule> <reset>: value \"1 +\": empty expression"},
      // A label must reach an integration step of its own section.
      {R"(<m><schedule><sequence><continueFor time="1"/><call method="late"/><stop/></sequence></schedule><schedule><sequence><continueFor time="1"/></sequence></schedule></m>)",
       "<schedule> <call method=\"late\"> has no following <continueFor>/<continueUntil>; its "
       "label would be dropped"},
      // A time that is written must read as a duration.
      {R"(<m><schedule><sequence><continueFor time="abc"/></sequence></schedule></m>)",
       fmt::format(fmt::runtime(bad_time), "\"abc\""), "<continueFor"},
      {R"(<m><schedule><sequence><continueFor time=""/></sequence></schedule></m>)",
       fmt::format(fmt::runtime(bad_time), "\"\""), "<continueFor"},
      {R"(<m><schedule><sequence><continueFor time=" 5"/></sequence></schedule></m>)",
       fmt::format(fmt::runtime(bad_time), "\" 5\""), "<continueFor"},
      {R"(<m><schedule><sequence><continueFor time="-1"/></sequence></schedule></m>)",
       fmt::format(fmt::runtime(bad_time), "\"-1\""), "<continueFor"},
      {R"(<m><schedule><sequence><continueFor time="nan"/></sequence></schedule></m>)",
       fmt::format(fmt::runtime(bad_time), "\"nan\""), "<continueFor"},
  });
}

}  // namespace
}  // namespace kivo_syntax::parser::model
