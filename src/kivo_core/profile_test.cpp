// Tests of stage profiling: exact line texts, duration rounding, timed-step
// records, counters, and silence when profiling is off.
#include "kivo_core/profile.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_core/result.hpp"
#include "kivo_core/sink.hpp"

namespace {

namespace profile = kivo_core::profile;
namespace hooks = kivo_core::profile::test_hooks;
using namespace std::chrono_literals;
using kivo_core::Result;
using Counters = std::vector<std::pair<std::string_view, std::uint64_t>>;

// Every test starts with empty tables and leaves the flag as it found it.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the test body can change it, so TearDown can put it back for later tests in the
    // same process.
    was_enabled_ = profile::enabled();
    hooks::reset_for_test();
  }
  void TearDown() override {
    hooks::set_enabled_for_test(was_enabled_);
    hooks::reset_for_test();
  }

  // Starts capturing the diagnostics sink afresh.
  void capture() {
    cap_.reset();
    cap_.emplace();
  }
  // Ends the capture and gives back every line written since it started.
  std::string captured() {
    // The text has to be taken before reset() destroys the capture. A capture() call must come
    // first, since cap_ is otherwise empty and may not be dereferenced.
    std::string text = cap_->text();
    cap_.reset();
    return text;
  }

 private:
  bool was_enabled_ = false;
  // Optional because a capture exists only between capture() and captured(), so tests that print
  // nothing of interest need none.
  std::optional<kivo_core::sink::Capture> cap_;
};

