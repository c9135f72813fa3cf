// End-to-end checks that the program names the real cause of a failure (a
// misspelt command, a help request, a missing system choice, a refused run)
// with whole message lines, and that the shipped examples run as documented.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "kivo_bundle/sha.hpp"

namespace {

using kivo_e2e::Cli;
using kivo_e2e::lines;
using kivo_e2e::Outcome;
using kivo_e2e::slurp;
namespace fs = std::filesystem;

// Climbs two levels from the end-to-end directory, so the shipped examples are read from the
// source tree and not from a copy made for the tests.
const std::string kWorkbench = std::string(KIVO_E2E_DIR) + "/../../workbench/examples";

// A one-instance document: the model's parameters, variables and equations
// as written, under the systems named (each instantiating the model once).
std::string document(const std::string& params, const std::string& vars, const std::string& eqs,
                     const std::vector<std::string>& systems = {"S"}) {
  // The three fragments are pasted in unescaped, so callers must pass well-formed XML. Because the
  // instance below is called `m`, a variable `x` shows up in the program's output as `m.x`.
  std::string out =
      R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="d"><modelTypes><modelType name="M">)";
  out += "<parameters>" + params + "</parameters><variables>" + vars + "</variables><equations>" + eqs +
         "</equations></modelType></modelTypes><systems>";
  for (const std::string& s : systems) {
    // Systems made in one call differ in name alone: {"A", "B"} gives two systems, each with its
    // own instance `m` of the same type, so a result can only tell them apart by the system name
    // printed.
    out += "<system name=\"" + s + "\"><instances><instance name=\"m\" type=\"M\"/></instances></system>";
  }
  // Nothing may follow the closing tag: RefusedRunsNameTheirCause cuts exactly the seven
  // characters of `</kivo>` off the end to insert a further element.
  return out + "</systems></kivo>";
}

// The error lines of a run, without the notes and warnings before them.
std::vector<std::string> error_lines(const std::string& err) {
  // Order and duplicates are kept, so comparing the result with a one-element vector also proves
  // that the error was printed exactly once.
  std::vector<std::string> out;
  for (const std::string& l : lines(err)) {
    // Only the line carrying the prefix is taken. Continuation lines of a message that spans
    // several lines are dropped, which is why the multi-line verification message is searched for
    // in the raw text instead.
    if (l.starts_with("error")) out.push_back(l);
  }
  return out;
}

// The pieces are joined by the compiler without a separator, so each one but the last ends in " /
// ". The order is part of the expected text, since the message is compared byte for byte.
const std::string kCommandList =
    "check / validate / check-units / dump / solve / simulate / modal / tasks / export / report / inspect / lield / "
    "component-plan / session / bundle / migrate / format / icon / codegen / mbdoe";

// Builds the whole expected stderr, final newline included. With a `closest` of "solve" the
// sentence reads "is not a registered subcommand (closest: `solve`). The first positional"; with
// an empty one the bracket disappears and the full stop follows "subcommand" directly.
std::string unknown_command(const std::string& word, const std::string& closest) {
  return fmt::format(
      "error: unknown command '{0}' (during CLI top-level dispatch) — `{0}` is not a registered subcommand{1}. The "
      "first positional after `kivo` selects the subcommand; the full list is in `kivo --help`. Common causes: (a) "
      "typo (`solVe` vs `solve`); (b) the .kivo file was passed as the first arg instead of the subcommand (the "
      "command word comes first, then the source path). Fix: run `kivo --help` and pick one of `{2}`.\n",
      word, closest.empty() ? "" : " (closest: `" + closest + "`)", kCommandList);
}

