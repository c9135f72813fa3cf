/*
 * Pins the exact text and JSON printed for hand-built modal results, so a change in spacing,
 * digits, key order or null handling shows up as a failure. The first test compares complete
 * output for the plainest case. The second looks for fragments that cover ties, conjugates,
 * missing names and an infinite maximum, and the last covers the bare complex array. No analysis
 * is run: the views are filled in by hand, so their fields need not agree with each other.
 */
#include <limits>

#include <gtest/gtest.h>

#include "kivo_cli/cmd_solve.hpp"

namespace kivo::cmd_solve {
namespace {

using C = std::complex<double>;

TEST(ModalOutput, OneRealEigenvalue) {
  ModalView m;
  m.states = {"x"};
  m.eigenvalues = {C(-2, 0)};
  // The braces are, in order, the two shape vectors, the participation factors, the degenerate
  // text and the conjugate flag.
  m.modes = {ModalMode{{C(1, 0)}, {C(1, 0)}, {C(1, 0)}, std::nullopt, false}};
  m.method = "symjac";
  m.max_real = -2;
  m.equilibrium_residual = 0;
  m.stable = true;
  EXPECT_EQ(modal_text(m, "Decay"),
            "system: Decay\n"
            "method: symjac\n"
            "states: 1 (x)\n"
            "equilibrium residual (|F|inf): 0.000e0\n"
            "\n"
            "  #        Re             Im          damping     freq(Hz)\n"
            "  1    -2.000000e0     0.000000e0    1.000000e0    0.000000e0\n"
            "\n"
            "stable: true (max Re = -2.000000e0)\n"
            "\n"
            "modes (representative only; conjugate partners are marked in JSON):\n"
            "  mode 1: lambda = -2.000000e0 +0.000000e0j\n"
            "    1. x                        |p| = 1.000000e0  (+1.000000e0+0.000000e0j)\n");
  // With no method_reason set, methodReason must be absent, while the unset degenerate text still
  // appears as null.
  EXPECT_EQ(modal_json(m, "Decay", "h"),
            R"({"algebraic":[],"apiVersion":"kivo.modal/v1","eigenvalues":[{"damping":1.0,"freq":0.0,"im":0.0,"re":-2.0}],)"
            R"("equilibriumResidual":0.0,"maxReal":-2.0,"meta":{"docHash":"h","engineVersion":"1.9.4"},)"
            R"("method":"symjac","modeShape":[{"conjugate":false,"degenerate":null,"v":[{"im":0.0,"re":1.0}],)"
            R"("w":[{"im":0.0,"re":1.0}]}],"participation":[{"conjugate":false,"degenerate":null,)"
            R"("p":[{"im":0.0,"re":1.0}]}],"stable":true,"states":["x"],"system":"Decay"})");
}

TEST(ModalOutput, ConjugatePairRankingAndEdgeLines) {
  ModalView m;
  m.states = {"a", "b"};
  m.algebraic = {"y", "z"};
  m.eigenvalues = {C(0, 3), C(0, -3), C(-1, 0)};
  // The first two tie at a squared magnitude of 0.36, so they must stay in state order; the third
  // has 0.01 and ranks last.
  const C p_equal[] = {C(0.6, 0), C(0, 0.6), C(0.1, 0)};  // third position has no state name
  m.modes = {
      ModalMode{{}, {}, {p_equal[0], p_equal[1], p_equal[2]}, std::string("repeated root"), false},
      ModalMode{{}, {}, {C(1, 0)}, std::nullopt, true},
      ModalMode{{}, {}, {}, std::nullopt, false},
  };
  m.method = "fd";
  m.method_reason = "symbolic Jacobian unavailable";
  // Infinity has no JSON number, so the text form prints inf and the JSON form null. The stable
  // flag is left at its default, expected below as false.
  m.max_real = std::numeric_limits<double>::infinity();
  m.equilibrium_residual = 1.5e-9;
  const std::string t = modal_text(m, "Osc");
  EXPECT_NE(t.find("method: fd (symbolic Jacobian unavailable)\nstates: 2 (a, b)\nalgebraic (eliminated): y, z\n"
                   "equilibrium residual (|F|inf): 1.500e-9\n"),
            std::string::npos)
      << t;
  // re = 0: damping 0 whatever im is.
  EXPECT_NE(t.find("  1     0.000000e0     3.000000e0    0.000000e0   4.774648e-1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("  2     0.000000e0    -3.000000e0    0.000000e0  -4.774648e-1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("stable: false (max Re = inf)\n"), std::string::npos);
  // One unbroken fragment from mode 1 to mode 3 shows that the conjugate second mode prints
  // nothing yet still uses up its number.
  EXPECT_NE(t.find("  mode 1: lambda = 0.000000e0 +3.000000e0j\n"
                   "    degenerate: repeated root\n"
                   "    1. a                        |p| = 6.000000e-1  (+6.000000e-1+0.000000e0j)\n"
                   "    2. b                        |p| = 6.000000e-1  (+0.000000e0+6.000000e-1j)\n"
                   "    3. <unknown>                |p| = 1.000000e-1  (+1.000000e-1+0.000000e0j)\n"
                   "  mode 3: lambda = -1.000000e0 +0.000000e0j\n"
                   "    participation: unavailable (all degenerate)\n"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("mode 2"), std::string::npos);
  const std::string j = modal_json(m, "Osc", "h");
  EXPECT_NE(j.find(R"("maxReal":null)"), std::string::npos);
  EXPECT_NE(j.find(R"("methodReason":"symbolic Jacobian unavailable")"), std::string::npos);
  // The partner hidden from the text must still be present in JSON.
  EXPECT_NE(j.find(R"({"conjugate":true,"degenerate":null,"p":[{"im":0.0,"re":1.0}]})"), std::string::npos) << j;
}

TEST(ModalOutput, ComplexArrayWritesNonFiniteAsNull) {
  // Only the real part is NaN, so only re turns null and im keeps its value.
  const C values[] = {C(1.5, -2), C(std::numeric_limits<double>::quiet_NaN(), 0)};
  EXPECT_EQ(modal_complex_json(values), R"([{"im":-2.0,"re":1.5},{"im":0.0,"re":null}])");
}

}  // namespace
}  // namespace kivo::cmd_solve