TEST(ProfileText, DurationForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The cases sit on both sides of each unit limit and rounding step. 12'345'499 + 500 divided by
  // 1'000 gives 12'345 thousandths, while 12'345'500 + 500 gives 12'346. The negative duration is
  // clamped to zero.
  const Case cases[] = {
      {0ns, "0.000ns"},
      {5ns, "5.000ns"},
      {999ns, "999.000ns"},
      {1000ns, "1.000µs"},
      {1500ns, "1.500µs"},
      {999'999ns, "999.999µs"},
      {1'000'000ns, "1.000ms"},
      {12'345'600ns, "12.346ms"},
      {12'345'499ns, "12.345ms"},
      {12'345'500ns, "12.346ms"},   // a half goes up
      {999'999'499ns, "999.999ms"},
      {999'999'600ns, "1000.000ms"},  // the carry keeps the unit
      {1s, "1.000s"},
      {1'234'500'000ns, "1.235s"},
      {1'234'499'999ns, "1.234s"},
      {3600s, "3600.000s"},
      {-5ns, "0.000ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(profile::format_duration(c.d), c.text);
  }
}

TEST(ProfileText, StageLines) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::string_view stage;
    std::chrono::nanoseconds elapsed;
    double rss;
    std::optional<std::uint64_t> verify;
    std::string expected;
  };
  // Fields: name padded to 24, space, duration right-aligned in 10,
  // "   rss=", memory right-aligned in 8, " MB", suffix.
  const Case cases[] = {
      {"no verification recorded", "cli/hir-resolve", 12'345'600ns, 45.26, std::nullopt,
       "[prof] cli/hir-resolve          " "  12.346ms" "   rss=" "    45.3" " MB"},
      {"verification clean", "cli/flatten", 2'500'000'000ns, 1234.56, 0,
       "[prof] cli/flatten              " "    2.500s" "   rss=" "  1234.6" " MB" "   <verify: ok>"},
      {"two errors", "cli/verify", 5ns, 3.0, 2,
       "[prof] cli/verify               " "   5.000ns" "   rss=" "     3.0" " MB"
       "   <verify: 2 errors>"},
      {"one error keeps the plural", "cli/verify", 5ns, 3.0, 1,
       "[prof] cli/verify               " "   5.000ns" "   rss=" "     3.0" " MB"
       "   <verify: 1 errors>"},
      {"micro sign counts as one column", "s", 1500ns, 0.0, std::nullopt,
       "[prof] s                        " "   1.500µs" "   rss=" "     0.0" " MB"},
      {"unknown memory", "s", 1s, nan, std::nullopt,
       "[prof] s                        " "    1.000s" "   rss=" "     NaN" " MB"},
      {"long name pushes the line right", "flatten/exit-verification-pass", 1'000'000ns, 1.0,
       std::nullopt,
       "[prof] flatten/exit-verification-pass" " " "   1.000ms" "   rss=" "     1.0" " MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile::stage_line(c.stage, c.elapsed, c.rss, c.verify), c.expected);
  }
}

TEST(ProfileText, SummaryLines) {
  struct Case {
    const char* name;
    std::vector<profile::VerifyRecord> records;
    std::chrono::nanoseconds total;
    std::string expected;
  };
  // In the first case 12.3 ms and 500 ms add up to 0.5123 s, which is 25.6% of 2 s. The run count
  // appears only from two runs on, and the number before "errors" counts failed runs. The zero
  // total checks the guard against division by zero.
  const Case cases[] = {
      {"two records",
       {{"parse-check", 1, 0, 12'300'000ns}, {"exit-verify", 3, 1, 500'000'000ns}},
       2s,
       "[prof] parse-check 0.012s ok · exit-verify(x3) 0.500s 1 errors | verify_total 0.512s "
       "(25.6% of 2.0s)"},
      {"zero total", {{"a", 2, 2, 1ms}}, 0s,
       "[prof] a(x2) 0.001s 2 errors | verify_total 0.001s (0.0% of 0.0s)"},
      {"long run keeps sub-second digits", {{"b", 1, 0, 90'000'000'123ns}}, 180s,
       "[prof] b 90.000s ok | verify_total 90.000s (50.0% of 180.0s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profile::summary_line(c.records, c.total), c.expected);
  }
}

TEST(ProfileText, ResidentMemoryFromStatm) {
  struct Case {
    const char* statm;
    double mb;  // NaN when unreadable
  };
  // The readable cases use the second field: 256, 512 and 384 pages of 4096 bytes make 1.0, 2.0
  // and 1.5. Leading blanks, tabs and a missing line feed are accepted. The others lack a second
  // field or hold one that is not entirely an unsigned number.
  const Case cases[] = {
      {"1000 256 10 1 0 5 0\n", 1.0},
      {"5 512", 2.0},
      {"  7\t384  ", 1.5},
      {"1000", NAN},
      {"1000 \n", NAN},
      {"", NAN},
      {"1000 abc 1", NAN},
      {"1000 12x 1", NAN},
      {"1000 -3 1", NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statm);
    const double got = profile::rss_mb_from_statm(c.statm);
    // NaN compares unequal to itself, so the unreadable cases need their own check.
    if (std::isnan(c.mb)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      // Exact comparison works because these page counts convert to values a double holds exactly.
      EXPECT_EQ(got, c.mb);
    }
  }
  // The live figure varies from run to run, so it is only required to be finite and positive. This
  // needs a readable /proc/self/statm.
  const double own = profile::rss_mb();
  EXPECT_TRUE(std::isfinite(own) && own > 0) << own;
}

TEST_F(Profile, FlagComesFromThePresenceOfTheVariable) {
  const char* old = std::getenv("KIVO_PROFILE");
  // The value is copied because the setenv and unsetenv calls below may invalidate the pointer
  // from getenv.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ASSERT_EQ(setenv("KIVO_PROFILE", "", 1), 0);
  hooks::reread_environment();
  EXPECT_TRUE(profile::enabled()) << "an empty value counts as present";
  unsetenv("KIVO_PROFILE");
  // The variable is already gone here, yet the flag still holds what the last reread stored.
  EXPECT_TRUE(profile::enabled()) << "the flag stays fixed until read again";
  hooks::reread_environment();
  EXPECT_FALSE(profile::enabled());

  // If the variable was absent at the start, the unsetenv above has already restored that state.
  // The flag itself is put back by TearDown.
  if (saved) setenv("KIVO_PROFILE", saved->c_str(), 1);
}

TEST_F(Profile, StagePrintsOneLineOnlyWhenStartedWithProfilingOn) {
  hooks::set_enabled_for_test(true);
  capture();
  {
    profile::Stage stage("cli/x");
    stage.set_verify(2);
  }
  std::string printed = captured();
  // The name is padded to 24 columns and followed by one separating space.
  const std::string head = "[prof] cli/x                    ";
  const std::string tail = " MB   <verify: 2 errors>\n";
  // Elapsed time and memory differ on each run, so only the fixed start and end of the line are
  // compared. The size check comes first and stops the test, since a shorter text would make the
  // substr position below wrap around.
  ASSERT_GE(printed.size(), head.size() + tail.size());
  EXPECT_EQ(printed.substr(0, head.size()), head);
  EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
  // The first line feed is also the last character, which proves that exactly one line was
  // written.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);

  hooks::set_enabled_for_test(false);
  capture();
  {
    profile::Stage stage("cli/y");
    stage.set_verify(0);
    hooks::set_enabled_for_test(true);  // too late: the stage holds no start
  }
  printed = captured();
  EXPECT_EQ(printed, "");
}

TEST_F(Profile, TimedMergesRunsOfOneName) {
  hooks::set_enabled_for_test(true);
  using R = Result<int, std::string>;
  // The steps return a Result because timed() calls ok() on what they return to tell a failed run
  // from a good one.
  const R first = profile::timed("check", [] { return R(7); });
  const R second = profile::timed("check", [] { return R(kivo_core::err(std::string("bad"))); });
  const R other = profile::timed("other", [] { return R(1); });
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), 7);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "bad");
  EXPECT_TRUE(other.ok());

  const auto records = profile::verify_records();
  // A fatal check, since the lines below index into the list. The two "check" runs share the first
  // record, with one failure between them.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "check");
  EXPECT_EQ(records[0].runs, 2u);
  EXPECT_EQ(records[0].failures, 1u);
  // The steps do almost nothing, so a measured time of zero is acceptable.
  EXPECT_GE(records[0].total.count(), 0);
  EXPECT_EQ(records[1].name, "other");
  EXPECT_EQ(records[1].runs, 1u);
  EXPECT_EQ(records[1].failures, 0u);
}

TEST_F(Profile, NestedTimedStepRecordsInnerFirst) {
  hooks::set_enabled_for_test(true);
  using R = Result<std::unique_ptr<int>, std::string>;
  // The move-only unique_ptr shows that timed() hands a result on without needing to copy it. The
  // nested call would deadlock if the outer one held the records lock while its step ran.
  R r = profile::timed("outer", [] {
    R inner = profile::timed("inner", [] { return R(std::make_unique<int>(3)); });
    return inner;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value(), 3);
  const auto records = profile::verify_records();
  ASSERT_EQ(records.size(), 2u);
  // A record is added only after its step returns, so the inner name enters the list before the
  // outer one.
  EXPECT_EQ(records[0].name, "inner");
  EXPECT_EQ(records[1].name, "outer");
  // The outer interval starts before the inner one and ends after it, so on a steady clock it
  // cannot be shorter.
  EXPECT_GE(records[1].total, records[0].total);
}

TEST_F(Profile, SummaryPrintsOnlyWithRecordsAndProfilingOn) {
  hooks::set_enabled_for_test(true);
  capture();
  profile::verify_summary(1s);
  EXPECT_EQ(captured(), "") << "no records";

  using R = Result<int, std::string>;
  (void)profile::timed("step", [] { return R(kivo_core::err(std::string("x"))); });
  // The measured time is not known in advance, so the expected line is built from a copy of the
  // same records. The sink adds the line feed.
  const auto records = profile::verify_records();
  capture();
  profile::verify_summary(0s);
  EXPECT_EQ(captured(),
            profile::summary_line(records, 0s) + "\n");

  hooks::set_enabled_for_test(false);
  capture();
  // The record of "step" still exists here, so the silence comes from the flag alone.
  profile::verify_summary(1s);
  EXPECT_EQ(captured(), "");
}

TEST_F(Profile, OffRecordsNothingAndPrintsNothing) {
  hooks::set_enabled_for_test(false);
  using R = Result<int, std::string>;
  capture();
  // The step still runs with profiling off and its failure reaches the caller; only the timing and
  // the record are left out.
  const R r = profile::timed("check", [] { return R(kivo_core::err(std::string("e"))); });
  { profile::Stage stage("cli/z"); }
  profile::note("label", "text");
  profile::note("label", "{} items", 3);
  // The one call in this test that leaves a trace, as bump() does not look at the flag.
  profile::bump("calls", 2);
  profile::counters_summary();
  EXPECT_EQ(captured(), "");
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(profile::verify_records().empty());
  EXPECT_EQ(profile::counter_table(), (Counters{{"calls", 2}})) << "counters count while off";
}

// The second bump of "lu/refactor" adds to its entry without moving it, giving 2 + 3 = 5 in first
// place. A bump by 0 is enough to list "jac/eval".
TEST_F(Profile, CountersAccumulateInOrderOfFirstUse) {
  profile::bump("lu/refactor", 2);
  profile::bump("newton/iter", 1);
  profile::bump("lu/refactor", 3);
  profile::bump("jac/eval", 0);
  EXPECT_EQ(profile::counter_table(),
            (Counters{{"lu/refactor", 5}, {"newton/iter", 1}, {"jac/eval", 0}}));

  // The counts were made before this line, and the summary prints them all the same.
  hooks::set_enabled_for_test(true);
  capture();
  profile::counters_summary();
  EXPECT_EQ(captured(),
            "[prof] counter lu/refactor          5\n"
            "[prof] counter newton/iter          1\n"
            "[prof] counter jac/eval             0\n");
}

TEST_F(Profile, CountersAndRecordsAreSharedAcrossThreads) {
  hooks::set_enabled_for_test(true);
  using R = Result<int, std::string>;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Each thread makes 250 bumps and 250 timed runs. The runs with i = 0, 5, ..., 245 fail,
      // which is 50 per thread, so four threads give 1000 runs and 200 failures. A lost update
      // would lower one of these totals.
      for (int i = 0; i < 250; ++i) {
        profile::bump("hits", 1);
        (void)profile::timed("work", [i] { return i % 5 == 0 ? R(kivo_core::err(std::string())) : R(i); });
      }
    });
  }
  // All threads must finish before the tables are read, or the totals could still be growing.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(profile::counter_table(), (Counters{{"hits", 1000}}));
  const auto records = profile::verify_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].runs, 1000u);
  EXPECT_EQ(records[0].failures, 200u);
}

TEST_F(Profile, NoteLines) {
  hooks::set_enabled_for_test(true);
  capture();
  // With no further argument the plain overload is chosen and the text is printed as it stands;
  // the next call has arguments and goes through the formatting template.
  profile::note("model", "m1");
  profile::note("unknowns", "{} of {}", 12, 40);
  // A label over 24 characters is kept whole and still followed by one space.
  profile::note("a-label-longer-than-24-chars", std::string("x"));
  EXPECT_EQ(captured(),
            "[prof] model                    m1\n"
            "[prof] unknowns                 12 of 40\n"
            "[prof] a-label-longer-than-24-chars x\n");
}

}  // namespace