TEST_F(Cli, UnknownCommandWordsAreRefusedBeforeAnyFileIsRead) {
  // The documents named do not exist: a refusal that read them first would
  // report the missing file instead.
  const struct {
    // `word` repeats the first argument, because that is what the message quotes. An empty
    // `closest` stands for a word that gets no suggestion, as with "frobnicate" or a document path
    // put where the command belongs.
    std::vector<std::string> args;
    std::string word, closest;
  } cases[] = {
      {{"frobnicate"}, "frobnicate", ""},
      {{"solv", "missing.kivo"}, "solv", "solve"},
      {{"simulat", "missing.kivo", "--steps", "3"}, "simulat", "simulate"},
      {{"chek", "missing.kivo"}, "chek", "check"},
      {{"component", "missing.kivo"}, "component", "component-plan"},
      {{"missing.kivo"}, "missing.kivo", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Equality on the full text also rules out an extra note or warning before the refusal.
    EXPECT_EQ(r.err, unknown_command(c.word, c.closest));
  }
  // "import" stands in the dispatch table but is no command: it is not offered.
  EXPECT_EQ(kCommandList.find("import"), std::string::npos);
}

// Help is answered on stderr with code 2 and leaves stdout empty, so a script that reads stdout
// never takes the usage for a result.
TEST_F(Cli, ModelCommandHelpPrintsItsUsage) {
  const struct {
    std::string command, usage;
  } cases[] = {
      {"solve", "usage: kivo solve <file> [--system S] [--full] [--summary] [--ddm[=N]] [--component] [--threads N] "
                "[--json]\n"},
      {"simulate", "usage: kivo simulate <file> [--system S] [--tspan a,b] [--steps n] [--observe s1,s2,...] "
                   "[--analysis dae|emt] [--dt 50us] [--export-comtrade BASE] [--export-pscad-csv FILE] [--json]\n"},
      {"modal", "usage: kivo modal <file> [--system S] [--json] [-L|--libroot DIR]  # "
                "小信号线性化：特征值/阻尼比/频率/稳定判据（kivo.modal/v1）\n"},
      {"inspect", "usage: kivo inspect <file> [--system S] [-L|--libroot DIR]    # structural verifier (flatten + "
                  "well-posed=true)\n"},
      {"dump", "usage: kivo dump <file> [--system S]\n"},
      {"tasks", "usage: kivo tasks <computeTasks.kivo> [--source <system.kivo>] [--system S] [-L|--libroot DIR] "
                "[--json] [--jobs N]  # --json: kivo.tasks/v1 envelope\n"},
      {"mbdoe", "usage: kivo mbdoe <file> [--system S] [--params p1,p2,...] [--outputs y1,y2,...] [--perturb f] "
                "[--sigma s] [-L|--libroot DIR] [--json]\n"},
      {"session", "usage: kivo session <file> [--system S] [-L|--libroot DIR]    # DTIL 常驻会话：stdin 逐行 "
                  "JSON（kivo.session/v1）\n"},
      {"lield", "usage: kivo lield <file> [--system S] [--strict] [--json]  # LIED form report (explicit steps / "
                "linear blocks / nonlinear blocks)\n"},
      {"component-plan", "usage: kivo component-plan <file> [--system S] [--json]            # component blocks / "
                         "coupling rows / causal attribution\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The second form places `-h` behind a document that does not exist, so the request for help
    // has to win before any attempt to read the file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{c.command, "--help"}, std::vector<std::string>{c.command, "missing.kivo", "-h"}}) {
      const Outcome r = run(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.usage);
    }
  }
  // A "--help" that is an option's value is that value, not a help request.
  const Outcome value = run({"solve", "--system", "--help"});
  EXPECT_EQ(value.err, "error: usage: missing <file> for this command (run `kivo --help`)\n");
}

TEST_F(Cli, WithoutASystemNameTheOnlySystemRuns) {
  const std::string vars = R"(<variable name="x" initial="0"/>)";
  // With k = 1.5 the steady value is x = 2 * 1.5 = 3, which is the number expected in the exported
  // CSV below.
  const std::string eqs = "<equation>x = 2 * k</equation>";
  const std::string params = R"(<parameter name="k" default="1.5"/>)";
  const std::string one = write("one.kivo", document(params, vars, eqs, {"Plant"}));
  const std::string two = write("two.kivo", document(params, vars, eqs, {"A", "B"}));

  const Outcome report = run({"report", one, "--out", (dir_ / "r.md").string()});
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_NE(slurp(dir_ / "r.md").find("m.x"), std::string::npos);
  const Outcome exported = run({"export", one, "--to", "csv", "-o", (dir_ / "x.csv").string()});
  EXPECT_EQ(exported.code, 0) << exported.err;
  // The newlines on both sides pin the entire row: a value such as 3.5 or 30, or a longer name
  // ending in `m.x`, would not match.
  EXPECT_NE(slurp(dir_ / "x.csv").find("\nm.x,3\n"), std::string::npos) << slurp(dir_ / "x.csv");

  // The refusal quotes the path just as it was given on the command line, so the expected text is
  // built from the value `write` returned.
  const std::string several = "error: " + two + " has 2 systems (A, B); pick one with --system NAME";
  // `one` holds only the system Plant. A name given explicitly must not fall back to the only
  // system there is, although leaving the name out would select it.
  const std::string none_named = "error: no system named 'S'";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } refusals[] = {
      {{"report", two, "--out", (dir_ / "r2.md").string()}, several},
      {{"export", two, "--to", "csv", "-o", (dir_ / "y.csv").string()}, several},
      {{"report", one, "-s", "S", "--out", (dir_ / "r3.md").string()}, none_named},
  };
  for (const auto& c : refusals) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{c.error});
  }
  // A refusal has to come before the output is opened, or an empty or partial file would be left
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "r2.md"));
  EXPECT_FALSE(fs::exists(dir_ / "y.csv"));

  // The model commands run the first system and say so.
  const Outcome solved = run({"solve", two});
  EXPECT_EQ(solved.code, 0) << solved.err;
  // Only the first line is compared. Should the output have no newline at all, `find` returns npos
  // and `substr` yields the complete text, so the comparison still works.
  EXPECT_EQ(solved.out.substr(0, solved.out.find('\n')), "system: A (1 unknowns)");
  const auto err = lines(solved.err);
  EXPECT_NE(std::find(err.begin(), err.end(),
                      "note: the document has 2 systems (A, B); running `A` (pick another with --system NAME)"),
            err.end())
      << solved.err;
  // Naming a system makes the choice explicit, so the note about several systems has to disappear.
  const Outcome picked = run({"solve", two, "-s", "B"});
  EXPECT_EQ(picked.err.find("note: the document has"), std::string::npos);
}

