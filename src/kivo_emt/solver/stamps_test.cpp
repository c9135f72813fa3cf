/*
 * Builds solvers from tiny netlists and checks what construction leaves behind. One test renders
 * the precomputed assembly as text, so positions, contribution order and error messages are
 * compared in one string. The other changes an environment variable before each construction and
 * looks at which LU alternative the solver holds. No time step is run.
 */
#include "kivo_emt/solver/stamps.hpp"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kivo_emt/solver/emt_solver.hpp"

namespace kivo_emt::solver {
namespace {

using netlist::Netlist;
using stamps::Contrib;

// Prints F and the value for a fixed contribution, S, the switch index and the sign for a switched
// one. Ranges are printed in stored order, so reordering the loops in create changes the expected
// text.
std::string contribs_text(const EmtSolver& s) {
  std::string out;
  for (std::size_t p = 0; p < s.pattern.size(); ++p) {
    out += fmt::format("({},{}):", s.pattern[p].first, s.pattern[p].second);
    for (std::size_t k = s.assembly.ranges[p].first; k < s.assembly.ranges[p].second; ++k) {
      const Contrib& c = s.assembly.contribs[k];
      out += c.kind == Contrib::Kind::Fixed ? fmt::format(" F{}", c.value) : fmt::format(" S{}*{}", c.sw, c.value);
    }
    out += ";";
  }
  return out;
}

TEST(Construction, PatternAndContributions) {
  struct Case {
    std::string name;
    Netlist net;
    std::string want;  // contributions per position, or the error
  };
  Netlist r2;
  r2.rbranches = {{1, 0, 2.0}};
  r2.n_nodes = 2;
  Netlist vr = r2;
  vr.vsources = {{netlist::SourceKind::Dc, 1.0, 0, 0, 1, 0}};
  Netlist sw;
  // The switch joins two nodes that each have a resistor to ground, so both diagonals mix a fixed
  // and a switched part.
  sw.rbranches = {{1, 0, 1.0}, {2, 0, 1.0}};
  sw.switches = {{{}, 1, 2, 10.0, 0.1, false}};
  sw.n_nodes = 3;
  Netlist self = r2;
  // Both ends on node 1: the column weights -1 and +1 cancel in build_pattern, so create fails at
  // its first source entry, (0,1).
  self.vsources = {{netlist::SourceKind::Dc, 1.0, 0, 0, 1, 1}};
  Netlist load = r2;
  // The negative power gives a negative conductance, which create does not record; only the
  // resistor's 0.5 remains.
  load.zip_loads = {{1, -1.0, 0.0, 1.0, 1.0, 0.0, 0.0}};
  const std::vector<Case> cases = {
      {"resistor", r2, "(0,0): F0.5;"},
      {"source", vr, "(0,0): F0.5;(0,1): F-1;(1,0): F1;"},
      {"switch", sw, "(0,0): F1 S0*1;(0,1): S0*-1;(1,0): S0*-1;(1,1): F1 S0*1;"},
      {"load without conductance", load, "(0,0): F0.5;"},
      {"source a = b", self,
       "emf: 装配预计算结构不变量违例：(0,1) 不在 pattern 内 （build_pattern 与每步装配漂移）——响亮失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = EmtSolver::new_lu_reuse(c.net, 1e-5, true);
    EXPECT_EQ(s ? contribs_text(*s) : s.error(), c.want);
  }
  EXPECT_EQ(EmtSolver::new_lu_reuse(r2, 0.0, true).error(), "emf: dt must be > 0");
  // Both arguments are invalid here, which pins that dt is checked before the netlist.
  EXPECT_EQ(EmtSolver::new_lu_reuse(Netlist{}, -1e-6, true).error(), "emf: dt must be > 0");
  EXPECT_EQ(EmtSolver::new_lu_reuse(Netlist{}, 1e-6, true).error(),
            "emf: netlist needs a ground node plus at least one other node");
}

TEST(Construction, LuReuseSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool reuse;
  };
  // Surrounding white space, including the Unicode kind, and letter case do not matter; an inner
  // space or a stray byte stops the match and leaves reuse on.
  const Case cases[] = {{nullptr, true}, {" Off ", false}, {"NO", false}, {"0", false}, {"FALSE", false},
                        {"1", true},     {"yes", true},    {"", true},    {"of f", true},
                        {"\u3000off\u00a0", false}, {"off\xff", true}};
  Netlist r2;
  r2.rbranches = {{1, 0, 2.0}};
  r2.n_nodes = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("KIVO_EMT_LU_REUSE", c.value, 1);
    else
      ::unsetenv("KIVO_EMT_LU_REUSE");
    auto s = EmtSolver::create(r2, 1e-5);  // read at every construction
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::holds_alternative<reuse::ReuseLu>(s->lu), c.reuse);
  }
  ::unsetenv("KIVO_EMT_LU_REUSE");
}

}  // namespace
}  // namespace kivo_emt::solver
