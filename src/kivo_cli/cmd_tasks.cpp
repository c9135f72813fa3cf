/*
 * Runs the tasks of a `<computeTasks>` document against a system model and prints the outcomes as
 * text or as one JSON envelope. run_tasks calls prepare, which parses the task document, finds the
 * system source (`--source`, the document itself or one a project manifest names), merges
 * libraries into it, resolves it and settles a target per task. The resulting Prepared feeds one
 * batch run, whose items are then formatted in task order. Targets, batch items and tasks are
 * matched by index alone, so their order must not change on the way. Long context strings are
 * attached to errors at the step where they arise.
 */
#include "kivo_cli/cmd_tasks.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/sha.hpp"
#include "kivo_cli/args.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/hooks.hpp"
#include "kivo_core/text.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/tasks/parse.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_core/num_format.hpp"
#include "kivo_task/json_write.hpp"
#include "kivo_task/text.hpp"
#include "kivo_task/tasks/batch.hpp"
#include "kivo_task/tasks/json.hpp"

namespace kivo::cmd_tasks {

namespace {

using kivo_core::err;
namespace fs = std::filesystem;

// The whole file, when it is a regular file: a folder, a pipe or a device
// that a manifest names is refused before it is opened, so a reference can
// never block the command or feed it without end.
Result<std::string, std::string> read_regular_file(const std::string& path) {
  // The `struct` keyword is needed because `stat` also names the function called below.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved first, since the calls that build the message may change it.
    const int e = errno;
    return err(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  // stat follows symbolic links, so a link to a regular file passes and only the kind of its
  // destination counts.
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  return read_file(path);
}

// Quotes the entries so that a path holding a comma or a space stays readable as one item; an
// empty set gives `[]`.
std::string roots_list(std::span<const std::string> roots) {
  std::string out = "[";
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i > 0) out += ", ";
    kivo_core::text::append_debug_quoted(out, roots[i]);
  }
  return out + "]";
}

// Shared by both failures prepare can meet on the task document: text that is not well-formed XML,
// and a tree the task reader rejects.
std::string parse_tasks_context() {
  return fmt::format(
      "parse tasks (during `kivo tasks` entry) — `parse_tasks` is the parser of `<computeTasks>` documents. "
      "Common causes: (a) malformed XML; (b) wrong namespace (`{}`); (c) a `<task kind=...>` with an unknown "
      "`kind=` value (the accepted list is printed by `TaskError::UnknownKind` — it is "
      "`kivo_syntax::TaskKind::ALL`, seven problem classes + three auxiliary tasks); (d) a `<task>` block "
      "nested in an invalid parent; (e) the legacy `description=\"dispatch=<kind>\"` spelling — that string "
      "channel is gone, the kind is `kind=\"forecast\"` / `\"data\"` / `\"decision\"` now (the parser rejects "
      "the old spelling loudly). Fix: the parser surfaces the exact line/column; address that first.",
      kivo_hir::library::kLanguageNamespace);
}

std::string source_read_context(const std::string& path) {
  return fmt::format(
      "read {} (during `kivo tasks --source` file read) — the `--source` path could not be opened / read. "
      "Common causes: (a) the file does not exist; (b) relative path resolved against CWD instead of the "
      "`<computeTasks>` directory; (c) permission denied. Fix: pass an absolute path, or `cd` into the "
      "directory that contains `<computeTasks>` and the source `<system>`, then re-run.",
      path);
}

// Goes with any parse_str failure on the task document in system_source, because whether the
// document is a manifest is known only once that parse has succeeded.
constexpr std::string_view kManifestContext =
    "parse <project> manifest (during `kivo tasks` source resolution) — the task document's root is a project "
    "manifest; its `<systemRef>` list could not be parsed. Fix: run `kivo check <file>` for the F21/F1 "
    "diagnostic.";

constexpr std::string_view kNoSource =
    "computeTasks document has no <system> source; pass --source <system.kivo> (during `kivo tasks` source "
    "resolution) — the `<computeTasks>` document is a bare task block (no `<kivo>` wrapper, no inline "
    "`<system>`). Common causes: (a) the user wrote `<computeTasks>` standalone, expecting the CLI to find a "
    "sibling `<system>` (it doesn't — `--source` is required); (b) the `<kivo>` wrapper was stripped during a "
    "manual edit; (c) the `<system>` is declared inside a `<library>` that wasn't brought in via `<use>`. Fix: "
    "pass `--source <system.kivo>` explicitly, or wrap the document in `<kivo>...<system>...</system>...</kivo>` "
    "and re-run.";

std::string source_parse_context(const std::string& label) {
  return fmt::format(
      "parse system source ({}) (during `kivo tasks` source parse) — the source XML failed parse. Common "
      "causes: (a) malformed XML; (b) wrong namespace; (c) the source is an empty file or a directory path; (e) "
      "the file is a library document with no `<system>` (the parser still succeeds but the next check "
      "surfaces the empty systems list). Fix: re-run `kivo check <source>` for the exact line/column diagnosis.",
      label);
}

constexpr std::string_view kResolveContext =
    "hir resolve (during `kivo tasks` HIR build) — same diagnostic surface as `load_and_resolve::resolve` (see "
    "the corresponding context in main). The most common cause is a library document being passed as "
    "`--source` (zero `<system>` elements survive into HIR); or an extends chain that fails.";

std::string no_system_message(const std::string& label) {
  return fmt::format(
      "system source ({0}) has no <system> (during `kivo tasks` target resolution) — the source resolved "
      "cleanly but exposes zero `<system>` elements to bind the `<task target=...>` against. Common causes: (a) "
      "the source is a library document (only `<modelType>` etc.); (b) the `<system>` was stripped; (c) the "
      "`<use lib>` chain did not bring the expected name into scope. Fix: pass a `.kivo` that contains at least "
      "one `<system>`, or verify with `kivo inspect {0}`.",
      label);
}

std::string no_target_message(const std::string& task) {
  return fmt::format(
      "task '{}': no target (set target= on <computeTasks> or on the <task>, or pass --system) (during `kivo "
      "tasks` task dispatch) — the `<task>` has neither its own `target=`, an inherited `<computeTasks "
      "target=...>`, nor a `--system` CLI override. Fix: set `target=` on the `<computeTasks>` root or on the "
      "`<task>`, or pass `--system <name>`.",
      task);
}

// The system source and, when the task document holds it inline, the
// document and XML tree already read from it.
struct LoadedSource {
  // Owns its text, so it does not depend on the caller's buffer.
  SystemSource source;
  // Set together with `tree` for an inline source and empty together with it otherwise. prepare
  // tests `doc` alone and parses `source.text` when it is empty.
  std::optional<kivo_syntax::ast::Document> doc;
  std::optional<kivo_syntax::xml::Tree> tree;
};

// Step 2: the source from `--source`, the task document itself, or the
// document a project manifest names. `tree` is the XML reading of `text`;
// an inline source takes it over.
Result<LoadedSource, Error> system_source(std::string_view text, std::optional<kivo_syntax::xml::Tree>& tree,
                                          const kivo_syntax::tasks::TaskDoc& tasks,
                                          const std::optional<std::string>& source, const std::string& path) {
  // An explicit `--source` wins outright: the task document is then not read as a model or
  // manifest at all, so an inline `<system>` or a `<systemRef>` in it has no effect.
  if (source) {
    auto read = read_regular_file(*source);
    if (!read) return err(Error(read.error()).add_context(source_read_context(*source)));
    // No fallback system comes from this route, so a task without a target needs one from the
    // `<computeTasks>` root or from `--system`.
    return LoadedSource{SystemSource{"--source " + *source, std::move(read).value(), *source, std::nullopt}, {}, {}};
  }
  // The tree already built from `text` is passed along, so `tree` must belong to this same text.
  auto parsed = kivo_syntax::parser::parse_str(text, tree);
  if (!parsed) {
    return err(Error(kivo_syntax::parser::errors::to_text(parsed.error())).add_context(std::string(kManifestContext)));
  }
  // Must come before the text search below: a manifest's `<systemRef` also contains `<system`, so
  // a manifest that holds `<kivo` as well would be taken for an inline source.
  if (parsed->project) {
    KIVO_TRY_ASSIGN(SystemSource named, project_system_source(*parsed->project, tasks, path));
    return LoadedSource{std::move(named), {}, {}};
  }
  // A plain substring search, so a mention inside an XML comment counts too. A document that gets
  // through without yielding a system is turned away in prepare, once the resolved model proves to
  // have none.
  if (text.find("<kivo") != std::string_view::npos && text.find("<system") != std::string_view::npos) {
    // The parsed document and its tree are handed over to spare prepare a second parse. The tree
    // still refers to the caller's `text`, not to the copy stored in the source.
    return LoadedSource{SystemSource{"inline <kivo>", std::string(text), path, std::nullopt},
                        std::move(parsed).value(), std::move(tree)};
  }
  return err(Error(std::string(kNoSource)));
}

}  // namespace