TEST_F(Cli, VerifyReportsEachDivergenceOnceWithItsBits) {
  // The cached library of a one-row model whose residual row reads a NaN
  // parameter is replaced by one that returns a NaN of another payload:
  // every sample diverges in the residual (its Jacobian row is then not
  // compared), and both NaNs show their bits.
  const std::string doc = write("pn.kivo", document(R"(<parameter name="p" default="nan"/>)",
                                                    R"(<variable name="x" initial="1"/>)",
                                                    "<equation>x * p = 1</equation>"));
  const fs::path cache = dir_ / "cache";
  fs::create_directory(cache);
  // Replaces the complete mode, so the directory ends up accessible to its owner alone, whatever
  // the umask left.
  fs::permissions(cache, fs::perms::owner_all);
  // The same environment goes to both codegen runs. Without the shared cache path the second run
  // would not meet the library planted after the first.
  const std::vector<std::string> env = {"KIVO_AOT_CACHE=" + cache.string()};
  // This run is needed for the path it prints: the planted library has to take the exact place of
  // the one the program built for this document.
  const Outcome built = run_in(dir_.string(), {"codegen", doc, "--build"}, env);
  ASSERT_EQ(built.code, 0) << built.err;
  const size_t at = built.out.find("so=");
  ASSERT_NE(at, std::string::npos);
  // Takes the text between "so=" and the next space. In "so=/a/b.so x" the space is at 10, so 10 -
  // 0 - 3 = 7 characters are copied, giving "/a/b.so". A path containing a space would be cut
  // short.
  const std::string so = built.out.substr(at + 3, built.out.find(' ', at) - at - 3);
  // Defines the symbols under which the library is called. The residual returns a NaN with payload
  // 5 and the derivatives return a plain NaN; one nonzero is reported because the model has one
  // row and one variable.
  const std::string c = write("planted.c",
                              "#include <math.h>\n#include <stddef.h>\n"
                              "unsigned int kivo_aot_abi_version(void) { return 2u; }\n"
                              "int kivo_aot_status(void) { return 0; }\nvoid kivo_aot_status_reset(void) {}\n"
                              "void kivo_aot_residual(const double *env, double *out, int n) { out[0] = "
                              "__builtin_nan(\"0x5\"); }\n"
                              "void kivo_aot_partial(const double *env, double *out, int n) { out[0] = NAN; }\n"
                              "size_t kivo_aot_partial_nnz(void) { return 1; }\n"
                              "void kivo_aot_partial_sparse(const double *env, double *vals, int n) { vals[0] = NAN; "
                              "}\n");
  // Overwrites the built library in place and needs a `cc` on the PATH. It is an assertion because
  // a failed compile would leave the original library there, and the divergences expected below
  // would not occur.
  ASSERT_EQ(std::system(("cc -shared -fPIC -o '" + so + "' '" + c + "'").c_str()), 0);
  // The digest has to be taken after the compile, from the planted bytes. With the old `.sha256`
  // beside it, the file would no longer agree with its recorded digest.
  write("digest", kivo_bundle::sha256_hex(slurp(so)) + "\n");
  fs::copy_file(dir_ / "digest", so + ".sha256", fs::copy_options::overwrite_existing);

  const Outcome r = run_in(dir_.string(), {"codegen", doc, "--verify", "--json"}, env);
  EXPECT_EQ(r.code, 1);
  const auto out = nlohmann::json::parse(r.out);
  EXPECT_EQ(out["verified"], false);
  // The reported path shows that it was the replaced library that got verified, not one built
  // afresh somewhere else.
  EXPECT_EQ(out["soPath"], so);
  EXPECT_EQ(out["vars"], 1);
  std::string entries;
  // One entry for each of the 32 samples, in sample order. The doubled braces are fmt's escape for
  // a single one. The two bit patterns differ in the payload only: 0x7ff8000000000000 with 5 in
  // its low bits is 0x7ff8000000000005.
  for (int k = 0; k < 32; ++k) {
    entries += fmt::format(
        "    Bitflip {{\n        row: 0,\n        col: None,\n        sample: {},\n"
        "        aot: NaN (bits 0x7ff8000000000005),\n        interp: NaN (bits 0x7ff8000000000000),\n    }},\n",
        k);
  }
  const std::string message = "AOT vs interpreter verification found 32 divergence(s): [\n" + entries + "]";
  EXPECT_NE(r.err.find("error: " + message + "\n"), std::string::npos) << r.err;
  // The error object follows, still one JSON line.
  const std::string last = lines(r.err).back();
  // The message itself contains newlines. They are escaped inside the JSON string, so the object
  // stays on one line and taking the last line is enough to parse it.
  const auto object = nlohmann::json::parse(last);
  EXPECT_EQ(object["message"], message);
}

