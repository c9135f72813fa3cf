// Tests of the control-loop children of a task: the controller law and its
// gains, controlled outputs, manipulated inputs and predictive control.
#include "kivo_syntax/tasks/control.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/tasks/task_test_support.hpp"

namespace kivo_syntax::tasks::control {
namespace {

using test_support::read_one;

// One row of a table. The expected text is either the rendered fields of the task or the full
// error message, so a row also pins the defaults of attributes it does not write.
struct Case {
  // Positions in the expected errors follow from that offset: <controller kind="p"/> is 22 bytes
  // long, so its span reads 20:42.
  std::string_view body;  // the children of one <task>; they start at byte 20
  // Owns its text because some expectations are put together by fmt::format at run time, whereas
  // the bodies are views of string literals that last for the whole program.
  std::string want;
};

// EXPECT_EQ does not stop the loop, so one run reports the failing rows together, and the trace
// names the body that each failure belongs to.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_one(c.body), c.want);
  }
}

// The wording is spelled out again instead of being taken from the reader, so a change to the
// message in require_gain makes these tests fail.
std::string missing_gain(std::string_view gain, std::string_view family) {
  return fmt::format(
      "error: <gains> is missing {}, which kind=\"{}\" requires — a declared controller family "
      "without its defining gain is a different law",
      gain, family);
}

// The value is given as text in the form num prints, which can differ from the input: "nan" in the
// document comes back as "NaN".
std::string unused_gain(std::string_view gain, std::string_view value, std::string_view family) {
  return fmt::format(
      "error: <gains {}=\"{}\"> is not used by kind=\"{}\"; declare the family whose law you "
      "mean",
      gain, value, family);
}

// Covers the defaults, the gain rules of the three families, and the refusals of the remaining
// attributes. The last two rows repeat an element to reach the one-controller and one-gains rules.
TEST(TasksControl, Controller) {
  // A pattern with a placeholder for the kind. As it is a run-time string, its uses go through
  // fmt::runtime, because fmt checks plain format strings while compiling.
  const std::string bad_family =
      "error: <controller kind=\"{}\"> is not an executable family (accepted: p, pi, pid; spell "
      "them lowercase)";
  // The pid row mixes spellings on purpose: <Gains>, kp, KI and k_d are still recognised, and
  // <note/> is ignored. Error spans run to the end of the closing tag: in the row without a kind
  // the element takes 12 + 15 + 13 = 40 bytes, hence 20:60. Sample times of 0 and inf are expected
  // to pass through the reader unchanged.
  run({
      {R"(<controller kind="pi"><gains Kp="2" Ki="0.5"/></controller>)",
       "controller=pi kp=2 ki=0.5 kd=0 ts=- b=1 tauD=0 on=measurement aw=conditional "
       "bumpless=false tt=1"},
      {R"(<controller kind="pid" sampleTime="0.1" setpointWeight="0.5" tauD="-0" derivativeOn="error" antiWindup="backcalc" bumpless="1" trackingTime="2"><note/><Gains kp="1" KI="2" k_d="3"/></controller>)",
       "controller=pid kp=1 ki=2 kd=3 ts=0.1 b=0.5 tauD=-0 on=error aw=backcalc bumpless=true "
       "tt=2"},
      // Unused gains must be absent or zero and are stored as 0.
      {R"(<controller kind="p"><gains Kp="2" Ki="0" Kd="-0"/></controller>)",
       "controller=p kp=2 ki=0 kd=0 ts=- b=1 tauD=0 on=measurement aw=conditional "
       "bumpless=false tt=1"},
      {R"(<controller kind="p" antiWindup="none"><gains Kp="2" Ki=" "/></controller>)",
       "controller=p kp=2 ki=0 kd=0 ts=- b=1 tauD=0 on=measurement aw=none bumpless=false tt=1"},
      {R"(<controller kind="p"><gains Kp="2" Ki="0.1"/></controller>)", unused_gain("Ki", "0.1", "p")},
      {R"(<controller kind="p"><gains Kp="2" Kd="1"/></controller>)", unused_gain("Kd", "1", "p")},
      {R"(<controller kind="pi"><gains Kp="2" Ki="1" Kd="nan"/></controller>)",
       unused_gain("Kd", "NaN", "pi")},
      {R"(<controller kind="pid"><gains Kp="1" Ki="1"/></controller>)", missing_gain("Kd", "pid")},
      {R"(<controller kind="pi"><gains Ki="1"/></controller>)", missing_gain("Kp", "pi")},
      {R"(<controller kind="pi"><gains Kp="1"/></controller>)", missing_gain("Ki", "pi")},
      {R"(<controller kind="PID"><gains Kp="1"/></controller>)",
       fmt::format(fmt::runtime(bad_family), "PID")},
      {R"(<controller kind=""><gains Kp="1"/></controller>)",
       fmt::format(fmt::runtime(bad_family), "")},
      {R"(<controller><gains Kp="1"/></controller>)",
       "error: missing required attribute `kind` on <controller> at 20:60 — an executable "
       "controller must name its family (p, pi, pid)"},
      {R"(<controller kind="p"/>)",
       "error: missing required attribute `gains` on <controller> at 20:42 — a PID controller "
       "without gains has no control law; writing <gains Kp=… Ki=… Kd=…> is required"},
      {R"(<controller kind="p"><gain Kp="1"/></controller>)",
       "error: missing required attribute `gains` on <controller> at 20:68 — a PID controller "
       "without gains has no control law; writing <gains Kp=… Ki=… Kd=…> is required"},
      {R"(<controller kind="p"><gains Kp="inf"/></controller>)",
       R"(error: <gains Kp="inf"> is not finite)"},
      {R"(<controller kind="pid"><gains Kp="1" Ki="1" Kd="-Infinity"/></controller>)",
       R"(error: <gains Kd="-inf"> is not finite)"},
      {R"(<controller kind="p"><gains Kp="abc"/></controller>)",
       R"(error: <gains Kp="abc"> is not a number)"},
      {R"(<controller kind="p" sampleTime="0"><gains Kp="1"/></controller>)",
       // The record carries the value; the control task refuses it with the task's name.
       "controller=p kp=1 ki=0 kd=0 ts=0 b=1 tauD=0 on=measurement aw=conditional bumpless=false tt=1"},
      {R"(<controller kind="p" sampleTime="inf"><gains Kp="1"/></controller>)",
       "controller=p kp=1 ki=0 kd=0 ts=inf b=1 tauD=0 on=measurement aw=conditional bumpless=false tt=1"},
      {R"(<controller kind="p" setpointWeight="nan"><gains Kp="1"/></controller>)",
       "error: <controller setpointWeight> is not finite"},
      {R"(<controller kind="p" tauD="-0.5"><gains Kp="1"/></controller>)",
       R"(error: <controller tauD="-0.5"> must be finite and ≥ 0)"},
      {R"(<controller kind="p" derivativeOn="Error"><gains Kp="1"/></controller>)",
       R"(error: <controller derivativeOn="Error"> must be "measurement" or "error")"},
      {R"(<controller kind="p" antiWindup="Backcalc"><gains Kp="1"/></controller>)",
       R"(error: <controller antiWindup="Backcalc"> must be none, conditional or backcalc)"},
      {R"(<controller kind="p" bumpless="maybe"><gains Kp="1"/></controller>)",
       R"(error: <controller bumpless="maybe"> is not a boolean (true/false/1/0))"},
      {R"(<controller kind="p" trackingTime="-1"><gains Kp="1"/></controller>)",
       R"(error: <controller trackingTime="-1"> must be finite and > 0)"},
      {R"(<controller kind="p"><gains Kp="1"/></controller><controller kind="p"><gains Kp="2"/></controller>)",
       "error: <task> has more than one <controller>: one task runs one loop"},
      {R"(<controller kind="p"><gains Kp="1"/><gains Kp="2"/></controller>)",
       "error: <controller> has more than one <gains>: one controller law, one gain set"},
  });
}