// Settles the worker count in the order argument, KIVO_JOBS, then 1. For example, no argument with
// KIVO_JOBS=4 gives 4, and KIVO_JOBS=0 is an error rather than a request for the default.
Result<size_t, Error> effective_jobs(std::optional<size_t> jobs) {
  // The environment is not looked at when a count is given, so a malformed KIVO_JOBS goes
  // unnoticed then.
  if (jobs) return *jobs;
  const char* raw = std::getenv("KIVO_JOBS");
  // Only an unset variable means the default; one that is set but empty goes on to the number
  // parser.
  if (raw == nullptr) return size_t{1};
  const std::string_view value(raw);
  // Checked before parsing because the parse error below quotes the value in its message.
  if (!kivo_task::valid_utf8(value)) return err(Error("KIVO_JOBS is not valid Unicode"));
  auto n = args::parse_unsigned(value, SIZE_MAX);
  if (!n) return err(Error(n.error()).add_context(fmt::format("KIVO_JOBS `{}` (expected a positive integer)", value)));
  if (*n == 0) return err(Error("KIVO_JOBS must be > 0 (1 = serial, the default)"));
  return static_cast<size_t>(*n);
}

// Picks the one `<systemRef>` the tasks are meant for and reads its document. A choice that is not
// unique is an error listing the candidates, never a guess.
Result<SystemSource, Error> project_system_source(const kivo_syntax::ast::Project& project,
                                                  const kivo_syntax::tasks::TaskDoc& tasks, const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  // A bare file name such as `run.kivo` has an empty parent path; `.` makes the joined path shown
  // in labels and errors visibly relative.
  if (folder.empty()) folder = ".";

  // Points into `project.systems`, so the project must stay alive and unchanged until the return.
  const kivo_syntax::ast::SystemRef* chosen = nullptr;
  // A sole entry is taken without comparing it to the root's target; a target that does not fit
  // its systems surfaces later, when the batch binds the tasks.
  if (project.systems.size() == 1) {
    chosen = &project.systems.front();
  } else if (!tasks.target.empty()) {
    size_t matches = 0;
    for (const auto& r : project.systems) {
      // An entry matching by both its system and its name counts once. If one entry has the target
      // as its name and another has it as its system, that makes two matches and the choice fails.
      if ((r.system && *r.system == tasks.target) || r.name == tasks.target) {
        chosen = &r;
        ++matches;
      }
    }
    // The loop leaves the last match in `chosen`, so it is cleared again unless it was the only
    // one.
    if (matches != 1) chosen = nullptr;
  }
  // Also reached with no `<systemRef>` at all, in which case the candidate list is empty.
  if (chosen == nullptr) {
    std::string candidates;
    for (const auto& r : project.systems) {
      if (!candidates.empty()) candidates += " · ";
      candidates += r.system ? fmt::format("`{}` (system `{}`) → {}", r.name, *r.system, r.src)
                             : fmt::format("`{}` → {}", r.name, r.src);
    }
    return err(Error(fmt::format(
        "`<project name=\"{}\">` 有 {} 条 `<systemRef>`，无法唯一决定任务绑定哪个系统（`<computeTasks "
        "target=\"{}\">`）——候选：{}\n用 `--source <被引文档> --system <系统名>` 显式指定。",
        project.name, project.systems.size(), tasks.target, candidates)));
  }

  // With the manifest at `jobs/run.kivo`, a `src` of `plant.kivo` opens `jobs/plant.kivo`. An
  // absolute `src` replaces the folder, as std::filesystem's `/` operator does.
  const std::string joined = (folder / chosen->src).string();
  auto read = read_regular_file(joined);
  if (!read) {
    return err(Error(read.error())
                   .add_context(fmt::format("read {} (during `kivo tasks` <project> systemRef `{}`) — `src` "
                                            "相对清单文件目录解析；检查该文件是否存在",
                                            joined, chosen->name)));
  }
  // The reference's own system name, if it has one, travels along as the last resort for tasks
  // that end up without a target.
  return SystemSource{fmt::format("<project> systemRef `{}` → {}", chosen->name, joined), std::move(read).value(),
                      joined, chosen->system};
}

