/*
 * Runs the comparison on small models and checks what it reports. Some tests let the emitter
 * produce the library and expect no findings; others plant a hand-written C text under the model's
 * key, so that the comparison loads it and has to report the differences written into it. Findings
 * are mostly matched through dump, which pins its layout along with their content. Libraries go
 * into a TempCache folder, which has to live until the comparison has returned.
 */
#include "kivo_codegen/verify.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/test_support.hpp"

namespace kivo_codegen::verify {
namespace {

namespace fs = std::filesystem;
using namespace kivo_codegen::test;

// Builds `text` as the cached library of `flat`'s key, as if emitted for it.
void plant(const Flat& flat, const std::string& text, const fs::path& dir) {
  // The key comes from the model and not from the text, so the comparison finds this entry as a
  // cache hit and does not emit the model's own code.
  const auto built = build::compile_to_so_at(dir, text, CacheKey::from_flat(flat));
  ASSERT_TRUE(built.ok()) << build::to_text(built.error());
}

// A library text for a two-row, two-column model with the given statements.
std::string library_text(const std::string& residual, const std::string& dense, const std::string& sparse,
                         size_t nnz) {
  // The statements are pasted in as C function bodies that read env and write out or vals. nnz is
  // returned as given and may disagree with the statements, which lets a test provoke the count
  // mismatch.
  return "#include <math.h>\n#include <stddef.h>\n"
         "unsigned int kivo_aot_abi_version(void) { return 2u; }\n"
         "int kivo_aot_status(void) { return 0; }\nvoid kivo_aot_status_reset(void) {}\n"
         "void kivo_aot_residual(const double *env, double *out, int n) {\n" + residual + "}\n"
         "void kivo_aot_partial(const double *env, double *out, int n) {\n" + dense + "}\n"
         "size_t kivo_aot_partial_nnz(void) { return " + std::to_string(nnz) + "; }\n"
         "void kivo_aot_partial_sparse(const double *env, double *vals, int n) {\n" + sparse + "}\n";
}

TEST(Verify, SampleEnvironments) {
  const auto envs = sample_envs(3, 32);
  ASSERT_EQ(envs.size(), 32u);
  ASSERT_EQ(envs[0].size(), 3u);
  // Each product is rounded before its sum: 0.1234567 + 0.7654321 is
  // 0.8888887999999999 here, not 0.8888888.
  EXPECT_EQ(0.1234567 * 1.0 + 0.7654321 * 1.0, 0.8888887999999999);
  const double want = std::sin(0.1234567 * 1.0 + 0.7654321 * 1.0) + 0.5 * std::cos(0.9988776 * 1.0 + 0.3210987 * 1.0);
  // The first check repeats the formula with the same math functions; the literal below it also
  // fixes the resulting number.
  EXPECT_EQ(envs[0][0], want);
  EXPECT_EQ(envs[0][0], 0.9004710703414808);
  // The last slot of the last sample, where the one-based factors are 3 for the slot and 32 for
  // the sample. Swapped indices would show here but not at [0][0], where both factors are 1.
  EXPECT_EQ(envs[31][2], std::sin(0.1234567 * 3.0 + 0.7654321 * 32.0) + 0.5 * std::cos(0.9988776 * 3.0 + 0.3210987 * 32.0));
}

TEST(Verify, GeneratedCodeAgreesWithTheEvaluator) {
  const TempCache tmp;
  // Arithmetic, exp, pow, a division, a conditional and clamp.
  const Flat f = model(4, {0, 1, 2},
                       {RExpr::sub(RExpr::mul(s(0), s(1)), RExpr::pow(s(2), c(2.0))),
                        RExpr::add(call("exp", {s(1)}), RExpr::div(s(3), s(0))),
                        RExpr::if_else(call(">", {s(2), c(0.1)}), call("sin", {s(2)}), call("clamp", {s(0), c(-0.5), c(0.5)})),
                        RExpr::pow(s(0), c(0.25))});
  const auto r = verify_aot_eq_interpreted_at(f, 32, tmp.dir());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(dump(*r), "[]");
  // The build must leave an entry sealed for this key, or the next run could not reuse it.
  EXPECT_TRUE(build::marker_matches(cache::cache_layout(tmp.dir(), CacheKey::from_flat(f)), CacheKey::from_flat(f)));
}

// Rows deep enough to be written through temporaries compute what the
// evaluator computes: a power chain, a deep sum under both branches of a
// condition, and a shared deep subtree used twice.
TEST(Verify, DeepRowsAgreeWithTheEvaluator) {
  const TempCache tmp;
  RExpr chain = s(0), sum = s(1);
  // Each pass wraps both expressions once more, giving 60 nested powers and 60 nested sines. The
  // exponent 1.0001 is not an integer, so a negative s0 makes the chain NaN and the NaN bits are
  // compared too.
  for (int i = 0; i < 60; ++i) {
    chain = RExpr::pow(std::move(chain), c(1.0001));
    sum = RExpr::add(call("sin", {std::move(sum)}), c(0.01 * i));
  }
  const RExpr twice = RExpr::mul(sum, RExpr::add(sum, c(1)));
  const Flat f = model(3, {0, 1, 2},
                       {RExpr::sub(chain, s(2)), RExpr::if_else(call(">", {s(0), c(0.5)}), sum, RExpr::neg(sum)),
                        RExpr::sub(twice, s(0))});
  const auto r = verify_aot_eq_interpreted_at(f, 16, tmp.dir());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(dump(*r), "[]");
}

TEST(Verify, PropertyRowsAreDifferencedAlike) {
  // The provider is set for the whole process, so the test runs in a child to keep rho and cp out
  // of the other tests. A failed check inside gives exit code 1, which fails the test in the
  // parent.
  in_fresh_process([] {
    // Has to come before the comparison, which evaluates rho and cp while it runs.
    install_fixture_provider();
    const TempCache tmp;
    // The fixture gives values for rho but no derivative, so row 0 exercises the difference
    // quotient. Row 1 calls cp without arguments and depends on s1 only through the plain term.
    const Flat f = model(3, {0, 1}, {RExpr::sub(RExpr::mul(call("rho", {s(0), s(1)}), s(0)), s(2)),
                                    RExpr::sub(s(1), call("cp", {}))});
    const auto r = verify_aot_eq_interpreted_at(f, 8, tmp.dir());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(dump(*r), "[]");
  });
}

TEST(Verify, BitPatternsDecide) {
  const TempCache tmp;
  // Row 0 is NaN, row 1 is s0 - s1; columns s0, s1. Incidence: {}, {0, 1}.
  const Flat f = model(2, {0, 1}, {c(std::nan("")), RExpr::sub(s(0), s(1))});
  // Gives row 1 the residual 2.0 - 0.5 = 1.5 and the partials 1 and -1. In the dense output these
  // are out[2] and out[3]; out[0] and out[1] belong to the constant row and must stay +0.0.
  const std::vector<std::vector<double>> envs = {{2.0, 0.5}};
  struct Case {
    const char* what;
    std::string text;
    std::string dump;
  };
  // Each case changes a few statements of a matching library. Where row 1 has a wrong residual,
  // its wrong partials are not listed. Where vals[0] and out[3] are wrong, column 0 is reported
  // with the sparse value and column 1 with the dense one. The last case can leave its Jacobian
  // bodies empty, because the count is checked before they are called.
  const Case cases[] = {
      {"equal NaN bits",
       library_text("out[0] = NAN; out[1] = env[0] - env[1];\n", "out[2] = 1.0; out[3] = -1.0;\n",
                    "vals[0] = 1.0; vals[1] = -1.0;\n", 2),
       "[]"},
      {"another NaN payload",
       library_text("out[0] = __builtin_nan(\"0x5\"); out[1] = env[0] - env[1];\n", "out[2] = 1.0; out[3] = -1.0;\n",
                    "vals[0] = 1.0; vals[1] = -1.0;\n", 2),
       "[\n    Bitflip {\n        row: 0,\n        col: None,\n        sample: 0,\n"
       "        aot: NaN (bits 0x7ff8000000000005),\n        interp: NaN (bits 0x7ff8000000000000),\n    },\n]"},
      {"one entry wrong in the dense and the sparse output is one divergence",
       library_text("out[0] = NAN; out[1] = env[0] - env[1];\n", "out[2] = 2.0; out[3] = -1.0;\n",
                    "vals[0] = 2.0; vals[1] = -1.0;\n", 2),
       "[\n    Bitflip {\n        row: 1,\n        col: Some(\n            0,\n        ),\n        sample: 0,\n"
       "        aot: 2.0,\n        interp: 1.0,\n    },\n]"},
      {"a dense -0.0 off the pattern",
       library_text("out[0] = NAN; out[1] = env[0] - env[1];\n", "out[1] = -0.0; out[2] = 1.0; out[3] = -1.0;\n",
                    "vals[0] = 1.0; vals[1] = -1.0;\n", 2),
       "[\n    Bitflip {\n        row: 0,\n        col: Some(\n            1,\n"
       "        ),\n        sample: 0,\n        aot: -0.0,\n        interp: 0.0,\n    },\n]"},
      {"a residual mismatch hides its row's entries",
       library_text("out[0] = NAN; out[1] = env[0] - env[1] + 1e-7;\n", "out[2] = 2.0; out[3] = -1.0;\n",
                    "vals[0] = 1.0; vals[1] = -3.0;\n", 2),
       "[\n    Bitflip {\n        row: 1,\n        col: None,\n        sample: 0,\n        aot: 1.5000001,\n"
       "        interp: 1.5,\n    },\n]"},
      {"a wrong sparse and a wrong dense entry",
       library_text("out[0] = NAN; out[1] = env[0] - env[1];\n", "out[2] = 1.0; out[3] = -1e16;\n",
                    "vals[0] = 1e-7; vals[1] = -1.0;\n", 2),
       "[\n    Bitflip {\n        row: 1,\n        col: Some(\n            0,\n        ),\n        sample: 0,\n"
       "        aot: 1e-7,\n        interp: 1.0,\n    },\n    Bitflip {\n        row: 1,\n        col: Some(\n"
       "            1,\n        ),\n        sample: 0,\n        aot: -1e16,\n        interp: -1.0,\n    },\n]"},
      {"a count that disagrees",
       library_text("out[0] = NAN; out[1] = env[0] - env[1];\n", "", "", 5),
       "[\n    Load(\n        \"kivo_aot_partial_nnz mismatch: got Some(5), expected Some(2)\",\n    ),\n]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // All cases share one model and therefore one key, so a folder of its own keeps each case from
    // meeting another's library.
    const TempCache own;
    plant(f, k.text, own.dir());
    const auto r = verify_aot_eq_interpreted_on_envs_at(f, envs, own.dir());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(dump(*r), k.dump);
  }
}

TEST(Verify, ShortSamplesArePaddedAndLongOnesCut) {
  const TempCache tmp;
  // Only s0 is an unknown, so the Jacobian has the single entry 1 although the row also reads s1.
  const Flat f = model(2, {0}, {RExpr::sub(s(0), s(1))});
  plant(f,
        library_text("out[0] = env[0] - env[1];\n", "out[0] = 1.0;\n", "vals[0] = 1.0;\n", 1), tmp.dir());
  // The first sample becomes {3.0, 0.0}. The second loses its 99.0, which would otherwise be
  // copied past the end of the two-slot buffer.
  const std::vector<std::vector<double>> envs = {{3.0}, {1.0, 2.0, 99.0}};
  const auto r = verify_aot_eq_interpreted_on_envs_at(f, envs, tmp.dir());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(dump(*r), "[]");
}

TEST(Verify, EarlyFindingsAndTheirDump) {
  const TempCache tmp;
  // A model with a symbol but no unknowns and no rows is reported as a finding, not as an error
  // text, and no library is built.
  const auto empty = verify_aot_eq_interpreted_at(model(1, {}, {}), 4, tmp.dir());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(dump(*empty), "[\n    Emit(\n        \"AOT emit: empty Flat (no vars, no eqs)\",\n    ),\n]");
  // These two are built by hand to check their layout without a run that produces them. The keys
  // differ in the provider field alone, 4 against 5.
  const std::vector<VerifyFinding> listed = {
      finding::PartialEvalMiss{2, 1, 3, "opaque FD (+h): unknown function 'f'"},
      finding::CacheKeyMismatch{CacheKey{1, 4, 2, 3, 4}, CacheKey{1, 4, 2, 3, 5}},
  };
  EXPECT_EQ(dump(listed),
            "[\n    PartialEvalMiss {\n        row: 2,\n        col: 1,\n        sample: 3,\n"
            "        msg: \"opaque FD (+h): unknown function 'f'\",\n    },\n    CacheKeyMismatch {\n"
            "        built_against: CacheKey {\n            ir: 1,\n            emit: 4,\n            builtins: 2,\n"
            "            compiler: 3,\n            provider: 4,\n        },\n        current: CacheKey {\n"
            "            ir: 1,\n            emit: 4,\n            builtins: 2,\n            compiler: 3,\n"
            "            provider: 5,\n        },\n    },\n]");
  // The emitter refuses an unknown function, so the result is this one finding and no sample is
  // evaluated. Only its kind is checked, not its wording.
  const auto unsupported = verify_aot_eq_interpreted_at(model(1, {0}, {call("mystery", {s(0)})}), 4, tmp.dir());
  ASSERT_TRUE(unsupported.ok());
  ASSERT_EQ(unsupported->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<finding::Emit>((*unsupported)[0]));
}

}  // namespace
}  // namespace kivo_codegen::verify
