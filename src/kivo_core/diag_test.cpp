// Tests of findings: display text, merging of repeats, enforcement and the
// per-thread silencing of warnings.
#include "kivo_core/diag.hpp"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"

namespace {

using kivo_core::diag::enforce;
using kivo_core::diag::Findings;
using kivo_core::diag::render_all;
using kivo_core::diag::Severity;
using kivo_core::diag::set_warnings_suppressed;
using kivo_core::diag::VerifyError;
using kivo_core::diag::WarningSilencer;
using kivo_core::diag::warnings_suppressed;

// Takes the severity first, although `VerifyError` declares it third. `pass` and `code` stay
// views, so callers must hand in text that outlives the finding, as the literals here do. The
// defaults give no advice and a count of one, so comparing a whole finding with `==` checks those
// two fields as well.
VerifyError finding(Severity s, std::string_view pass, std::string_view code, std::string location,
                    std::string message, std::string advice = {}, std::uint32_t count = 1) {
  return VerifyError{pass, code, s, std::move(location), std::move(message), std::move(advice), count};
}

// Runs enforce with the diagnostics sink captured and gives back what it wrote.
struct Enforced {
  bool ok;
  // Stays empty when `enforce` succeeds, so it means something only when `ok` is false.
  std::vector<VerifyError> failure;
  std::string printed;
};

// The capture has to exist before `enforce` runs and must still be alive when its text is read, so
// the text is copied into the result before the function returns.
Enforced run_enforce(std::vector<VerifyError> list) {
  kivo_core::sink::Capture cap;
  auto r = enforce(std::move(list));
  Enforced out{r.ok(), {}, cap.text()};
  // `error()` is asked for only after a failure; moving it out hands over the list without copying
  // the findings.
  if (!r.ok()) out.failure = std::move(r).error();
  return out;
}

TEST(DiagDisplay, ExactTexts) {
  struct Case {
    const char* name;
    VerifyError e;
    std::string expected;
  };
  // The cases vary the optional parts separately: advice with a count, neither of them, advice
  // alone, and a count alone. Two is the smallest count that gets a suffix.
  const Case cases[] = {
      {"error with advice merged from three",
       finding(Severity::Error, "verify_core", "I14", "row 3", "`simplify` is not idempotent",
               "fix the rewrite (a second pass changed the expression)", 3),
       "error: verify_core[I14]: `simplify` is not idempotent at row 3 — fix the rewrite (a second "
       "pass changed the expression)（共 3 处）"},
      {"single warning without advice ends at its location",
       finding(Severity::Warning, "verify_src", "S02", "line 4", "unused parameter `k`"),
       "warning: verify_src[S02]: unused parameter `k` at line 4"},
      {"advice without count suffix",
       finding(Severity::Warning, "verify_hir", "H7", "model m", "no unit", "add a unit"),
       "warning: verify_hir[H7]: no unit at model m — add a unit"},
      {"count two without advice",
       finding(Severity::Error, "verify_flat", "F1", "x", "unbalanced", "", 2),
       "error: verify_flat[F1]: unbalanced at x（共 2 处）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_text(c.e), c.expected);
    // The formatter passes the text of `to_text` on to the string formatter, so a plain `{}` must
    // yield the same bytes.
    EXPECT_EQ(fmt::format("{}", c.e), c.expected);
  }
}

TEST(DiagDisplay, SeverityWordIgnoresWidthAndAlignment) {
  // A string formatter that honoured `{:>12}` would put seven blanks before the five letters of
  // "error". The severity formatter skips the whole specification and copies only the word.
  EXPECT_EQ(fmt::format("[{}|{:>12}|{:<9}]", Severity::Warning, Severity::Error, Severity::Warning),
            "[warning|error|warning]");
}

TEST(DiagFindings, MergesRepeatsOfOneCodeAtOnePlace) {
  Findings f("verify_hir");
  f.add(Severity::Error, "H3", "model a", "first text", "first advice");
  f.add(Severity::Error, "H3", "model b", "other place");
  f.add(Severity::Error, "H4", "model a", "other code");
  // Same code and place as the first call, so it raises that finding's count to 2 and its own
  // texts are dropped.
  f.add(Severity::Error, "H3", "model a", "second text", "second advice");
  // Temporary strings take the other constructor of `TextArg`, the one that gives the text away.
  // They must still match the key made from literals, which brings the count to 3.
  f.add(Severity::Error, "H3", std::string("model a"), std::string("third text"));

  // Five calls leave three findings in order of first occurrence: H3 at model a, H3 at model b,
  // then H4 at model a.
  const std::vector<VerifyError> items = std::move(f).into_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], finding(Severity::Error, "verify_hir", "H3", "model a", "first text",
                              "first advice", 3));
  EXPECT_EQ(items[1], finding(Severity::Error, "verify_hir", "H3", "model b", "other place"));
  EXPECT_EQ(items[2], finding(Severity::Error, "verify_hir", "H4", "model a", "other code"));
  EXPECT_EQ(to_text(items[0]),
            "error: verify_hir[H3]: first text at model a — first advice（共 3 处）");
}