// Calls the two helpers directly to show what each decides alone; through read_controller a NaN
// gain would be stopped by the later finiteness check.
TEST(TasksControl, GainHelpers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(require_gain(1.5, "Ki", ControllerFamily::Pi).value(), 1.5);
  // Needs isnan because NaN is unequal to itself, so EXPECT_EQ could not confirm that it came
  // back.
  EXPECT_TRUE(std::isnan(require_gain(nan, "Ki", ControllerFamily::Pi).value()));
  const auto missing = require_gain(std::nullopt, "Kd", ControllerFamily::Pid);
  // A fatal check, so the test ends here instead of asking a successful result for its error.
  ASSERT_FALSE(missing.ok());
  // The prefix is added by hand because to_text gives the bare message, while the expected text
  // carries the "error: " that the tables use.
  EXPECT_EQ("error: " + parser::errors::to_text(missing.error()), missing_gain("Kd", "pid"));

  EXPECT_TRUE(reject_unused_gain(std::nullopt, "Ki", ControllerFamily::P).ok());
  EXPECT_TRUE(reject_unused_gain(-0.0, "Kd", ControllerFamily::Pi).ok());
  // A tiny value shows that the zero test has no tolerance: 1e-7 counts as a used gain. It also
  // pins the plain decimal form 0.0000001 in the message.
  const auto used = reject_unused_gain(1e-7, "Ki", ControllerFamily::P);
  ASSERT_FALSE(used.ok());
  EXPECT_EQ("error: " + parser::errors::to_text(used.error()),
            unused_gain("Ki", "0.0000001", "p"));
}

