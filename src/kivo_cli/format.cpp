/*
 * Turns the words of the `format` command into a request, runs one document through the migration
 * rewrite and judges the result. The path is run_format, then parse_format_args, then either the
 * folder check or run_format_request, which reads, rewrites and leaves the judgement to
 * format_verdict. Each route ends in a FormatOutcome, whose active alternative alone decides the
 * exit code, the stderr line, the text form and the JSON form. The canonical text travels inside
 * the outcome; none of these functions writes a document, so the output and in-place settings are
 * only parsed and cross-checked here.
 */
#include "kivo_cli/format.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/files.hpp"
#include "kivo_migrate/report.hpp"
#include "kivo_migrate/rewrite.hpp"

namespace kivo::format {

// The string is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::string& help_text() {
  static const std::string text =
      "usage: kivo format <in.kivo> [-o|--output <out.kivo>] [--in-place] [--check] [--backup] [--json]\n"
      "       kivo format --check --incremental [--no-cache] <dir>\n"
      "\n"
      "Canonicalise an KIVO document — read source → byte-level rewrite of legacy\n"
      "spellings to canonical → re-verify with the canonical-only parser → emit\n"
      "canonical KIVO.\n"
      "\n"
      "This is not a beautifier: indentation, whitespace, comments, CDATA and\n"
      "attribute order are preserved verbatim. The only bytes touched are the\n"
      "names of legacy tags and attributes listed in the migration rule table,\n"
      "so an already canonical document comes out byte-for-byte identical to\n"
      "the input (fixed point).\n"
      "\n"
      "Flags\n"
      "  -o, --output <file>   Destination path for the canonical document.\n"
      "                        Default: stdout. Input file untouched.\n"
      "      --in-place        Overwrite <in.kivo>. The original is preserved\n"
      "                        as <in.kivo>.bak next to it (mirrors `kivo-migrate\n"
      "                        --apply`). Mutually exclusive with -o.\n"
      "      --check           Read-only verdict. Exit 0 if the input is already\n"
      "                        canonical, exit 1 if it would be rewritten, exit\n"
      "                        2 if manual actions are required. No file\n"
      "                        mutation; safe for CI gates.\n"
      "      --incremental     (Requires --check.) Walk <dir> recursively for\n"
      "                        .kivo files and skip the ones whose\n"
      "                        `(mtime_ns, size)` matches the on-disk cache\n"
      "                        `.kivo-fmt-cache.json` (override via KIVO_FMT_CACHE).\n"
      "                        First run pays the full cost and writes the\n"
      "                        cache; subsequent runs are near-instant when the\n"
      "                        corpus is unchanged. Cache misses are re-run via\n"
      "                        the same single-file engine — verdict per file\n"
      "                        is identical to plain `--check`.\n"
      "      --no-cache        (Under --incremental.) Disable cache reads; the\n"
      "                        walk still re-checks every file but does not\n"
      "                        consult or write the cache file. Useful when\n"
      "                        you want a one-off full re-scan without losing\n"
      "                        the existing cache.\n"
      "      --backup          (No-op; --in-place already writes the .bak. Kept\n"
      "                        for symmetry with `kivo-migrate`.)\n"
      "      --json            Emit a machine-readable JSON report on stdout.\n"
      "\n"
      "Exit codes\n"
      "  0  Success. Input was canonical OR was rewritten cleanly. Output\n"
      "     written to stdout / -o target / input (under --in-place).\n"
      "     Under --incremental: every walked file passed (exit 0 each).\n"
      "  1  Provider error: broken XML, parser failure post-rewrite, semantics\n"
      "     diverged.\n"
      "     Under --incremental: at least one file failed or needs rewrite.\n"
      "  2  Manual actions required (R-1 §④): <xi:include>, <bind>, bare\n"
      "     <instance>, etc. Address by hand; the operator-facing sites list\n"
      "     is on stderr.\n"
      "     Under --incremental: at least one file requires manual handling.\n"
      "\n"
      "The migration library's rule table (kivo_migrate::rules) is the single\n"
      "source of truth for legacy-to-canonical renames; `format` renames\n"
      "nothing that is not a row there.";
  return text;
}