TEST_F(Cli, RefusedRunsNameTheirCause) {
  const std::string k = R"(<parameter name="k" default="0.5"/>)";
  const std::string tank =
      document(k, R"(<variable name="h" role="state" initial="2"/>)", "<equation>Der(h) = -k * h</equation>");
  // Drops the closing `</kivo>`, seven characters, then adds the task element and closes the root
  // again. This keeps the tank model of both documents identical.
  const std::string task_doc =
      tank.substr(0, tank.size() - 7) +
      R"(<computeTasks target="S"><task name="run" kind="simulate"><tspan from="0" to="1"/><solver steps="0"/></task></computeTasks></kivo>)";
  const std::string tasks = write("tasks.kivo", task_doc);
  const Outcome t = run({"tasks", tasks});
  EXPECT_EQ(t.code, 1);
  // This message carries no "error" prefix, so `error_lines` would miss it; the last line of
  // stderr is compared instead.
  EXPECT_EQ(lines(t.err).back(),
            "compute-task 'run' (kind=simulate): <solver steps> is invalid — steps=\"0\": the run needs at least one "
            "output interval; pass `<solver steps=\"N\">` with N >= 1");

  const std::string doc = write("tank.kivo", tank);
  // The number is 2^64 - 1, the largest unsigned 64-bit value. Storing one point more than there
  // are steps would wrap round to 0 and slip under the limit; the expected text shows the count
  // staying at the maximum.
  const Outcome huge = run({"simulate", doc, "--steps", "18446744073709551615"});
  EXPECT_EQ(huge.code, 1);
  const auto errors = error_lines(huge.err);
  ASSERT_EQ(errors.size(), 1u) << huge.err;
  const std::string budget =
      ": trajectory budget (T-SIM-BUDGET): simulate over the tspan [0, 1] would store 18446744073709551615 points, "
      "over the limit of 2000000 (`SimBudget::max_points`). The trajectory is held fully in memory — this is a hard "
      "guardrail: the run refuses to start instead of silently truncating or OOMing. Suggestions: shorten the "
      "`--tspan` window or reduce `--steps` (fewer output points); library callers can thin the output with "
      "`SimBudget::save_every` (store 1 of every k points). Raising the limit buys memory, not correctness.";
  // Only the ending is fixed, from ": trajectory budget" on; whatever context the program puts in
  // front is left open.
  EXPECT_TRUE(errors[0].ends_with(budget)) << errors[0];

  // A full device gives the same reason for every command, also for a
  // check whose report holds findings.
  const std::string with_findings = write("findings.kivo", R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="f">
<modelTypes><modelType name="M"><variables><variable Name="x" initial="0"/></variables>
<equations><equation>x = 1</equation></equations></modelType></modelTypes>
<systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems></kivo>)");
  // Run first with an ordinary stdout: this document already gives code 1 through its findings. In
  // the loop below the code alone therefore proves nothing for it, and the error line has to show
  // the failed write.
  EXPECT_EQ(run({"check", with_findings}).code, 1);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", doc},
                                               std::vector<std::string>{"check", with_findings},
                                               std::vector<std::string>{"solve", doc}}) {
    // On Linux each write to /dev/full fails with ENOSPC, which is error 28, while opening it
    // succeeds. The failure therefore appears only when the output is written or flushed.
    const Outcome full = run_io(args, "/dev/null", "/dev/full");
    EXPECT_EQ(full.code, 1) << args[0];
    EXPECT_EQ(error_lines(full.err),
              std::vector<std::string>{"error: write standard output: No space left on device (os error 28)"})
        << args[0];
  }
}