TEST(DiagFindings, KeyDoesNotBlurCodeAndLocation) {
  // Pairs whose texts would run together alike must stay apart.
  Findings f("verify_src");
  // Joined without a separator, this pair and the next would both read "S12x". The two after them
  // would both read "S1", one with an empty location and the other with an empty code.
  f.add(Severity::Warning, "S1", "2x", "a");
  f.add(Severity::Warning, "S12", "x", "b");
  f.add(Severity::Warning, "S1", "", "c");
  f.add(Severity::Warning, "", "S1", "d");
  EXPECT_EQ(f.items().size(), 4u);
  for (const VerifyError& e : f.items()) EXPECT_EQ(e.count, 1u);
}

TEST(DiagFindings, RepeatAsErrorRaisesAWarningToError) {
  struct Case {
    const char* name;
    Severity first, second, merged;
  };
  // Severity can only rise: an error in either position makes the merged finding an error,
  // whichever came first.
  const Case cases[] = {
      {"warning then error", Severity::Warning, Severity::Error, Severity::Error},
      {"error then warning", Severity::Error, Severity::Warning, Severity::Error},
      {"warning then warning", Severity::Warning, Severity::Warning, Severity::Warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Findings f("verify_flat");
    f.add(c.first, "F9", "eq 2", "first", "keep me");
    f.add(c.second, "F9", "eq 2", "second", "drop me");
    ASSERT_EQ(f.items().size(), 1u);
    const VerifyError& e = f.items()[0];
    EXPECT_EQ(e.severity, c.merged);
    EXPECT_EQ(e.count, 2u);
    EXPECT_EQ(e.message, "first");
    EXPECT_EQ(e.advice, "keep me");
    // Moving the list out comes last because `e` refers into it. Passing `enforce` only when the
    // merged severity is a warning shows that the raised severity takes effect there and not just
    // in the field.
    EXPECT_EQ(run_enforce(std::move(f).into_items()).ok, c.merged == Severity::Warning);
  }
}

TEST(DiagFindings, KeepsOwnCopiesOfBorrowedTexts) {
  Findings f("verify_src");
  std::string loc = "line 7";
  std::string msg = "tab in indentation";
  std::string adv = "use spaces";
  // Explicit views make all three texts borrowed, so the collector has to copy them when it keeps
  // this first occurrence.
  f.add(Severity::Warning, "S5", std::string_view(loc), std::string_view(msg), std::string_view(adv));
  loc.assign("XXXXXX");
  msg.assign(msg.size(), 'X');
  adv.assign(adv.size(), 'X');
  // The key must not borrow the caller's buffer either.
  f.add(Severity::Warning, "S5", "line 7", "again");
  ASSERT_EQ(f.items().size(), 1u);
  EXPECT_EQ(f.items()[0],
            finding(Severity::Warning, "verify_src", "S5", "line 7", "tab in indentation",
                    "use spaces", 2));
}

TEST(DiagFindings, SurvivesMoveOfTheCollector) {
  Findings f("verify_core");
  // Rows 0 to 49 are distinct places, so each finding's index equals its row number.
  for (int i = 0; i < 50; ++i) f.add(Severity::Warning, "C1", fmt::format("row {}", i), "m");
  Findings moved = std::move(f);
  // The moved collector must still find row 17 through its index and raise that count instead of
  // appending a fifty-first finding.
  moved.add(Severity::Warning, "C1", "row 17", "m");
  ASSERT_EQ(moved.items().size(), 50u);
  EXPECT_EQ(moved.items()[17].count, 2u);
}

TEST(DiagEnforce, ErrorsFailAndWarningsPrint) {
  const VerifyError w1 = finding(Severity::Warning, "verify_src", "S1", "line 1", "first", "hint");
  const VerifyError w2 = finding(Severity::Warning, "verify_src", "S2", "line 2", "second", "", 4);
  const VerifyError e1 = finding(Severity::Error, "verify_src", "S3", "line 3", "broken");
  struct Case {
    const char* name;
    std::vector<VerifyError> list;
    bool ok;
    std::string printed;
  };
  const Case cases[] = {
      {"empty list", {}, true, ""},
      {"warning and error fail with both, print nothing", {w1, e1}, false, ""},
      {"error first", {e1, w1}, false, ""},
      {"two warnings print two lines",
       {w1, w2},
       true,
       "warning: verify_src[S1]: first at line 1 — hint\n"
       "warning: verify_src[S2]: second at line 2（共 4 处）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is passed as a copy because a failing case compares it with what came back,
    // warnings included and in the same order.
    Enforced r = run_enforce(c.list);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.printed, c.printed);
    if (!c.ok) {
      EXPECT_EQ(r.failure, c.list);
    }
  }
}

TEST(DiagEnforce, DefaultSinkIsStandardError) {
  // No sink capture is used here, so the line has to reach the process's standard error. The
  // captured text is fetched before the checks, which also ends the capture.
  testing::internal::CaptureStderr();
  auto r = enforce({finding(Severity::Warning, "verify_hir", "H1", "m", "text")});
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(printed, "warning: verify_hir[H1]: text at m\n");
}

TEST(DiagSilencer, SilencesAndRestoresEarlierState) {
  const std::vector<VerifyError> warnings = {
      finding(Severity::Warning, "verify_src", "S1", "a", "m")};
  // Starting from both states tells restoring the earlier flag apart from simply clearing it.
  for (bool initial : {false, true}) {
    SCOPED_TRACE(initial ? "flag set before" : "flag clear before");
    set_warnings_suppressed(initial);
    {
      WarningSilencer outer;
      EXPECT_TRUE(warnings_suppressed());
      {
        WarningSilencer inner;
        EXPECT_TRUE(warnings_suppressed());
        EXPECT_EQ(run_enforce(warnings).printed, "");
      }
      // The inner guard saved a flag that was already set, so its end must leave the outer guard's
      // silence in place.
      EXPECT_TRUE(warnings_suppressed());
      Enforced r = run_enforce(warnings);
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.printed, "");
    }
    EXPECT_EQ(warnings_suppressed(), initial);
    // With the flag set beforehand, the silence outlasts both guards; with it clear, the same
    // warning prints again.
    EXPECT_EQ(run_enforce(warnings).printed, initial ? "" : "warning: verify_src[S1]: m at a\n");
  }
  // The last round leaves the flag set, which would silence warnings in later tests on this
  // thread.
  set_warnings_suppressed(false);
}

TEST(DiagSilencer, FlagIsPerThread) {
  WarningSilencer quiet;
  // Starts as true so that the check for false passes only if the other thread really stored its
  // own state.
  bool other_thread_quiet = true;
  std::thread t([&] { other_thread_quiet = warnings_suppressed(); });
  // Joining first makes the write in the other thread finished and visible before the value is
  // read.
  t.join();
  EXPECT_FALSE(other_thread_quiet);
  EXPECT_TRUE(warnings_suppressed());
}

TEST(DiagRenderAll, JoinsWithOneLineFeed) {
  const std::vector<VerifyError> two = {
      finding(Severity::Error, "verify_flat", "F1", "x", "a"),
      finding(Severity::Warning, "verify_flat", "F2", "y", "b", "c")};
  EXPECT_EQ(render_all(two),
            "error: verify_flat[F1]: a at x\nwarning: verify_flat[F2]: b at y — c");
  // A single finding gets no line feed, and the empty list below gives an empty text.
  EXPECT_EQ(render_all(std::span<const VerifyError>(two.data(), 1)),
            "error: verify_flat[F1]: a at x");
  EXPECT_EQ(render_all({}), "");
}

}  // namespace
