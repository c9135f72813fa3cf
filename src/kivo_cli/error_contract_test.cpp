/*
 * Checks how error text is turned into a code, a hint and a JSON error object, and how solver
 * diagnoses and non-convergence advice are written. The object tests compare whole strings, so key
 * order, nulls and number spelling are pinned along with the content. The document hash and the
 * last diagnosis are kept between calls, so the tests share state through the library and rely on
 * the fixture to clear it.
 */
#include "kivo_cli/error_contract.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace kivo::error_contract {
namespace {

class ErrorContract : public ::testing::Test {
 protected:
  // Reset before and after: a hash or diagnosis left behind would show up in the next object, for
  // example where docHash is expected to be null.
  void SetUp() override { test_hooks::reset(); }
  void TearDown() override { test_hooks::reset(); }
};

// The texts are chosen so that several rules could match. The first row holds both a file error
// and "did not converge" and must give io.read, so the file rule wins.
TEST_F(ErrorContract, ClassificationRulesInOrder) {
  const std::string io_hint =
      "Check the path (relative paths resolve against the current working directory) and its permissions.";
  const std::string parse_hint = "Run `kivo check <file>` for the front-end diagnostic.";
  struct Case {
    std::string text;
    std::string code;
    std::optional<std::string> hint;
  };
  // Near misses matter as much as hits: "solver (x) failed" must not pass for "solve (", and "a
  // usage: b" shows that the usage prefix counts only at the start. In the hint rows lower-case
  // "fix:" is passed over and trailing blanks are cut, so "boom fix: a then Fix: b " gives "Fix:
  // b".
  const Case cases[] = {
      {"read x: No such file or directory; solve did not converge", "io.read", io_hint},
      {"Permission denied", "io.read", io_hint},
      {"solve (during L7 steady solve): x", "solve.failed", std::nullopt},
      {"solver (x) failed", "engine.error", std::nullopt},
      {"usage: missing <file>", "usage", std::nullopt},
      {"a usage: b", "engine.error", std::nullopt},
      {"unknown command 'x'", "usage", std::nullopt},
      {"sparse factorisation failed", "model.parse", parse_hint},
      {"simulate --method bdf (variable-order sparse BDF(1..5)): structural: integrate_bdf: step limit exceeded",
       "solve.failed", std::nullopt},
      {"simulate --method radau: structural: radau: non-finite rhs at t = 0", "solve.failed", std::nullopt},
      {"simulate (during scheduled run) — x", "solve.failed", std::nullopt},
      {"bad <MyXMLThing>", "model.parse", parse_hint},
      {"struct[3] broke", "model.structure", "Run `kivo check <file>`; the structural report names the stage."},
      {"boom. Fix: raise the limit\n", "engine.error", "Fix: raise the limit"},
      {"boom fix: a then Fix: b ", "engine.error", "Fix: b"},
      {"boom 修法：换一个初值", "engine.error", "修法：换一个初值"},
      {"plain failure", "engine.error", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Classification got = classify(c.text);
    EXPECT_EQ(got.code, c.code);
    // For solve.failed the wording of the hint is left open and only its presence is checked; the
    // nullopt in those table rows is not an expectation.
    if (c.code == "solve.failed") {
      EXPECT_TRUE(got.hint.has_value());
    } else {
      EXPECT_EQ(got.hint, c.hint);
    }
  }
}

// With no hash set, docHash is written as null, while a missing diagnosis drops its key
// altogether. The second literal needs the json delimiter because the message itself contains a
// parenthesis followed by a quote.
TEST_F(ErrorContract, UsageObjectWithoutHashOrDiagnosis) {
  EXPECT_EQ(error_object("usage: missing <file> for this command (run `kivo --help`)"),
            R"({"apiVersion":"kivo.error/v1","code":"usage","docHash":null,"engineVersion":"1.9.4","hint":null,)"
            R"json("message":"usage: missing <file> for this command (run `kivo --help`)"})json");
}

// The two setters differ: the first hash wins ("aa" stays), the last diagnosis wins ("second"
// replaces "first").
TEST_F(ErrorContract, HashSetOnceDiagnosisTakenOnce) {
  set_doc_hash("aa");
  set_doc_hash("bb");
  set_last_diagnosis(R"({"category":"first"})");
  set_last_diagnosis(R"({"category":"second"})");
  EXPECT_EQ(error_object("x"),
            R"({"apiVersion":"kivo.error/v1","code":"engine.error","diagnosis":{"category":"second"},)"
            R"("docHash":"aa","engineVersion":"1.9.4","hint":null,"message":"x"})");
  // Building the object above already consumed the diagnosis, so neither a direct take nor a
  // second object may see it again.
  EXPECT_FALSE(take_last_diagnosis().has_value());
  EXPECT_EQ(error_object("x").find("diagnosis"), std::string::npos);
}

TEST_F(ErrorContract, DiagnosisObject) {
  kivo_solve::solve::diagnose::AiDiagnosis d;
  d.category = "over_constrained";
  d.equations = 3;
  d.unknowns = 2;
  d.dof = -1;
  d.structural_rank = 2;
  d.over_constrained_equations = {{2, "x - 1"}};
  d.under_constrained_variables = {"y"};
  d.singular_blocks = {{{0, 2}, {"x"}}};
  // Bounds and values that are not finite become null here: the infinite maximum of p, the NaN
  // value of q and its absent minimum all read null.
  d.out_of_bounds_variables = {{"p", -1.0, 0.0, std::numeric_limits<double>::infinity()},
                               {"q", std::numeric_limits<double>::quiet_NaN(), std::nullopt, 5.0}};
  // Residuals and terms keep such values as the strings "NaN" and "-inf" instead. The entries stay
  // in the given order, equation 1 before 0.
  d.bad_initial_values = {{1, std::numeric_limits<double>::quiet_NaN(), "log(x)", {{"x", -2.5}}},
                          {0, 1e300, "a", {{"a", -std::numeric_limits<double>::infinity()}}}};
  d.suggestions = {"remove one equation"};
  EXPECT_EQ(diagnosis_to_json(d),
            R"json({"badInitialValues":[{"eqIndex":1,"expr":"log(x)","residual":"NaN","terms":[{"value":-2.5,"var":"x"}]},)json"
            R"json({"eqIndex":0,"expr":"a","residual":1e+300,"terms":[{"value":"-inf","var":"a"}]}],)json"
            R"json("category":"over_constrained","dof":-1,"equations":3,)json"
            R"json("outOfBoundsVariables":[{"max":null,"min":0.0,"value":-1.0,"variable":"p"},)json"
            R"json({"max":5.0,"min":null,"value":null,"variable":"q"}],)json"
            R"json("overConstrainedEquations":[{"expr":"x - 1","index":2}],)json"
            R"json("singularBlocks":[{"equations":[0,2],"variables":["x"]}],"structuralRank":2,)json"
            R"json("suggestions":["remove one equation"],"underConstrainedVariables":["y"],"unknowns":2})json");
}

TEST_F(ErrorContract, InvalidUtf8WrittenAsReplacementCharacter) {
  // Neither 0xff nor 0xfe can occur in UTF-8. The check asks for U+FFFD right after "bad" and does
  // not fix how many replacements follow; the file error must still be recognised.
  const std::string obj = error_object("read bad\xff\xfepath: No such file or directory");
  EXPECT_NE(obj.find("bad\xEF\xBF\xBD"), std::string::npos) << obj;
  EXPECT_NE(obj.find("\"code\":\"io.read\""), std::string::npos);
}

TEST_F(ErrorContract, NonConvergenceAdvice) {
  EXPECT_EQ(with_nonconvergence_advice("plain text"), "plain text");
  const std::string t = with_nonconvergence_advice("Newton did not converge");
  EXPECT_TRUE(t.starts_with("Newton did not converge\n修法：若不收敛落在条件方程的 kink"));
  EXPECT_TRUE(t.ends_with("否则减小步长（--steps）或检查初值。"));
  // The phrase is matched case-sensitively, so this text comes back without advice.
  EXPECT_EQ(with_nonconvergence_advice("Did Not Converge"), "Did Not Converge");
  // The adaptive integrators do not read --steps, so their advice does not
  // point at it; the default path's does.
  for (const char* method : {"bdf", "bdf5", "radau", "esdirk"}) {
    const std::string a = with_nonconvergence_advice(std::string("simulate --method ") + method +
                                                     ": structural: did not converge (100 iters, |F|=1e-3)");
    EXPECT_TRUE(a.ends_with("否则检查初值（该积分方法自行选择步长，不读 --steps）。")) << a;
    EXPECT_EQ(a.find("减小步长"), std::string::npos) << a;
  }
  EXPECT_TRUE(with_nonconvergence_advice("simulate (during L7 DAE time integration): did not converge")
                  .ends_with("否则减小步长（--steps）或检查初值。"));
}

// "--json=1" and "--jsonx" only begin with the word and must not switch the output form.
TEST_F(ErrorContract, WantsJsonOnlyForTheExactWord) {
  const std::vector<std::string> yes = {"kivo", "solve", "--json"};
  const std::vector<std::string> no = {"kivo", "solve", "--json=1", "--jsonx"};
  EXPECT_TRUE(wants_json(yes));
  EXPECT_FALSE(wants_json(no));
}

}  // namespace
}  // namespace kivo::error_contract
