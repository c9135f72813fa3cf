/*
 * Runs the front validation and the unit check, two commands that share one path and differ by a
 * Tool value. The words are parsed into CheckArgs, run turns these into an Outcome of text and
 * exit code, and finish prints the text and ends the process for help or a non-zero code. Parsing
 * and running neither print nor exit; they return errors for the caller to report. The long
 * message functions supply the texts for the parser's failures.
 */
#include "kivo_cli/cmd_check.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "kivo_cli/dispatch.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_schema/check_units.hpp"
#include "kivo_schema/validate/validator.hpp"

namespace kivo::cmd_check {

namespace {

using kivo_core::err;
namespace fs = std::filesystem;

// Used when the words run out without a path, as for `kivo check --json`. The message names the
// command throughout, which is why each tool has its own text.
std::string missing_path(Tool tool) {
  if (tool == Tool::Check) {
    return "`check` requires <file|dir> (during `kivo check` flag parse) — no positional argument was supplied. "
           "Common causes: (a) the invocation was `kivo check` with no arguments; (b) all tokens were interpreted "
           "as flags (one of them looks like a path but the parser saw `--`); (c) the script piped empty argv. "
           "Fix: pass a file path or a directory; `kivo check --help` lists the accepted shapes.";
  }
  return "`check-units` requires <file|dir> (during `kivo check-units` flag parse) — no positional argument was "
         "supplied. Common causes: (a) the invocation was `kivo check-units` with no arguments; (b) all tokens "
         "were interpreted as flags; (c) the script piped empty argv. Fix: pass a file path or a directory; `kivo "
         "check-units --help` lists the accepted shapes.";
}

// Only the surplus word is quoted, not the path accepted before it. Parsing stops there, so a
// pattern that expands to five files reports the second one alone.
std::string second_path(Tool tool, const std::string& word) {
  if (tool == Tool::Check) {
    return fmt::format(
        "`check` takes exactly one positional <file|dir> (during flag parse) — got a second positional `{}` after "
        "the first. Common causes: (a) shell glob expanded two files (`kivo check *.kivo`); (b) the user meant to "
        "pass two `kivo check` invocations on the same line; (c) the second token is actually a flag without `--` "
        "prefix. Fix: invoke `kivo check <file>` exactly once per file, or pass a directory (the dir is walked "
        "recursively).",
        word);
  }
  return fmt::format(
      "`check-units` takes exactly one positional <file|dir> (during flag parse) — got a second positional `{}` "
      "after the first. Common causes: (a) shell glob expanded two files (`kivo check-units *.kivo`); (b) two "
      "invocations meant to be split; (c) the second token is a flag without `--` prefix. Fix: invoke `kivo "
      "check-units <file>` exactly once per file, or pass a directory.",
      word);
}

std::string unknown_flag(Tool tool, const std::string& word) {
  if (tool == Tool::Check) {
    // The numbered placeholder lets one argument fill both places where the word appears.
    return fmt::format(
        "unknown flag `{0}` for `check` (during `kivo check` flag parse) — `{0}` was passed but is not a "
        "recognised flag for the canonical front-validator. Accepted flags are exactly: `--json`, `-L|--libroot "
        "<dir>` (repeatable), `--help|-h`. Common causes: (a) typo in the flag name (`--libroots` vs "
        "`--libroot`); (b) a flag meant for another subcommand (`--tspan` belongs to `simulate`, `--system` to "
        "`solve/simulate/inspect`); (c) the flag is brand new and not wired yet. Fix: run `kivo check --help` "
        "for the canonical list; check the docs at `src/main:1184-1197`.",
        word);
  }
  return fmt::format(
      "unknown flag `{0}` for `check-units` (during `kivo check-units` flag parse) — `{0}` was passed but is not "
      "a recognised flag for the unit checker. Accepted flags are exactly: `--json`, `-L|--libroot <dir>` "
      "(repeatable), `--help|-h`. Common causes: (a) typo in the flag name; (b) a flag meant for another "
      "subcommand; (c) the flag is brand new and not wired yet. Fix: run `kivo check-units --help` for the "
      "canonical list.",
      word);
}

// `flag` is the spelling the user typed, `-L` or `--libroot`, so the message quotes what is on the
// command line.
std::string libroot_without_value(Tool tool, const std::string& flag) {
  if (tool == Tool::Check) {
    return fmt::format(
        "`{}` requires a path argument (during `kivo check` flag parse) — the `-L|--libroot` flag was passed at "
        "the end of argv with no value following it. Common causes: (a) the flag was the last token and the value "
        "got swallowed; (b) the value was omitted in error (`kivo check <file> -L`); (c) the shell stripped an "
        "empty argument. Fix: pass `-L <dir>` with a directory path (the dir should contain either "
        "`registry.tsv` or `.kivo` files; see F12 / F13 / F14 / F15 in `kivo check --help`).",
        flag);
  }
  return fmt::format(
      "`{}` requires a path argument (during `kivo check-units` flag parse) — the `-L|--libroot` flag was passed "
      "at the end of argv with no value following it. Common causes: (a) the flag was the last token; (b) the "
      "value was omitted (`kivo check-units <file> -L`); (c) shell stripped an empty argument. Fix: pass `-L "
      "<dir>` with a directory containing a `registry.tsv` or `.kivo` files (see U8 / F12 / F13 in `kivo "
      "check-units --help`).",
      flag);
}

// Declared without a body on purpose of use: the two reports keep their error counts in different
// places, so each type needs its own specialisation, and a new report type without one does not
// build.
template <class Report>
bool any_error(const std::vector<Report>& reports);

template <>
bool any_error(const std::vector<kivo_schema::validate::ValidationReport>& reports) {
  // Only the error count matters; warnings alone give false, and so does an empty list, as for a
  // folder that yields no reports.
  for (const auto& r : reports) {
    if (r.summary.errors > 0) return true;
  }
  return false;
}

template <>
bool any_error(const std::vector<kivo_schema::check_units::UnitReport>& reports) {
  for (const auto& r : reports) {
    if (r.errors > 0) return true;
  }
  return false;
}

// The reports as text or as the indented JSON array ("[]" when it cannot be
// written, e.g. for text that is not UTF-8).
template <class Report, class ToJson>
std::string print(const std::vector<Report>& reports, bool json, ToJson&& to_json) {
  if (!json) {
    std::string out;
    for (const auto& r : reports) out += r.render();
    return out;
  }
  // The exit code is worked out from the reports and not from this text, so "[]" can come with a
  // code that still tells of errors.
  try {
    return to_json(reports) + "\n";
  } catch (const std::exception&) {
    return "[]\n";
  }
}

// The overload with an error code does not throw. A path that is missing or cannot be examined
// counts as no folder and goes on to the single-file function.
bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Result<void, Error> finish(Tool tool, std::span<const std::string> words) {
  KIVO_TRY_ASSIGN(const CheckArgs a, parse_args(tool, words));
  if (a.help) {
    kivo_core::sink::write(tool == Tool::Check ? check_usage() : check_units_usage());
    // Help ends the process with 2, not 0, and before anything is checked.
    std::exit(2);
  }
  // Errors from here mean the check could not be carried out, and they return to the caller.
  // Findings in the checked files are no such error; they travel in the outcome's text and code.
  KIVO_TRY_ASSIGN(const Outcome o, run(tool, a));
  // Through the program's writer, which keeps the error number of a failed
  // write ("No space left on device", not a later "Input/output error").
  write_stdout(o.out);
  if (o.code != 0) {
    // A report that did not reach its reader is the failure to tell, not
    // the findings it held.
    if (auto lost = stdout_failure()) return err(std::move(*lost));
    // Leaves directly with the code, since the report is already printed and an error returned
    // here would add a second message.
    std::exit(o.code);
  }
  return {};
}

}  // namespace

Result<CheckArgs, Error> parse_args(Tool tool, std::span<const std::string> words) {
  CheckArgs a;
  bool have_path = false;
  // Words are taken from left to right and the first problem ends the parse. The known flags must
  // be tested before the general test for a leading dash, which would otherwise reject them.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-L" || w == "--libroot") {
      if (i + 1 >= words.size()) return err(Error(libroot_without_value(tool, w)));
      // The next word is taken whatever it looks like, so `-L --json` names a folder called
      // "--json" and leaves JSON output off. Repeated flags add up in the order given.
      a.library_roots.push_back(words[++i]);
    } else if (w == "-h" || w == "--help") {
      // Returns at once, so help needs no path and ignores what follows: `--help --bad` shows
      // help, while `--bad --help` fails on the first word.
      a.help = true;
      return a;
    } else if (w == "--json") {
      // Flags may stand before or after the path, and repeating this one changes nothing.
      a.json = true;
    } else if (tool == Tool::CheckUnits && w == "--strict-deriv") {
      a.strict_deriv = true;
    } else if (w.starts_with("-")) {
      // Any remaining word with a leading dash ends here, including "-" and "--". A file whose
      // name begins with a dash has to be given as "./-name".
      return err(Error(unknown_flag(tool, w)));
    } else if (have_path) {
      return err(Error(second_path(tool, w)));
    } else {
      // The separate flag, not an empty path, records that a path was seen, so an empty word also
      // counts as the one positional argument.
      a.path = w;
      have_path = true;
    }
  }
  if (!have_path) return err(Error(missing_path(tool)));
  return a;
}

