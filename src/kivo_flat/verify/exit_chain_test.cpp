// Tests of the exit-verifier chain: stage precedence, printing of warnings,
// the error count and the rendering of merged findings.
#include "kivo_flat/verify/exit_chain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kivo_core/sink.hpp"
#include "kivo_flat/verify/core_layer.hpp"
#include "kivo_flat/verify/verify_test_support.hpp"

namespace kivo_flat::verify {
namespace {

using namespace testing_support;
using kivo_flat::flat::FlatError;

// Outcome of one chain run, copied into plain values so that it can be checked after the capture
// has ended.
struct ChainRun {
  bool ok = false;
  std::vector<VerifyError> findings;  // of the failure
  std::optional<std::uint64_t> count;
  std::string printed;
};

// The capture is set up before the chain starts and read before it goes out of scope, so `printed`
// holds what the stages wrote during the run.
ChainRun run(const Flat& flat, const kivo_hir::Hir& hir) {
  kivo_core::sink::Capture cap;
  ChainRun r;
  auto result = flat::run_exit_verifiers(flat, hir, r.count);
  r.ok = result.ok();
  if (!r.ok) {
    const auto* v = result.error().get_if<FlatError::Verify>();
    EXPECT_NE(v, nullptr) << "not a Verify failure";
    if (v) r.findings = v->findings;
  }
  r.printed = cap.text();
  return r;
}

// Each case edits a fresh balanced model of three unknowns and three rows, then checks which list
// is returned, how many errors are counted over all stages and which warnings were printed before
// the outcome was settled.
TEST(VerifyExitChain, Precedence) {
  struct Case {
    const char* name;
    std::function<void(Model&, kivo_hir::Hir&)> edit;
    bool ok;
    std::vector<std::string> returned;
    std::uint64_t count;
    std::vector<std::string> printed;  // code@location of each printed line, in order
  };
  // `x` is already listed, so this is an I19 error. The Discrete role keeps the second entry out
  // of the unknown count, so no I17 warning joins it.
  auto dup = [](Model& m) { m.flat.vars.push_back({m.x, VarRole::Discrete}); };
  // Calls a pure function in the last row, which stage 2 reports as I12 at the zero-based index 2.
  // The row and its folded twin are replaced together so that they stay equal.
  auto pure_call = [](Model& m, kivo_hir::Hir& hir) {
    add_function(hir, "pf", kivo_syntax::ast::FunctionKind::Pure);
    m.flat.eqs[2] = m.flat.folded_eqs[2] = RExpr::call("pf", {Model::S(m.z)});
  };
  // `q` gets a symbol but no entry in `vars`, which yields I26 in the combined list.
  auto undeclared = [](Model& m) { m.flat.eqs[1] = m.flat.folded_eqs[1] = Model::S(m.sym("q")); };
  const Case cases[] = {
      {"clean", [](Model&, kivo_hir::Hir&) {}, true, {}, 0, {}},
      {"warnings only: stage 1 first, then stage 6",
       [](Model& m, kivo_hir::Hir& hir) {
         // Without units stage 6 warns with I27, and the extra unknown makes 4 unknowns against 3
         // rows, an I17 warning from stage 1.
         hir.units.clear();
         m.flat.vars.push_back({m.sym("extra"), VarRole::Algebraic});
       },
       true, {}, 0, {"I17@system", "I27@<units>"}},
      {"errors in stages 1 and 2: stage 1's list, both counted",
       [&](Model& m, kivo_hir::Hir& hir) { dup(m); pure_call(m, hir); undeclared(m); },
       false, {"I19@unknown `x`"}, 3, {}},
      {"stage 2 beats the combined list",
       [&](Model& m, kivo_hir::Hir& hir) { pure_call(m, hir); undeclared(m); },
       false, {"I12@equation 2"}, 2, {}},
      {"stage 1 warning printed before a stage 2 failure",
       [&](Model& m, kivo_hir::Hir& hir) {
         // Leaves the states without initial values, an I24 warning that stage 1 prints before
         // stage 2 gets to fail.
         m.flat.declared_init.clear();
         pure_call(m, hir);
       },
       false, {"I12@equation 2"}, 1, {"I24@system"}},
      {"combined list: an error stops the printing of later warnings",
       [&](Model& m, kivo_hir::Hir& hir) { hir.units.clear(); undeclared(m); },
       false, {"I26@symbol `q`", "I27@<units>"}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = balanced();
    kivo_hir::Hir hir = hir_with_units();
    c.edit(m, hir);
    const ChainRun r = run(m.flat, hir);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(codes_at(r.findings), c.returned);
    EXPECT_EQ(r.count, std::optional<std::uint64_t>(c.count));
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Collects the text before each line feed. `start` ends just past the last one, so it equals
    // the size only when no unfinished line is left over.
    for (std::size_t nl; (nl = r.printed.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(r.printed.substr(start, nl - start));
    EXPECT_EQ(start, r.printed.size()) << "output ends without a line feed";
    // Has to stop the test on a mismatch, because the loop below indexes `c.printed` by the number
    // of lines found.
    ASSERT_EQ(lines.size(), c.printed.size()) << r.printed;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Splits an expectation such as "I17@system" into "[I17]" and " at system", both of which
      // the printed line must contain.
      const auto at = c.printed[i].find('@');
      const std::string code = "[" + c.printed[i].substr(0, at) + "]";
      EXPECT_NE(lines[i].find(code), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(" at " + c.printed[i].substr(at + 1)), std::string::npos) << lines[i];
    }
  }
}

TEST(VerifyExitChain, SilencedThreadPrintsNothingAndStillFails) {
  Model m = balanced();
  kivo_hir::Hir hir;  // no units: a warning
  m.flat.vars.push_back({m.sym("extra"), VarRole::Algebraic});
  {
    kivo_core::diag::WarningSilencer quiet;
    const ChainRun r = run(m.flat, hir);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.printed, "");
    // The second `x` turns the run into a failure. The I17 warning from the extra unknown is not
    // printed but still comes back in the returned list, ahead of the error.
    m.flat.vars.push_back({m.x, VarRole::Discrete});
    const ChainRun failed = run(m.flat, hir);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.printed, "");
    EXPECT_EQ(codes_at(failed.findings), (std::vector<std::string>{"I17@system", "I19@unknown `x`"}));
  }
}

TEST(VerifyExitChain, MergedFindingsRenderWithTheirCount) {
  Model m = balanced();
  // With the original entry `z` is now listed three times. The two repeats merge into one finding,
  // so the error count is 1 while the rendered text carries the 2.
  m.flat.vars.push_back({m.z, VarRole::Discrete});
  m.flat.vars.push_back({m.z, VarRole::Discrete});
  std::optional<std::uint64_t> count;
  kivo_core::sink::Capture cap;
  auto result = flat::run_exit_verifiers(m.flat, hir_with_units(), count);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(count, std::optional<std::uint64_t>(1));
  EXPECT_EQ(flat::types::to_text(result.error()),
            "error: verify_struct[I19]: duplicate unknown symbol in `flat.vars` at unknown `a.b.z` "
            "— state selection would be ambiguous; de-duplicate the variable（共 2 处）");
}

// A row twice as deep as the guard is refused by the core stage (and counted
// again by the depth stage) without exhausting the call stack.
TEST(VerifyExitChain, OverDeepRowIsRefused) {
  Model m = balanced();
  m.flat.eqs[2] = m.flat.folded_eqs[2] = RExpr::sub(deep_row(m.z, 2 * core_layer::kDepthGuard), Model::S(m.x));
  const ChainRun r = run(m.flat, hir_with_units());
  EXPECT_FALSE(r.ok);
  // Only stage 2's list is returned; the second counted error comes from the depth stage, whose
  // finding stays in the combined list.
  EXPECT_EQ(codes_at(r.findings), std::vector<std::string>{"I15@equation 2"});
  EXPECT_EQ(r.count, std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace kivo_flat::verify