// Gives one target per task, in task order, which run_tasks relies on when it indexes both lists
// together. The nearest declaration wins: with no root target and `--system mill`, a task naming
// `pump` keeps `pump` and one naming nothing gets `mill`. One task without any target fails the
// whole list. Whether a target exists in the model is not checked here.
Result<std::vector<std::string>, Error> task_targets(const kivo_syntax::tasks::TaskDoc& tasks,
                                                     const std::optional<std::string>& system,
                                                     const std::optional<std::string>& fallback) {
  std::vector<std::string> out;
  out.reserve(tasks.tasks.size());
  for (const auto& t : tasks.tasks) {
    if (t.target) {
      out.push_back(*t.target);
    } else if (!tasks.target.empty()) {
      out.push_back(tasks.target);
    } else if (system) {
      // `--system` only fills a gap; it does not replace a target written on the task or on the
      // root.
      out.push_back(*system);
    } else if (fallback) {
      out.push_back(*fallback);
    } else {
      return err(Error(no_target_message(t.name)));
    }
  }
  return out;
}

// Does everything that precedes solving and stops at the first error. `text` must outlive the call
// because the tree borrows from it. Prepared keeps its own source text, so nothing in it refers
// back to `text` through the tree.
Result<Prepared, Error> prepare(std::string_view text, const std::optional<std::string>& system,
                                const std::optional<std::string>& source, const std::string& path,
                                std::span<const std::string> libroots, std::optional<size_t> jobs) {
  Prepared p;
  // Taken before any parsing, so the duration run_tasks reports includes loading and resolving.
  p.start = std::chrono::steady_clock::now();
  // The task document is read as XML once: its tree serves the task reader
  // and, when the system is written inline, the document reader and the
  // unit and port patch. It reads in place from `text`, which the caller
  // keeps past this function, where the tree is dropped.
  std::optional<kivo_syntax::xml::Tree> tree;
  {
    auto read = kivo_syntax::xml::Tree::parse(text, {.borrow_text = true});
    if (!read) {
      const kivo_syntax::parser::ParseError e(kivo_syntax::parser::ParseError::Xml{std::move(read).error()});
      return err(Error(kivo_syntax::parser::errors::to_text(e)).add_context(parse_tasks_context()));
    }
    tree.emplace(std::move(read).value());
  }
  auto tasks = kivo_syntax::tasks::parse::parse_tasks_tree(*tree);
  if (!tasks) return err(Error(kivo_syntax::parser::errors::to_text(tasks.error())).add_context(parse_tasks_context()));
  p.tasks = std::move(tasks).value();

  // May move `tree` into `loaded`, so `tree` must not be read after this call.
  KIVO_TRY_ASSIGN(LoadedSource loaded, system_source(text, tree, p.tasks, source, path));
  // Frees the XML reading when the source lies elsewhere; after an inline source it only clears
  // what the move left.
  tree.reset();
  p.source = std::move(loaded.source);
  // Hashes the system source, not the task document. With `--source`, editing the tasks leaves the
  // hash unchanged; with an inline system the source is the whole document, so editing a task
  // changes it.
  p.doc_hash = kivo_bundle::sha256_hex(p.source.text);

  // Empty for a `--source` or manifest source. parse_str receives an empty tree here and is relied
  // on to fill it, since the patch below dereferences it.
  if (!loaded.doc) {
    auto parsed = kivo_syntax::parser::parse_str(p.source.text, loaded.tree);
    if (!parsed) {
      return err(Error(kivo_syntax::parser::errors::to_text(parsed.error()))
                     .add_context(source_parse_context(p.source.label)));
    }
    loaded.doc = std::move(parsed).value();
  }
  kivo_syntax::ast::Document doc = std::move(*loaded.doc);
  // Runs before the libraries are merged, while the document still holds just what its tree
  // describes.
  if (auto patched = kivo_hir::library::patch_units_and_ports_tree(*loaded.tree, p.source.path, doc); !patched) {
    return err(Error(kivo_hir::library::to_text(patched.error()))
                   .add_context(fmt::format("patch `<units>`/`<portTypes>` for `{}`", p.source.path)));
  }
  // The patch is the last reader of the tree, so its memory is released before merging and
  // resolving.
  loaded.tree.reset();
  const std::vector<fs::path> roots(libroots.begin(), libroots.end());
  if (auto merged = kivo_hir::library::merge_libroots(doc, roots); !merged) {
    return err(Error(fmt::format(
        "merge_libroots (during `kivo tasks` source load) — the `-L|--libroot` set `{}` could not be merged "
        "into the source document: {}",
        roots_list(libroots), kivo_hir::library::to_text(merged.error()))));
  }
  // Both merges have to precede resolving, as names that the source takes from a library must be
  // in `doc` by then.
  kivo_hir::library::merge_engine_base_libraries(doc);
  auto resolved = kivo_hir::resolve(doc);
  if (!resolved) return err(Error(kivo_hir::to_text(resolved.error())).add_context(std::string(kResolveContext)));
  p.hir = std::move(resolved).value();
  // A document holding only library definitions can resolve without error, so the lack of a system
  // needs its own test, ahead of any work on targets.
  if (p.hir.systems().empty()) return err(Error(no_system_message(p.source.label)));
  // Task models may call the estimation built-ins as loaded documents do.
  kivo::loader::hooks::install_builtins_once();

  KIVO_TRY_ASSIGN(p.targets, task_targets(p.tasks, system, p.source.fallback_system));
  kivo_extern::providers::ensure_installed_or_warn();
  // Checked last, so a bad KIVO_JOBS is reported only when the documents and targets are in order.
  KIVO_TRY_ASSIGN(p.jobs, effective_jobs(jobs));
  return p;
}