// Puts the two list-building readers side by side: repeated elements append in document order, and
// empty names are kept as entries.
TEST(TasksControl, ControlledAndControlVars) {
  // In the second row the bounds are equal, which is allowed, and VAR is found as var. Tolerances
  // of 0, inf and NaN are stored without complaint. The last row's span belongs to the inner
  // element: <controlVars> takes 13 bytes, so <var/> lies at 33:39.
  run({
      {R"(<controlled var="T" setpoint="350"/>)", "controlled=['T' sp=350 tol=1 [-, -]]"},
      {R"(<controlled var="" setpoint=" -1 " tolerance="inf" lowerBound="3" upperBound="3"/><Controlled VAR="p" setpoint="2"/>)",
       "controlled=['' sp=-1 tol=inf [3, 3], 'p' sp=2 tol=1 [-, -]]"},
      {R"(<controlled var="T" setpoint="1" tolerance="0"/>)",
       "controlled=['T' sp=1 tol=0 [-, -]]"},
      {R"(<controlled var="T" setpoint="1" tolerance="nan"/>)",
       "controlled=['T' sp=1 tol=NaN [-, -]]"},
      {R"(<controlled var="T" setpoint="1" lowerBound="5" upperBound="3"/>)",
       R"(error: <controlled var="T"> has lowerBound=5 > upperBound=3)"},
      {R"(<controlled var="T" setpoint=""/>)",
       R"(error: <controlled setpoint=""> is not a number)"},
      {R"(<controlled var="T" setpoint="hot"/>)",
       R"(error: <controlled setpoint="hot"> is not a number)"},
      {R"(<controlled setpoint="1"/>)",
       "error: missing required attribute `var` on <controlled> at 20:46 — a controlled output "
       "without a variable path cannot be tracked"},
      {R"(<controlled var="T"/>)",
       "error: missing required attribute `setpoint` on <controlled> at 20:41 — a controlled "
       "output without a setpoint has no target"},
      {R"(<controlVars><var name="u"/><Var name=""/></controlVars><controlVars><var name="w"/></controlVars>)",
       "control_vars=['u', '', 'w']"},
      {R"(<controlVars><var name="u"/><input name="v"/></controlVars>)",
       R"(error: <input> is not a valid child of <controlVars> (expected <var name="…">))"},
      {R"(<controlVars><var/></controlVars>)",
       "error: missing required attribute `name` on <controlVars><var> at 33:39 — a manipulated "
       "input without a path cannot be controlled"},
  });
}

// Pins the defaults, the replacement of an earlier element, and the rule that unequal or non-unit
// side weights need the nmpc mode.
TEST(TasksControl, Mpc) {
  // Builds the refusal shared by rho, wOver and wUnder; the caller passes the printed value, so
  // the input "nan" is expected as "NaN".
  const auto non_negative = [](std::string_view attr, std::string_view value) {
    return fmt::format("error: <mpc {}=\"{}\"> must be finite and ≥ 0", attr, value);
  };
  // The second row keeps N=0, dt=-2 and rho=-0, since −0 counts as non-negative and the other two
  // are not range-checked. The wOver="2" row has no mode, so it meets the linear default, and its
  // message shows the unwritten wUnder as 1.
  run({
      {R"(<mpc/>)", "mpc N=1 dt=1 mode=linear rho=1 w+=1 w-=1"},
      {R"(<mpc N="0" dt="-2" rho="-0"/>)", "mpc N=0 dt=-2 mode=linear rho=-0 w+=1 w-=1"},
      {R"(<mpc mode="nmpc" wOver="2" w_under="0"/>)", "mpc N=1 dt=1 mode=nmpc rho=1 w+=2 w-=0"},
      {R"(<mpc N="5"/><mpc dt="0.5"/>)", "mpc N=1 dt=0.5 mode=linear rho=1 w+=1 w-=1"},
      {R"(<mpc wOver="2"/>)",
       "error: <mpc mode=\"linear\"> is symmetric (w⁺=w⁻=1); a non-unit wOver=2 / wUnder=1 "
       "requires mode=\"nmpc\""},
      {R"(<mpc mode="linear" wUnder="0.5"/>)",
       "error: <mpc mode=\"linear\"> is symmetric (w⁺=w⁻=1); a non-unit wOver=1 / wUnder=0.5 "
       "requires mode=\"nmpc\""},
      {R"(<mpc mode="NMPC"/>)",
       R"(error: <mpc mode="NMPC"> is not a recognised cost family (linear|nmpc))"},
      {R"(<mpc rho="-1"/>)", non_negative("rho", "-1")},
      {R"(<mpc mode="nmpc" wOver="inf"/>)", non_negative("wOver", "inf")},
      {R"(<mpc mode="nmpc" wUnder="nan"/>)", non_negative("wUnder", "NaN")},
      {R"(<mpc N="-1"/>)", R"(error: <mpc N="-1"> is not a non-negative integer)"},
      {R"(<mpc N="2.5"/>)", R"(error: <mpc N="2.5"> is not an integer)"},
  });
}

}  // namespace
}  // namespace kivo_syntax::tasks::control
