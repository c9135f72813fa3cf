/*
 * Pins down the option parser, its float reader and the extraction of the global thread option.
 * The parser tests pass literal word lists through one helper and compare the fields of the
 * record, while the failure tables compare whole rendered messages. Rewording an error in the
 * parser therefore means changing the expected text here as well.
 */
#include "kivo_cli/args.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "kivo_cli/dispatch.hpp"

namespace kivo::args {
namespace {

// The parser only borrows the words, so they live in this parameter for the length of the call.
// The record owns its strings and outlives them.
Result<SolveArgs, Error> parse(std::vector<std::string> words) { return parse_solve_args(words); }

TEST(SolveArgs, DefaultsAndPositionalFile) {
  // The second free word does not end parsing, so the flag after it must still be seen.
  auto r = parse({"--json", "model.kivo", "other.kivo", "--full"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file, "model.kivo");
  EXPECT_TRUE(r->json);
  EXPECT_TRUE(r->full);
  EXPECT_EQ(r->t_start, 0.0);
  EXPECT_EQ(r->t_end, 1.0);
  EXPECT_FALSE(r->tspan_given);
  EXPECT_EQ(r->steps, 100u);
  EXPECT_EQ(r->analysis, "dae");
  EXPECT_EQ(r->jobs, 0u);
  EXPECT_FALSE(r->ddm);
}

TEST(SolveArgs, OptionsThatTakeValues) {
  // A value is the next word, even when it looks like an option.
  auto r = parse({"--system", "--json", "-L", "a", "--libroot", "b", "m.kivo", "--observe", ",a,, b ,",
                  "--observe", "c", "--emit-L2", "--emit-L+3", "--emit-L256", "--emit-Lx", "--emit-L",
                  "--steps", "0", "--tspan", " 0 , 10 ", "--unknown", "--ddm=4"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->system, "--json");
  // The word was used up as the value of `--system`, so it must not also act as a flag.
  EXPECT_FALSE(r->json);
  EXPECT_EQ(r->library_roots, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->file, "m.kivo");
  // Two uses of the option add to one list, and the blank pieces between commas are gone.
  EXPECT_EQ(r->observe, (std::vector<std::string>{"a", "b", "c"}));
  // Only 2 and "+3" are layer numbers. 256 is above the limit, "x" is no digit, and the bare
  // option has no number at all.
  EXPECT_EQ(r->emit_layers, (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(r->steps, 0u);
  // The value " 0 , 10 " shows that each half is trimmed before it reaches the float reader, which
  // itself refuses blanks.
  EXPECT_EQ(r->t_start, 0.0);
  EXPECT_EQ(r->t_end, 10.0);
  EXPECT_TRUE(r->tspan_given);
  EXPECT_TRUE(r->ddm);
  EXPECT_EQ(r->ddm_parts, 4u);
  // The words that nothing read, for the warning; --emit-L words are ignored silently.
  EXPECT_EQ(r->ignored, (std::vector<std::string>{"--unknown"}));
}

TEST(SolveArgs, IgnoredWordsAreKeptInOrder) {
  auto r = parse({"--tspna", "m.kivo", "0,5", "-x", "--emit-L9x", "--", "after"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file, "m.kivo");
  // "0,5" is recorded because the file was already taken. "--emit-L9x" and the word after "--" are
  // dropped without a trace.
  EXPECT_EQ(r->ignored, (std::vector<std::string>{"--tspna", "0,5", "-x"}));
}

TEST(SolveArgs, FileAfterDoubleDashAndSkippedWords) {
  auto r = parse({"--", "-odd.kivo", "more"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->file, "-odd.kivo");
  // The mbdoe words take their value with them; an unknown option does not.
  r = parse({"--perturb", "x.kivo", "--weird", "y.kivo", "--system"});
  ASSERT_TRUE(r.ok());
  // x.kivo went with `--perturb`, so the first free word is y.kivo, although it follows an unknown
  // option.
  EXPECT_EQ(r->file, "y.kivo");
  // A trailing `--system` has no next word and leaves the field empty instead of failing.
  EXPECT_FALSE(r->system);
  r = parse({"--ddm"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ddm);
  // The bare flag switches the feature on without choosing a number of parts, which stays distinct
  // from any given number.
  EXPECT_FALSE(r->ddm_parts);
}

TEST(SolveArgs, Failures) {
  // The message repeats the value and its length in bytes: "0;10" has no comma and is 4 long.
  const std::string tspan_semicolon =
      "--tspan a,b (during simulate flag parse) — expected two comma-separated floats (e.g. `--tspan 0,10`); "
      "the value was `0;10` (len=4). Common causes: (a) missing the comma entirely (one float); (b) using a "
      "space `0, 10` (whitespace is OK after `.trim()` but the comma must be present); (c) using a semicolon "
      "or other separator; (d) wrapping the value in quotes that the shell already stripped. Fix: pass "
      "`--tspan <a>,<b>` where both halves are f64-parsable (try `--tspan 0,1` to start).";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // The rows cover a missing value, a malformed one and one out of range. Options that check for
  // absence have a message of their own, whereas `--steps` without a value shows the integer
  // reader's complaint about empty text.
  const Case cases[] = {
      {{"--tspan", "0;10"}, tspan_semicolon},
      // The number readers' messages, after the option and the value they were given.
      {{"--tspan", "0,1,2"}, "--tspan `0,1,2` (expected two comma-separated floats): invalid float literal"},
      {{"--tspan", ",1"}, "--tspan `,1` (expected two comma-separated floats): cannot parse float from empty string"},
      {{"--tspan", "a,b"}, "--tspan `a,b` (expected two comma-separated floats): invalid float literal"},
      {{"--steps", "-1"}, "--steps `-1` (expected a whole number of steps): invalid digit found in string"},
      {{"--steps", "+"}, "--steps `+` (expected a whole number of steps): invalid digit found in string"},
      {{"--steps", "abc"}, "--steps `abc` (expected a whole number of steps): invalid digit found in string"},
      {{"--steps"}, "--steps `` (expected a whole number of steps): cannot parse integer from empty string"},
      {{"--steps", "99999999999999999999999"},
       "--steps `99999999999999999999999` (expected a whole number of steps): number too large to fit in target "
       "type"},
      {{"--jobs", "0"}, "--jobs must be > 0 (1 = serial, the default)"},
      {{"--jobs"}, "--jobs requires a value (N > 0; 1 = serial, the default)"},
      {{"--jobs", "x"}, "--jobs `x` (expected a positive integer): invalid digit found in string"},
      {{"-L"}, "`-L` requires a directory path argument"},
      {{"--libroot"}, "`--libroot` requires a directory path argument"},
      {{"--ddm="},
       "`--ddm=` (during solve flag parse) — expected `--ddm=N` with a positive integer N (e.g. `--ddm=4`); got "
       "``: cannot parse integer from empty string"},
      {{"--method"},
       "`--method` (during solve flag parse) — missing value; expected `default`, `bdf`, `bdf5`, `esdirk`, or "
       "`radau`"},
      {{"--analysis"}, "`--analysis` (during solve flag parse) — missing value; expected `dae` (the default) or `emt`"},
      {{"--observe-table"},
       "`--observe-table` (during solve flag parse) — missing value; expected the `<observe name=\"...\">` table "
       "name"},
  };
  for (const Case& c : cases) {
    // Names the row by its first word only, so rows for the same option share a trace; the message
    // comparison tells them apart.
    SCOPED_TRACE(c.words.front());
    auto r = parse(c.words);
    ASSERT_FALSE(r.ok());
    // The rendered text puts the added context first, then a colon and the number reader's
    // message.
    EXPECT_EQ(r.error().render(), c.want);
  }
}

TEST(NumberReaders, FloatForms) {
  struct Case {
    const char* text;
    double want;
  };
  // A sign, a bare leading or trailing point and either case of the exponent letter are accepted.
  // A value too large for a double becomes infinity and is not an error.
  const Case ok[] = {{"1.5", 1.5}, {"-2e3", -2000}, {".5", 0.5}, {"3.", 3}, {"+1E-2", 0.01}, {"1e999", INFINITY}};
  for (const Case& c : ok) {
    auto r = parse_float(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  // NaN is unequal even to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  // Each text must be refused as a whole, with no number read from a valid start such as the 1 in
  // "1,5". The last one shows that trimming is left to the caller.
  for (const char* bad : {"1e", "e5", ".", "0x10", "1,5", "nan(1)", "--1", " 1"}) {
    EXPECT_FALSE(parse_float(bad).ok()) << bad;
  }
}

TEST(GlobalOptions, ThreadsTakenOutBeforeDoubleDash) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> rest;
    std::optional<size_t> threads;
  };
  // Both spellings are removed wherever they stand before "--", and the last one wins: 2 and then
  // 3 gives 3. After "--" the words pass through untouched and no thread count is set.
  const Case cases[] = {
      {{"--threads", "4", "solve", "m.kivo"}, {"solve", "m.kivo"}, 4},
      {{"solve", "--threads=4", "m.kivo"}, {"solve", "m.kivo"}, 4},
      {{"solve", "m.kivo", "--threads=+4"}, {"solve", "m.kivo"}, 4},
      {{"--threads=2", "solve", "--threads", "3"}, {"solve"}, 3},
      {{"solve", "--", "--threads", "4"}, {"solve", "--", "--threads", "4"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = take_global_options(c.words);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->words, c.rest);
    EXPECT_EQ(r->threads, c.threads);
  }
  struct Bad {
    std::vector<std::string> words;
    std::string want;
  };
  // Zero is refused in both spellings with the same message. For a malformed number the joined
  // form is quoted as one word, while the separate form puts the value in backquotes.
  const Bad bad[] = {
      {{"--threads", "0"}, "--threads must be >= 1"},
      {{"--threads=0"}, "--threads must be >= 1"},
      {{"solve", "--threads"}, "--threads requires a positive integer value"},
      {{"--threads=-2"}, "--threads=-2 (expected a positive integer): invalid digit found in string"},
      {{"--threads", "x"}, "--threads `x` (expected a positive integer): invalid digit found in string"},
  };
  for (const Bad& b : bad) {
    auto r = take_global_options(b.words);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), b.want);
  }
}

}  // namespace
}  // namespace kivo::args