namespace {

// Used as the head of the message rather than as added context: run_tasks puts the batch's own
// error text below it after a blank line.
constexpr std::string_view kBindContext =
    "bind_target (during `kivo tasks` batch bind) — a task could not be bound to its target. Common causes: (a) the "
    "`target=` does not name any `<system>` in the source (run `kivo inspect <source>` to list); (b) the source "
    "resolved a different `<system>` set than the one `<computeTasks>` referenced; (c) the `<task name=...>` is "
    "misspelled against an entry the source does not declare. Fix: align `target=` and `<system name=...>`; the "
    "underlying error chain carries the exact reason.";

constexpr std::string_view kNoTask =
    "no matching task (during `kivo tasks` execution) — `<computeTasks>` parsed cleanly but no `<task>` element "
    "matched the dispatch loop. Common causes: (a) the document has zero `<task>` children; (b) all `<task>` "
    "elements were filtered out by an upstream validator; (c) the CLI `--system` override excluded every entry (no "
    "`target=`-inheritance match). Fix: confirm at least one `<task>` is declared in the document.";

// The declared kind as the failure message shows it: Some(Data) or None.
std::string declared_kind(const kivo_syntax::tasks::Task& task) {
  // The kind is optional on a task, and `None` tells the reader that it was not written.
  if (!task.kind) return "None";
  std::string name(kivo_syntax::tasks::as_str(*task.kind));
  // Turns the first letter into a capital by ASCII arithmetic, `data` becoming `Data`. This needs
  // a non-empty name that starts with a lowercase ASCII letter, which a new kind's name must keep
  // to.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return "Some(" + name + ")";
}

// The error's context lines, each on a line of its own below the message.
std::string context_lines(const kivo_task::tasks::TaskError& error) {
  std::string out;
  for (const std::string& line : error.context) out += "\n" + line;
  return out;
}

// Shows the declared kind beside the resolved target, which may have been inherited and so not
// appear on the task itself.
std::string run_task_message(const kivo_syntax::tasks::Task& task, const std::string& target,
                             const kivo_task::tasks::TaskError& error) {
  return fmt::format(
      "run task (during `kivo tasks` execution) — `kivo_task::tasks::run` raised an error while executing task `{}` "
      "(kind={}, target=`{}`). The typed error chain is below. Common causes: (a) the `kind=` is not yet wired; (b) "
      "the solver layer returned a `SolveError`; (c) a task builtin was not installed. Fix: the typed chain names "
      "the failing variant.\n\n{}",
      task.name, declared_kind(task), target, error.text()) +
         context_lines(error);
}

}  // namespace