// Reports the first problem met, reading left to right; conflicts between flags are looked at only
// after the whole list has been read, so the order of flags does not matter for them.
FormatArgResult parse_format_args(std::span<const std::string> words) {
  // A separate pass first, so that help wins over any error elsewhere: `--bogus --help` gives
  // help. It also wins when the word stands where `-o` expects its path.
  for (const std::string& w : words)
    if (w == "-h" || w == "--help") return HelpRequested{};
  FormatRequest r;
  // Kept apart from r.input because an empty word is accepted as the positional argument, so an
  // empty input string cannot tell whether one was given.
  bool have_input = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-o" || w == "--output") {
      if (i + 1 >= words.size())
        return UsageError{fmt::format(
            "`{}` requires a path argument (during `kivo format` flag parse) — `-o|--output` was passed at the end of "
            "argv with no value. Fix: pass `-o <file>` with a destination path.",
            w)};
      // Takes the next word whatever it looks like and steps over it: `-o --check` makes "--check"
      // the output path and sets no check. When the flag is repeated, the last path stays.
      r.output = words[++i];
    } else if (w == "--in-place") {
      r.in_place = true;
    } else if (w == "--check") {
      r.check = true;
    } else if (w == "--backup") {
    } else if (w == "--json") {
      r.json = true;
    } else if (w == "--incremental") {
      r.incremental = true;
    } else if (w == "--no-cache") {
      r.no_cache = true;
    } else if (w == "--include-machine-contracts") {
      // This flag and its opposite set the same field, so the later one wins; without either,
      // machine contracts are left out.
      r.exclude_machine_contracts = false;
    } else if (w == "--exclude-machine-contracts") {
      r.exclude_machine_contracts = true;
    } else if (w.starts_with("-")) {
      // Reached for any other word with a leading dash, including a lone "-", which therefore does
      // not stand for stdin. A file whose name begins with a dash has to be given as "./-name".
      return UsageError{fmt::format(
          "unknown flag `{}` for `format` (during `kivo format` flag parse) — `{}` is not a recognised flag. Accepted "
          "flags are exactly: `-o|--output <file>`, `--in-place`, `--check`, `--backup`, `--json`, `--help`. Fix: run "
          "`kivo format --help` for the canonical list.",
          w, w)};
    } else if (!have_input) {
      r.input = w;
      have_input = true;
    } else {
      return UsageError{fmt::format(
          "`format` takes exactly one positional <in.kivo>, got extra `{}` (during `kivo format` flag parse). Fix: "
          "pass one input file; for batches, invoke `kivo format` once per file.",
          w)};
    }
  }
  if (!have_input)
    return UsageError{
        "`format` requires <in.kivo> (during `kivo format` flag parse) — no positional argument was supplied. Fix: "
        "pass an `.kivo` source file as the first argument."};
  // These pair checks run in a fixed order and stop at the first conflict. `--check --in-place -o
  // x` breaks three rules at once and is reported as the clash between --in-place and -o.
  if (r.in_place && r.output)
    return UsageError{
        "`format` --in-place and -o are mutually exclusive (during `kivo format` flag parse) — pick one destination: "
        "`--in-place` overwrites the input (with .bak), `-o <file>` writes to a separate destination. Fix: drop one "
        "of the two."};
  if (r.check && r.output)
    return UsageError{
        "`format` --check is read-only and cannot be combined with -o (during `kivo format` flag parse). Fix: drop "
        "`-o`; `--check` only emits a verdict."};
  if (r.check && r.in_place)
    return UsageError{
        "`format` --check is read-only and cannot be combined with --in-place (during `kivo format` flag parse). "
        "Fix: drop `--in-place`."};
  // Only this direction is enforced. `--no-cache` without `--incremental` is accepted and has no
  // effect, since the single-file path reads just the input and the check setting.
  if (r.incremental && !r.check)
    return UsageError{
        "`format` --incremental requires --check (during `kivo format` flag parse) — `--incremental` is a batch "
        "verdict mode (walks a directory and skips files whose `(mtime, size)` matches the cache). Fix: add "
        "`--check`; or drop `--incremental` to use single-file semantics."};
  return r;
}