std::string check_usage() {
  return "usage: kivo check <file|dir> [--json] [-L|--libroot DIR]...\n"
         "\n"
         "V1.4③ — front validation (non-solving). Exit 0 on a clean verdict,\n"
         "non-zero on any error finding.\n"
         "\n"
         "Flags\n"
         "-L, --libroot DIR   Repeatable. Audit `<use library=\"...\">` against\n"
         "this libroot's `registry.tsv` (F12 / F14 / F15).\n"
         "Without -L, registry closure is not audited (F13\n"
         "warning).\n"
         "--json          Emit a machine-readable JSON array.\n"
         "\n"
         "Note: `kivo validate` is an alias for `check`.\n";
}

std::string check_units_usage() {
  return "usage: kivo check-units <file|dir> [--json] [-L|--libroot DIR]...\n"
         "\n"
         "V1.4② — unit declarations + consistency. Exit 0 on a clean verdict,\n"
         "non-zero on any error finding. Warnings do not flip the exit code.\n"
         "\n"
         "Flags\n"
         "-L, --libroot DIR   Repeatable. Merge `<use library=\"...\">` contents\n"
         "(check/solve parity) so library-provided modelTypes\n"
         "resolve before the HIR dimension check. Without -L\n"
         "such references fail loudly as U8.\n"
         "--strict-deriv      Treat Der(x) of a dimensionless state as 1/s (U6).\n"
         "Off by default so the legacy unit baseline stays\n"
         "stable; book 102's count/rate example uses it.\n"
         "--json          Emit a machine-readable JSON array.\n";
}

