// Tests of method expansion: runs in place, cycles, paths without a dot.
#include "kivo_flat/flat/methods.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_flat::flat::methods {
namespace {

using Cmd = kivo_syntax::ast::MethodCmd;
using test_support::expr_of;

kivo_syntax::ast::Method method(std::string name, std::vector<Cmd::Variant> cmds) {
  kivo_syntax::ast::Method m;
  m.name = std::move(name);
  // Each variant is moved out of the by-value parameter, so callers keep nothing to share.
  for (auto& c : cmds) m.commands.push_back(Cmd{std::move(c)});
  return m;
}

// Prints fixes, then frees, then assignments, so the interleaving of fixes with frees does not
// show. Each item ends in a space, which the expected strings must carry too.
std::string text(const Expansion& e) {
  std::string out;
  for (const auto& f : e.fixes) out += fmt::format("fix({}|{}|{}) ", f.head, f.tail, kivo_core::surface_expr::to_text(f.value));
  for (const auto& f : e.frees) out += fmt::format("free({}|{}) ", f.head, f.tail);
  for (const auto& [name, body] : e.assignments) {
    out += name + ":[";
    for (const auto& [path, value] : body) out += fmt::format(" {}={}", path, kivo_core::surface_expr::to_text(value));
    out += " ] ";
  }
  return out;
}

// In the first case B's free appears twice because the walks from A and from B both reach it. In
// the second, A skips its run of itself and enters B, which skips A and sets y=2; control then
// returns to A for x=1. Starting at B enters A first, giving x=1 before y=2. The third case makes
// no assignments, so no bracketed group is printed.
TEST(ExpandMethods, RunsCyclesAndPaths) {
  struct Case {
    std::vector<kivo_syntax::ast::Method> methods;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{method("A", {Cmd::Fix{"pump.speed", expr_of("3")}, Cmd::Run{"B"}}),
        method("B", {Cmd::Free{"valve.open"}, Cmd::Set{"tank.level", expr_of("1")}})},
       "fix(pump|speed|3) free(valve|open) free(valve|open) A:[ tank.level=1 ] B:[ tank.level=1 ] "},
      {{method("A", {Cmd::Run{"A"}, Cmd::Run{"B"}, Cmd::Set{"x", expr_of("1")}}),
        method("B", {Cmd::Run{"A"}, Cmd::Set{"y", expr_of("2")}, Cmd::Run{"B"}})},
       "A:[ y=2 x=1 ] B:[ x=1 y=2 ] "},
      {{method("A", {Cmd::Fix{"speed", expr_of("3")}, Cmd::Run{"missing"}, Cmd::Fix{"a.b.c", expr_of("1")},
                     Cmd::Free{"nodot"}})},
       "fix(a|b.c|1) "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(expand_methods(c.methods)), c.want);
  }
}

}  // namespace
}  // namespace kivo_flat::flat::methods