// Chooses the code by the type of the active alternative. A new alternative in `kind` needs a
// branch of its own here, otherwise the lambda would end without returning a value.
int FormatOutcome::exit_code() const {
  return std::visit(
      [](const auto& k) -> int {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Formatted>) return 0;
        if constexpr (std::is_same_v<K, NeedsRewrite> || std::is_same_v<K, Failed>) return 1;
        if constexpr (std::is_same_v<K, ManualActionsRequired> || std::is_same_v<K, BadArgs>) return 2;
        if constexpr (std::is_same_v<K, BatchCheck>) {
          // Errors and pending rewrites outrank manual work: needs_rewrite=1 with manual=3 gives
          // 1, and 2 is returned only when manual sites are all that remains.
          if (!k.errors.empty() || k.needs_rewrite != 0) return 1;
          return k.manual != 0 ? 2 : 0;
        }
      },
      kind);
}

// Only the three failing single-document outcomes have a stderr line. NeedsRewrite and BatchCheck
// give nullopt even when their exit code is not 0, as their message is in text().
std::optional<std::string> FormatOutcome::stderr_text() const {
  if (const auto* m = std::get_if<ManualActionsRequired>(&kind)) {
    // Needs at least one site, because front() on an empty vector is undefined. format_verdict
    // keeps this by building the alternative only from a non-empty list.
    const ManualSite& s = m->sites.front();
    return fmt::format(
        "error: {} manual action(s) required — migrate does not auto-rewrite these (R-1 §④: no silent content "
        "loss). See the per-site list below; address by hand and re-run `kivo format`. First site: line {}:{} `{}` — "
        "{}",
        m->sites.size(), s.line, s.column, s.found, s.reason);
  }
  if (const auto* f = std::get_if<Failed>(&kind)) return fmt::format("error: {} — {}", f->message, f->advice);
  if (const auto* b = std::get_if<BadArgs>(&kind)) return "error: " + b->message;
  return std::nullopt;
}

// A summary for people; for Formatted it gives the counts and leaves out the document, which stays
// in the `text` field. Some forms end in a line feed and others do not, so the caller cannot
// assume either.
std::string FormatOutcome::text() const {
  if (const auto* f = std::get_if<Formatted>(&kind))
    return fmt::format("format: {} ({} rewrites, {} manual actions)\n",
                       f->already_canonical ? "already canonical" : "rewritten", f->rewrites, f->manual_actions);
  if (const auto* n = std::get_if<NeedsRewrite>(&kind))
    return fmt::format("check: would rewrite {} site(s) — run `kivo format <file>` to apply", n->rewrites);
  if (const auto* m = std::get_if<ManualActionsRequired>(&kind)) {
    std::string out = fmt::format("manual-actions: {} site(s) require human handling\n", m->sites.size());
    for (const ManualSite& s : m->sites) out += fmt::format("  {}:{} `{}` — {}\n", s.line, s.column, s.found, s.reason);
    return out;
  }
  if (const auto* f = std::get_if<Failed>(&kind)) return "error: " + f->message;
  if (const auto* b = std::get_if<BadArgs>(&kind)) return "error: " + b->message;
  // The five other alternatives have returned by now, so this get cannot throw. An alternative
  // added to `kind` must be handled above it.
  const BatchCheck& b = std::get<BatchCheck>(kind);
  std::string out = fmt::format(
      "batch-check: total={} cached={} rechecked={} pass={} needs_rewrite={} manual={} excluded_machine_contracts={} "
      "errors={}\n",
      b.total, b.cached, b.rechecked, b.pass, b.needs_rewrite, b.manual, b.excluded_machine_contracts, b.errors.size());
  // Lists at most five errors so that a badly broken folder does not flood the output. Seven
  // errors print five lines and then "… 2 more errors"; exactly five print no closing line.
  for (size_t i = 0; i < b.errors.size() && i < 5; ++i)
    out += fmt::format("  error: {} — {}\n", b.errors[i].first, b.errors[i].second);
  if (b.errors.size() > 5) out += fmt::format("  … {} more errors\n", b.errors.size() - 5);
  return out;
}

