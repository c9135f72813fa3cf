/*
 * Checks how a target name is bound to a flattened system, how flattening errors are worded, and
 * how the variables a task reports are chosen. The models come from the test support header, and
 * expectations are mostly exact texts, so a reworded message breaks these tests. The output tests
 * bypass binding and assemble the borrowed task, flat model and system name by hand.
 */
#include "kivo_task/tasks/binding.hpp"

#include <gtest/gtest.h>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks {
namespace {

using testing::kDecay;
using FE = kivo_flat::flat::types::FlatError;

// Folds both outcomes into one string, so successes and failures share one form of expectation.
// The `bound ` prefix keeps a system name apart from an error text.
std::string bind_error(const kivo_hir::Hir& hir, const std::string& target) {
  auto r = bind_target(TaskSource{TaskSource::Resolved{hir}}, "t1", target);
  return r ? "bound " + r->system : r.error().text();
}

TEST(Binding, TargetsAndTheirFailures) {
  const kivo_hir::Hir hir = testing::resolved(kDecay);
  EXPECT_EQ(bind_error(hir, "Decay"), "bound Decay");
  // An empty target is expected to get its own wording rather than the plain not-found text.
  EXPECT_EQ(bind_error(hir, ""),
            "compute-task 't1': target '' not resolved — source document has root <(empty)> and no system was "
            "supplied via --source / <system> sibling");
  // `M` exists but as a model type, so the text must name the wrong kind.
  EXPECT_EQ(bind_error(hir, "M"),
            "compute-task 't1': target 'M (resolved to <modelType>, not <system>; target must name a <system>)' not "
            "found in source");
  // The lookup is case-sensitive: `decay` must not find `Decay`.
  EXPECT_EQ(bind_error(hir, "decay"), "compute-task 't1': target 'decay' not found in source");

  // A parsed document is resolved first and binds the same way.
  auto doc = kivo_syntax::parser::parse_str_with_source(testing::document(kDecay), std::nullopt);
  ASSERT_TRUE(doc.ok());
  // The source only borrows the document, so `doc` has to stay alive through the call.
  auto parsed = bind_target(TaskSource{TaskSource::Parsed{*doc}}, "t1", "Decay");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(parsed->flat.vars.size(), 2u);
}

TEST(Binding, FlatteningFailureTexts) {
  struct Case {
    FE e;
    std::string want;
  };
  // Numbers are expected in plain decimal form, so 1e-7 reads 0.0000001. A `BadSetTarget` without
  // settable names drops the bracketed list, and `Verify` with an empty list still yields a
  // sentence.
  const std::vector<Case> cases = {
      {FE::ConnectionParamConflict{"p", 1.0, 2.0}, "connected port parameter `p` conflicts: 1 vs 2"},
      {FE::ConnectionParamConflict{"q", 0.5, 1e-7}, "connected port parameter `q` conflicts: 0.5 vs 0.0000001"},
      {FE::BadSetTarget{"pump", "k", {"a", "b"}}, "`<set path=\"k\">` on `pump` does not resolve (settable: a,b)"},
      {FE::BadSetTarget{"pump", "k", {}}, "`<set path=\"k\">` on `pump` does not resolve"},
      {FE::PortBundleMismatch{"a.p", "b.p", 2, 3}, "port-bundle mismatch: a.p (2 pv) vs b.p (3 pv)"},
      {FE::PortVarNameMismatch{"a", "b", {"p", "q"}, {"r"}},
       "port-bundle mismatch: a [p,q] vs b [r] — different port types"},
      {FE::MixedPvarRoles{"a", "b", "v", "across", "through"},
       "mixed port-variable roles: `v` is across on a but through on b"},
      {FE::SignalPairing{"a.s", "u", "no partner"}, "causal signal `u` at `a.s` cannot be paired: no partner"},
      {FE::CrossClock{"c", 3}, "cross-clock: `c` references 3 clocks"},
      {FE::Undeclared{{"x", "y"}}, "undeclared symbols: x, y"},
      {FE::Dimensions{{"one", "two"}}, "one; two"},
      {FE::Verify{{}}, "verifier post-condition failed"},
      {FE::Structure{"as is"}, "as is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(binding::flat_error_text(c.e), c.want);
  }
}

TEST(Binding, OutputSelection) {
  // Declared outside the loop because each `BoundTask` below holds references to the model and the
  // name.
  const Flat flat = testing::flattened(kDecay, "Decay");
  const std::string system = "Decay";
  struct Case {
    std::vector<std::string> outputs;
    std::vector<std::string> refused;
    std::string want;  // the chosen name or the error text
  };
  const std::string prefix = "compute-task 'c' (kind=control): <output> is invalid — ";
  // With no declared output the first variable that is not refused is taken: refusing nothing
  // gives `m.x`, refusing `m.x` gives `m.y`, and refusing both leaves an error. A declared output
  // never falls back; it is accepted or rejected as it stands.
  const std::vector<Case> cases = {
      {{"a.x", "a.y"}, {},
       prefix + "2 outputs declared (a.x, a.y); only one output is supported today (multi-output residuals are a "
                "separate change)"},
      {{"m.y"}, {}, "m.y"},
      {{"m.y"}, {"m.y"}, prefix + "the output path `m.y` is also an input/fitted parameter"},
      {{"m.z"}, {},
       prefix + "output path `m.z` is not a variable in the bound Flat (check the instance prefix and the spelling)"},
      {{}, {}, "m.x"},
      {{}, {"m.x"}, "m.y"},
      {{}, {"m.x", "m.y"},
       prefix + "no non-parameter variable in Flat to use as output; declare <outputList><var name=\"…\"/> or add a "
                "state/algebraic variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Task task;
    task.name = "c";
    task.outputs = c.outputs;
    const BoundTask bound{task, flat, system};
    auto r = selected_output(bound, "control", c.refused);
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }

  Task task;
  task.name = "e";
  // Declared order and repeats must survive, so the expected list is the input unchanged.
  task.outputs = {"m.y", "m.x", "m.y"};
  const BoundTask bound{task, flat, system};
  auto all = selected_outputs(bound, "estimation", {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<std::string>{"m.y", "m.x", "m.y"}));
  // One refused name in the middle of the list fails the whole selection.
  const std::vector<std::string> refused = {"m.x"};
  auto refusing = selected_outputs(bound, "estimation", refused);
  ASSERT_FALSE(refusing.ok());
  EXPECT_EQ(refusing.error().text(),
            "compute-task 'e' (kind=estimation): <output> is invalid — the output path `m.x` is also an input/fitted "
            "parameter");
  // `bound` refers to `task`, so it sees the cleared list without being rebuilt; the fallback then
  // yields a single name.
  task.outputs.clear();
  auto fallback = selected_outputs(bound, "estimation", {});
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(*fallback, std::vector<std::string>{"m.x"});
}

}  // namespace
}  // namespace kivo_task::tasks