TEST_F(Cli, SteadySolveFailuresNameTheModelsFault) {
  // Shared opening of the expected errors. It ends in "steady newton: " so that each case only has
  // to append its own cause.
  const std::string solve_context =
      "error: solve (during L7 steady solve) — `solve_steady` returns its own typed error (`SolveError` — see "
      "`src/solve/types:46`) which already carries the per-variant diagnostic. Common causes: no convergence within "
      "the step limit; structurally-singular Jacobian; non-finite residual; near-singular mass matrix. Fix: read the "
      "typed error chain for the exact reason; for no-convergence, raise `MAX_NEWTON_STEPS` or check the initial "
      "guess. The diagnostic surface lives in `SolveError` (already enhanced by errdisplay §1-§3).: structural: "
      "steady newton: ";
  const std::string two_vars = R"(<variable name="i" initial="1"/><variable name="p" initial="1"/>)";
  const std::string divides = "<equation>i = V / R</equation><equation>p = V * i</equation>";
  // `r` is the raw text of the default for R, not a number, so that an empty or an overflowing
  // default can be written too.
  auto params = [](const std::string& r) {
    return R"(<parameter name="V" default="2"/><parameter name="R" default=")" + r + R"("/>)";
  };
  // Each case changes one thing. "1e999" exceeds the double range (about 1.8e308) and reads as
  // infinity; its row multiplies by R, since V / R would give a finite 0 and hide the cause. The
  // empty default fails before any solve, so its error lacks the solve context. In the integrator,
  // E appears only under Der.
  const struct {
    std::string what, text, error;
  } cases[] = {
      {"division by zero", document(params("0"), two_vars, divides),
       solve_context + "division by zero in row 0 `(m.i - (m.V / m.R))` — its divisor `m.R` is 0 at the start "
                       "values, so the row has no finite value; check the parameters and start values the divisor "
                       "reads"},
      {"a parameter beyond the double range",
       document(params("1e999"), two_vars, "<equation>i = V * R</equation><equation>p = V * i</equation>"),
       solve_context + "parameter value not finite (`m.R` = inf) — the rows that read it cannot be evaluated, so no "
                       "Newton iteration is possible; give the parameter a finite value"},
      {"an empty default", document(params(""), two_vars, divides),
       "error: default/initial `m.R`: `` does not resolve to a constant over the model's parameters — a silent 0.0 "
       "would corrupt every downstream residual"},
      {"a pure integrator", document(params("4"), R"(<variable name="i" initial="0"/><variable name="E" role="state" initial="0"/>)",
                                     "<equation>i = V / R</equation><equation>Der(E) = V * i</equation>"),
       solve_context + "no steady state to solve for — `m.E` occur(s) in no steady-state row (only under Der, which "
                       "is 0 in a steady state), so the rows leave it undetermined and no Newton iteration is "
                       "possible; use `simulate` for this model, or give it an equation of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run({"solve", write("d.kivo", c.text)});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{c.error}) << r.err;
  }
  // The same cause on a shipped example, this time with two variables left undetermined: the names
  // are listed together and the wording changes to the plural ("leave them", "give each").
  const Outcome emt = run({"solve", kWorkbench + "/emt-rlc-fault-switching.kivo"});
  EXPECT_EQ(error_lines(emt.err),
            std::vector<std::string>{
                solve_context +
                "no steady state to solve for — `line.E_in`, `line.E_diss` occur(s) in no steady-state row (only "
                "under Der, which is 0 in a steady state), so the rows leave them undetermined and no Newton "
                "iteration is possible; use `simulate` for this model, or give each an equation of its own"})
      << emt.err;
}

TEST_F(Cli, SessionLinesThatAreNoRequestAreRequestErrors) {
  const std::string doc = write("d.kivo", document(R"(<parameter name="k" default="1.5"/>)",
                                                   R"(<variable name="x" initial="0"/>)", "<equation>x = 2 * k</equation>"));
  // Three lines: one that is no JSON, one that is valid JSON but not an object, and a proper
  // close, which shows that the session goes on after both faulty lines.
  const std::string in = write("in.txt", "not json\n[1]\n{\"op\":\"close\"}\n");
  const Outcome r = run_io({"session", doc}, in, "");
  EXPECT_EQ(r.code, 0) << r.err;
  const auto replies = lines(r.out);
  // One line more than was sent: the session speaks first, so the reply to input line n is found
  // at index n and index 0 belongs to no request.
  ASSERT_EQ(replies.size(), 4u) << r.out;
  const std::string hint = "Send one JSON object per line with a string \"op\", e.g. {\"op\":\"info\"}.";
  for (size_t i : {1u, 2u}) {
    const auto reply = nlohmann::json::parse(replies[i]);
    EXPECT_EQ(reply["op"], "error");
    EXPECT_EQ(reply["code"], "usage");
    EXPECT_EQ(reply["hint"], hint);
    // Neither faulty line yields a request that could be echoed, so the member is present but
    // null.
    EXPECT_TRUE(reply["request"].is_null());
  }
  // Only the prefix is compared; what follows it is the parser's own description and is left open.
  EXPECT_TRUE(nlohmann::json::parse(replies[1])["error"].get<std::string>().starts_with("bad JSON: "));
  EXPECT_EQ(nlohmann::json::parse(replies[2])["error"], "missing \"op\" (string)");
}

TEST_F(Cli, AStatelessModelShowsItsAlgebraicValues) {
  const std::string doc = write("d.kivo", document(R"(<parameter name="V" default="2"/>)",
                                                   R"(<variable name="a" initial="0"/><variable name="b" initial="0"/>)",
                                                   "<equation>a = V * t</equation><equation>b = a + 1</equation>"));
  // No `--tspan` is given, so the run covers 0 to 1. Two steps give three rows, at t = 0, 0.5 and
  // 1, with a = 2t = 0, 1, 2 and b = a + 1 = 1, 2, 3.
  const Outcome r = run({"simulate", doc, "--steps", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "             t             m.a             m.b\n"
            "      0.000000     0.00000000e0    1.00000000e0\n"
            "      0.500000     1.00000000e0    2.00000000e0\n"
            "      1.000000     2.00000000e0    3.00000000e0\n"
            "2 steps\n");
  // An observed column replaces them, as for a model with states.
  const Outcome observed = run({"simulate", doc, "--steps", "2", "--observe", "m.b"});
  ASSERT_EQ(observed.code, 0) << observed.err;
  EXPECT_EQ(lines(observed.out)[0], "             t             m.b");
}

TEST_F(Cli, ThePumpStationExampleRunsItsTasks) {
  const Outcome r = run({"tasks", kWorkbench + "/pump-station-control.kivo", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["tasks"].size(), 2u);
  // Minimising sum(s_i^3) at a fixed sum of the four speeds runs them equally:
  // 3.2 / 4 = 0.8 by day, 2.4 / 4 = 0.6 by night; the energy is 75 * 4 * s^3.
  const struct {
    const char* name;
    double speed, energy;
  } want[] = {{"min_pump_energy_day", 0.8, 153.6}, {"min_pump_energy_night", 0.6, 64.8}};
  // Results are matched by position, so the tasks have to be reported with the day first and the
  // night second.
  for (size_t i = 0; i < 2; ++i) {
    const auto& task = doc["tasks"][i];
    EXPECT_EQ(task["name"], want[i].name);
    EXPECT_EQ(task["outcome"]["feasible"], true);
    // The energy can be held tighter than the speeds because it is flat around the optimum.
    // Shifting two day speeds by +1e-4 and -1e-4 keeps their sum and changes the energy by only
    // about 75 * 3 * 0.8 * 2e-8 = 3.6e-6.
    EXPECT_NEAR(task["outcome"]["objective"].get<double>(), want[i].energy, 1e-5);
    for (const auto& x : task["outcome"]["x"]) EXPECT_NEAR(x.get<double>(), want[i].speed, 1e-4);
  }
}

}  // namespace