// Lays out a header of state names, one line per projected row and a closing step count. Widths
// are minimums, so a name longer than its column pushes the rest of the header to the right.
std::string state_table(const kivo_task::tasks::simulate::StateProjection& states,
                        const kivo_numeric::trajectory::Trajectory& traj) {
  std::string out = fmt::format("{:>14}", "t");
  for (const auto& name : states.names) out += fmt::format("{:>16}", name);
  out += '\n';
  for (size_t i = 0; i < states.rows.size(); ++i) {
    // Row i takes its time from `traj.t[i]`, so the trajectory needs at least as many times as
    // there are projected rows.
    out += fmt::format("{:>14} ", kivo_core::fixed(traj.t[i], 6));
    for (const double v : states.rows[i]) out += fmt::format("{:>16}", kivo_core::sci(v, 8));
    out += '\n';
  }
  // The count the trajectory carries, which need not equal the number of rows printed above.
  out += fmt::format("{} steps\n", traj.steps);
  return out;
}

// Prints text task by task but JSON only as a whole. If the third task failed, text output would
// already hold the first two, while JSON output would hold nothing.
Result<void, Error> run_tasks(std::string_view text, const std::optional<std::string>& system,
                              const std::optional<std::string>& source, const std::string& path,
                              std::span<const std::string> libroots, bool json, std::optional<size_t> jobs) {
  namespace tasks = kivo_task::tasks;
  // Has to live to the end of the function: the pairs point at its tasks, and the output loop
  // reads its tasks and targets again.
  KIVO_TRY_ASSIGN(const Prepared prepared, prepare(text, system, source, path, libroots, jobs));
  std::vector<tasks::batch::TaskPair> pairs;
  pairs.reserve(prepared.tasks.tasks.size());
  for (size_t i = 0; i < prepared.tasks.tasks.size(); ++i) {
    // Stores the address of the task, so the task list must not be resized or moved while the
    // pairs are in use.
    pairs.emplace_back(&prepared.tasks.tasks[i], prepared.targets[i]);
  }
  auto batch = tasks::batch::run_batch(tasks::TaskSource{tasks::TaskSource::Resolved{prepared.hir}}, pairs,
                                       prepared.jobs);
  // A failure of the batch as a whole ends the command before anything is printed; failures of
  // single tasks are held in the items and handled in the loop.
  if (!batch) return err(Error(fmt::format("{}\n\n{}", kBindContext, batch.error().text())));
  // Measured once, after the batch and before formatting. The figure covers the entire run and is
  // repeated in every JSON entry, so it is not a time per task. Fractions are cut off, 1.9 ms
  // giving 1.
  const auto duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - prepared.start)
          .count());

  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < batch->items.size(); ++i) {
    const auto& item = batch->items[i];
    const auto& task = prepared.tasks.tasks[i];
    const std::string& target = prepared.targets[i];
    // Stops at the first failed item in task order, even if later ones succeeded.
    if (!item.outcome) return err(Error(run_task_message(task, target, item.outcome.error())));
    const tasks::Outcome& outcome = *item.outcome;
    // `item.target` is an index into the batch's models, unlike the local `target`, which is the
    // system's name.
    const tasks::Flat& flat = *batch->models[item.target];
    const std::string kind(kivo_syntax::tasks::as_str(tasks::outcome_kind(outcome)));
    const auto* sim = std::get_if<tasks::SimulateOutcome>(&outcome);
    std::optional<tasks::simulate::StateProjection> states;
    // Set exactly when `sim` is, which is why the text branch may dereference it after testing
    // `sim` alone.
    if (sim) states = tasks::simulate::project_states(flat, sim->traj);
    if (!json) {
      // The text form passes no state names to the JSON writer and prints the states as a table
      // below the line instead.
      std::string line = fmt::format("task {} ({}) [{}]: {}\n", task.name, kind, target,
                                     kivo_task::json_write::dump(tasks::json::outcome_to_json(outcome, std::nullopt)));
      if (sim) line += state_table(*states, sim->traj);
      write_stdout(line);
      continue;
    }
    // Computed per task from its own model, since tasks in one document may have different
    // targets. The same table feeds both the coverage figure and the units object.
    const auto units = tasks::json::unit_table(flat);
    nlohmann::json entry = nlohmann::json::object();
    entry["kind"] = kind;
    entry["meta"] = {{"docHash", prepared.doc_hash},
                     {"durationMs", duration_ms},
                     {"engineVersion", std::string(ENGINE_VERSION)},
                     {"unitCoverage", tasks::json::unit_coverage(flat, units)}};
    entry["name"] = task.name;
    // State names accompany a simulation only; for other outcomes the writer gets an empty option.
    entry["outcome"] = tasks::json::outcome_to_json(
        outcome, states ? std::optional<std::vector<std::string>>(states->names) : std::nullopt);
    entry["target"] = target;
    nlohmann::json unit_object = nlohmann::json::object();
    for (const auto& [var, unit] : units) unit_object[var] = unit;
    entry["units"] = std::move(unit_object);
    list.push_back(std::move(entry));
  }
  // Reached only when no item failed, so `ok` needs no condition here.
  if (json) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["apiVersion"] = "kivo.tasks/v1";
    envelope["ok"] = true;
    envelope["tasks"] = std::move(list);
    write_stdout(kivo_task::json_write::dump_pretty(envelope) + "\n");
  }
  if (batch->items.empty()) return err(Error(std::string(kNoTask)));
  return kivo_core::Ok{};
}

}  // namespace kivo::cmd_tasks