// The library keeps object keys sorted, so the output order does not depend on how the fields are
// listed here. Readers tell the forms apart by "status", which is present in each.
std::string render_format_json(const FormatOutcome& o) {
  using nlohmann::json;
  json j = json::object();
  if (const auto* f = std::get_if<Formatted>(&o.kind)) {
    // parse_after_ok can be a constant because format_verdict returns Formatted only after the
    // rewritten document has passed the parser.
    j = {{"already_canonical", f->already_canonical},
         {"manual_actions", f->manual_actions},
         {"parse_after_ok", true},
         {"rewrites", f->rewrites},
         {"status", "ok"}};
  } else if (const auto* n = std::get_if<NeedsRewrite>(&o.kind)) {
    j = {{"rewrites", n->rewrites}, {"status", "needs_rewrite"}};
  } else if (const auto* m = std::get_if<ManualActionsRequired>(&o.kind)) {
    json sites = json::array();
    for (const ManualSite& s : m->sites)
      sites.push_back({{"column", s.column}, {"found", s.found}, {"line", s.line}, {"reason", s.reason}});
    j = {{"n_sites", m->sites.size()}, {"sites", std::move(sites)}, {"status", "manual_actions_required"}};
  } else if (const auto* f = std::get_if<Failed>(&o.kind)) {
    j = {{"advice", f->advice}, {"message", f->message}, {"status", "error"}};
  } else if (const auto* bad = std::get_if<BadArgs>(&o.kind)) {
    j = {{"message", bad->message}, {"status", "bad_args"}};
  } else {
    const BatchCheck& b = std::get<BatchCheck>(o.kind);
    // Starting from an explicit array makes a run without errors print [] and not null. It also
    // makes the two-pair lists pushed below become objects inside the array.
    json errors = json::array();
    for (const auto& [path, why] : b.errors) errors.push_back({{"path", path}, {"why", why}});
    j = {{"cached", b.cached},
         {"errors", std::move(errors)},
         {"excluded_machine_contracts", b.excluded_machine_contracts},
         {"manual", b.manual},
         {"needs_rewrite", b.needs_rewrite},
         {"pass", b.pass},
         {"rechecked", b.rechecked},
         {"status", "batch_check"},
         {"total", b.total}};
  }
  // The replace handler matters because paths and messages may hold bytes that are not UTF-8; the
  // default handler would throw on them. The output is indented by two spaces and characters
  // beyond ASCII are kept as they are.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

FormatOutcome run_format(std::span<const std::string> words) {
  const FormatArgResult parsed = parse_format_args(words);
  // There is no outcome for help, so a help request that gets this far becomes BadArgs with exit
  // code 2. A caller that wants to print the help text has to look for the request beforehand.
  if (std::holds_alternative<HelpRequested>(parsed)) return {BadArgs{"help requested; see `kivo format --help`"}};
  if (const auto* u = std::get_if<UsageError>(&parsed)) return {BadArgs{u->text}};
  const FormatRequest& r = std::get<FormatRequest>(parsed);
  if (r.incremental) return run_batch_check(r);
  return run_format_request(r);
}

// Steps 1 and 2 of the pipeline. Only the input path and the check setting of the request are
// used, which is why the folder check can call it with a request that fills just those two.
FormatOutcome run_format_request(const FormatRequest& request) {
  const std::string& path = request.input;
  auto text = kivo_bundle::files::read_regular(path);
  // Joins two causes, an unreadable file and bytes that are not UTF-8, into one message. The text
  // is dereferenced only after the read is known to have succeeded.
  std::optional<std::string> read_failure;
  if (!text.ok())
    read_failure = text.error();
  else if (!kivo_bundle::files::check_utf8(*text).ok())
    read_failure = "stream did not contain valid UTF-8";
  if (read_failure)
    return {Failed{fmt::format("read {} failed (during `kivo format` step 1 — read source): {}", path, *read_failure),
                   "Common causes: (a) the file does not exist; (b) relative path resolved against CWD instead of the "
                   "repo root; (c) permission denied. Fix: pass an absolute path or `cd` into the directory that "
                   "contains the file, then re-run."}};
  // An error here means that the source is not well-formed XML. Faults of the rewritten document
  // come back inside a successful report and are judged by format_verdict.
  auto report = kivo_migrate::rewrite::run(*text, path);
  if (!report.ok())
    return {Failed{fmt::format("rewrite engine rejected {} (during `kivo format` step 2 — well-formed XML check): {}",
                               path, report.error()),
                   "Common causes: (a) unclosed tag / mismatched quote / illegal `&`; (b) the file is not XML at all "
                   "(e.g. a binary blob). Fix: open the file in an editor; the first parse error is usually the cause. "
                   "Note: `kivo format` does NOT auto-fix structural XML errors — use a dedicated XML repair tool "
                   "first, then re-run."}};
  // The original text is handed over because the verdict compares the rewrite with it and returns
  // it unchanged when nothing differs.
  return format_verdict(*report, std::move(*text), request.check);
}

// Takes the checks from the most specific cause to the most general, and each later step relies on
// the earlier ones having returned. The check setting matters only at the very end, so a check run
// meets the same failures as a real one.
FormatOutcome format_verdict(const kivo_migrate::report::MigrationReport& r, std::string text, bool check) {
  const std::string& path = r.source;
  // Manual actions come first: every construct that needs them is one the
  // canonical-only parser refuses, so the parse checks below would report a
  // rewrite fault for what is the document's own unfinished migration.
  if (!r.manual_actions.empty()) {
    ManualActionsRequired m;
    // Site order is kept, so the first site named on stderr is the first one in the report.
    for (const auto& a : r.manual_actions) m.sites.push_back(ManualSite{a.found, a.reason, a.line, a.col});
    return {std::move(m)};
  }
  if (!r.parse_after_ok)
    return {Failed{
        fmt::format("rewritten document does not parse with the canonical-only parser (during `kivo format` step 3 — "
                    "parse-validation): {} rewrites applied but the resulting document is still rejected. This is a "
                    "BUG in the rewrite engine — please report with the input file.",
                    r.sites.size()),
        fmt::format("Common causes: (a) a legacy token is NOT in the migrate rule table (the parser's `ALIAS_TAGS` / "
                    "`ALIAS_ATTRS` diverge from migrate's `LEGACY_TAGS` / `LEGACY_ATTRS` — the "
                    "`audit_matches_parser_tables` test should catch this); (b) the rewrite touched bytes it shouldn't "
                    "have (byte-span drift). Fix: file a bug with the input file attached. The input has NOT been "
                    "modified (the failed format refuses to write under any mode). File: {}",
                    path)}};
  // The counts are compared only if the input itself parsed; otherwise there is no valid "before"
  // to hold the result against, and a parseable result is accepted.
  if (r.parse_before_ok && r.before != r.after)
    return {Failed{fmt::format("semantic counts diverged (during `kivo format` step 4 — semantics invariant): "
                               "before={} after={}",
                               kivo_migrate::report::debug_text(r.before), kivo_migrate::report::debug_text(r.after)),
                   "The rewrite preserved well-posed-ness (parseable) but the semantic counts diverged — this is a BUG "
                   "in the rewrite engine. Fix: file a bug with the input file attached; the input has NOT been "
                   "modified."}};
  // A rewrite that changes no byte (a `portType` attribute matching its own
  // rule) leaves the document as canonical as it was.
  if (!r.rewritten || *r.rewritten == text) return {Formatted{std::move(text), 0, 0, true}};
  if (check) return {NeedsRewrite{r.sites.size()}};
  // The rewritten text is known to be present, as its absence returned above, and manual actions
  // are 0 because a non-empty list returned first.
  return {Formatted{*r.rewritten, r.sites.size(), 0, false}};
}

}  // namespace kivo::format