// Neither prints nor exits, which leaves the result open to other callers. The tool picks the
// library functions, and the path picks the folder or the file form of them.
Result<Outcome, Error> run(Tool tool, const CheckArgs& a) {
  const std::vector<fs::path> roots(a.library_roots.begin(), a.library_roots.end());
  const bool folder = is_folder(a.path);
  Outcome o;
  if (tool == Tool::Check) {
    namespace v = kivo_schema::validate;
    std::vector<v::ValidationReport> reports;
    if (folder) {
      KIVO_TRY_ASSIGN(reports, v::validate_dir(a.path, roots));
    } else {
      KIVO_TRY_ASSIGN(v::ValidationReport r, v::validate_file(a.path, roots));
      // A single file becomes a list of one, so printing and the error test need no second form.
      reports.push_back(std::move(r));
    }
    o.out = print(reports, a.json, [](const auto& r) { return v::reports_to_json(r); });
    // The same code applies to text and JSON: 1 as soon as one report holds an error, however many
    // there are.
    o.code = any_error(reports) ? 1 : 0;
    return o;
  }
  namespace u = kivo_schema::check_units;
  std::vector<u::UnitReport> reports;
  if (folder) {
    KIVO_TRY_ASSIGN(reports, u::check_units_dir_with(a.path, roots, a.strict_deriv));
  } else {
    KIVO_TRY_ASSIGN(u::UnitReport r, u::check_units_file_with(a.path, roots, a.strict_deriv));
    reports.push_back(std::move(r));
  }
  o.out = print(reports, a.json, [](const auto& r) { return u::reports_to_json(r); });
  // Here the code depends on the format as well: with `--json` it stays 0 and errors show in the
  // array alone, while the text form gives 1 for them.
  o.code = !a.json && any_error(reports) ? 1 : 0;
  return o;
}

// Both entry points go through finish, so they may end the process and not return.
Result<void, Error> run_check(std::span<const std::string> words) { return finish(Tool::Check, words); }

Result<void, Error> run_check_units(std::span<const std::string> words) { return finish(Tool::CheckUnits, words); }

}  // namespace kivo::cmd_check
