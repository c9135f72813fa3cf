#include "kivo_cli/dispatch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "kivo_bundle/sha.hpp"
#include "kivo_cli/args.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_bundle.hpp"
#include "kivo_cli/cmd_check.hpp"
#include "kivo_cli/cmd_icon.hpp"
#include "kivo_cli/cmd_inspect.hpp"
#include "kivo_cli/cmd_codegen.hpp"
#include "kivo_cli/cmd_ddm.hpp"
#include "kivo_cli/cmd_emt.hpp"
#include "kivo_cli/cmd_mbdoe.hpp"
#include "kivo_cli/cmd_session.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/cmd_tasks.hpp"
#include "kivo_cli/error_contract.hpp"
#include "kivo_cli/graph_router.hpp"
#include "kivo_cli/loader.hpp"
#include "kivo_core/file.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_core/text.hpp"
#include "kivo_extern/providers.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_io/export/export_command.hpp"
#include "kivo_io/results/report_command.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_schema/validate/unknown.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_solve/solve/high_index.hpp"
#include "kivo_structure/opt/optimize.hpp"
#include "kivo_structure/opt/report.hpp"

namespace kivo {

namespace {

using kivo_core::err;

// The shared worker pool, sized once before any command runs.
void size_pool(size_t threads) {
  static std::unique_ptr<tbb::global_control> pool;
  if (pool) return;  // already built: a second sizing is ignored
  pool = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

Result<size_t, Error> thread_count(std::string_view value, bool joined) {
  auto n = args::parse_unsigned(value, SIZE_MAX);
  if (!n) {
    const std::string context = joined ? fmt::format("--threads={} (expected a positive integer)", value)
                                       : fmt::format("--threads `{}` (expected a positive integer)", value);
    return err(Error(n.error()).add_context(context));
  }
  if (*n == 0) return err(Error("--threads must be >= 1"));
  return static_cast<size_t>(*n);
}

std::string read_context(const std::string& path) {
  return fmt::format(
      "read {0} (during CLI solve/simulate/inspect entry) — the source path `{0}` could not be opened / read. "
      "Common causes: (a) typo in the path argument (relative paths resolve against CWD, not the project "
      "root); (b) the file does not exist; (c) permission denied (read-only mount, missing ACL); (d) the file "
      "is a directory, not a file. Fix: pass an absolute path, or `cd` into the project root before invoking "
      "`kivo ... {0}`; verify with `ls -la {0}` first.",
      path);
}

// Every command word the program answers, in the order of the usage text.
constexpr std::string_view kCommands[] = {
    "check",   "validate", "check-units", "dump",    "solve",          "simulate", "modal",
    "tasks",   "export",   "report",      "inspect", "lield",          "component-plan",
    "session", "bundle",   "migrate",     "format",  "icon",           "codegen",  "mbdoe"};

// The words that run through the shared model pipeline.
bool is_model_command(std::string_view word) {
  for (const std::string_view c : {"solve", "simulate", "modal", "session", "mbdoe", "tasks", "dump", "inspect",
                                   "lield", "component-plan"}) {
    if (word == c) return true;
  }
  return false;
}

// The command closest to a misspelt word: within two edits, or one a prefix
// of the other (at least two characters); the nearest, then the first listed.
std::optional<std::string_view> closest_command(std::string_view word) {
  std::optional<std::string_view> best;
  size_t best_distance = SIZE_MAX;
  for (const std::string_view c : kCommands) {
    const size_t d = kivo_hir::check::suggest::levenshtein(word, c);
    const bool prefix = word.size() >= 2 && (c.starts_with(word) || word.starts_with(c));
    if (d > 2 && !prefix) continue;
    if (d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string unknown_command(std::string_view word) {
  std::string list;
  for (const std::string_view c : kCommands) {
    if (!list.empty()) list += " / ";
    list += c;
  }
  const auto closest = closest_command(word);
  return fmt::format(
      "unknown command '{0}' (during CLI top-level dispatch) — `{0}` is not a registered subcommand{1}. The first "
      "positional after `kivo` selects the subcommand; the full list is in `kivo --help`. Common causes: (a) typo "
      "(`solVe` vs `solve`); (b) the .kivo file was passed as the first arg instead of the subcommand (the "
      "command word comes first, then the source path). Fix: run `kivo --help` and pick one of `{2}`.",
      word, closest ? fmt::format(" (closest: `{}`)", *closest) : std::string(), list);
}

// The loader of `report` and `export`: the shared one, without library roots.
Result<kivo_hir::Hir, Error> shared_loader(const std::string& path, std::string_view text) {
  KIVO_TRY_ASSIGN(ResolvedDocument loaded,
                  loader::load_and_resolve(path, text, {}, std::nullopt, loader::KeepDocument::No));
  return std::move(loaded.hir);
}

// The models of a run, kept once it ends: freeing a large network's rows
// node by node takes tens of milliseconds just before the process exits,
// where the system takes the memory back at once. A later run in the same
// process frees those the run before it kept.
struct KeptModels {
  kivo_flat::flat::Flat flat;
  std::optional<kivo_structure::opt::Optimized> optimized;
};

// Moves the run's models out when it ends, by whichever return: declared
// after them, it is destroyed before them.
class KeepModelsPastRun {
 public:
  KeepModelsPastRun(kivo_flat::flat::Flat& flat, std::optional<kivo_structure::opt::Optimized>& optimized)
      : flat_(flat), optimized_(optimized) {}
  ~KeepModelsPastRun() {
    static KeptModels* kept = nullptr;
    delete kept;
    kept = new KeptModels{std::move(flat_), std::move(optimized_)};
  }
  KeepModelsPastRun(const KeepModelsPastRun&) = delete;
  KeepModelsPastRun& operator=(const KeepModelsPastRun&) = delete;

 private:
  kivo_flat::flat::Flat& flat_;
  std::optional<kivo_structure::opt::Optimized>& optimized_;
};

// Frees the model set once a run is done with it, and gives the freed
// memory back to the system. A large set is freed on a helper thread while
// the run goes on: releasing a network's expression trees node by node and
// trimming the heap after them take tens of milliseconds for 100,000
// equations, which the next stages need not wait for. What the helper frees
// goes back to the shared node pools and heap, where those stages take it up
// again. A small set is freed at once on the calling thread.
class ModelSetRelease {
 public:
  ModelSetRelease() = default;
  ModelSetRelease(const ModelSetRelease&) = delete;
  ModelSetRelease& operator=(const ModelSetRelease&) = delete;
  // The helper is waited for on every way out of the run.
  ~ModelSetRelease() {
    if (helper_.joinable()) helper_.join();
  }

  void release(kivo_hir::Hir& hir) {
    if (!helper_.joinable() && records(hir) >= kHelperFrom) {
      // The parser's spare tables belong to this thread.
      kivo_syntax::expr::release_spare_tables();
      try {
        helper_ = std::thread([set = std::move(hir)]() mutable {
          set = {};
          loader::give_back_freed_memory();
        });
        return;
      } catch (const std::system_error&) {
        // No helper thread: the set, already moved out, went with the
        // helper's task; what is left is freed here.
      }
    }
    hir = {};
    loader::give_back_freed_memory();
  }

 private:
  // From this many records on (about a millisecond of freeing), the set is
  // freed on the helper.
  static constexpr size_t kHelperFrom = 4096;

  static size_t records(const kivo_hir::Hir& hir) {
    size_t n = 0;
    for (const kivo_hir::Model& m : hir.models) {
      n += m.vars.size() + m.params.size() + m.equations.size() + m.instances.size() + m.connections.size();
    }
    return n;
  }

  std::thread helper_;
};

Result<void, Error> model_pipeline(const std::string& command, std::span<const std::string> rest) {
  KIVO_TRY_ASSIGN(const args::SolveArgs a, args::parse_solve_args(rest));
  if (a.help) {
    if (const auto text = banner::command_usage(command)) kivo_core::sink::write(*text);
    std::exit(2);
  }
  if (!a.file) return err(Error("usage: missing <file> for this command (run `kivo --help`)"));
  // Before the text is read: its block is the first large one freed.
  loader::map_large_blocks_apart();
  for (const std::string& w : a.ignored) {
    if (w.starts_with("-")) {
      kivo_core::sink::linef("warn: unknown option `{}` ignored", w);
    } else {
      kivo_core::sink::linef("warn: extra word `{}` ignored (the document is `{}`)", w, *a.file);
    }
  }
  const std::string& path = *a.file;
  KIVO_TRY(cmd_emt::refuse_exports_over_input(a.export_comtrade, a.export_pscad_csv, path));
  // `session` and `tasks` read the text into a copy of their own: what they
  // run may write to the file while they hold it.
  const bool may_write = command == "session" || command == "tasks";
  auto read = hold_file(path, may_write ? SIZE_MAX : kivo_core::file::kMapFrom);
  if (!read) return err(Error(read.error()).add_context(read_context(path)));
  kivo_core::file::Contents held = std::move(read).value();
  std::string_view source = held.view();

  // After the source checks, only the commands that print or keep the text
  // read it; for the others its hash stands for it and the text is freed
  // before the model set is built (a large network's text is tens of MB).
  // The hash is taken on a helper thread once the gate has passed, while
  // the loader reads the text (both only read it), and is ready by the time
  // the text is freed. Declared after the text, the helper is waited for
  // before the text goes on any return.
  std::optional<std::string> text_hash;
  std::function<void()> free_text;
  std::future<std::string> hashing;
  if (command != "inspect" && command != "session" && command != "tasks" && a.emit_layers.empty()) {
    free_text = [&] {
      text_hash = hashing.valid() ? hashing.get() : kivo_bundle::sha256_hex(source);
      held.release();
      source = {};
    };
  }

  // The gate reads the tree the loader then builds the document from, so the
  // text is read as XML once; a text the XML reader refuses passes the gate
  // and the loader reports the reader's error. The tree reads in place from
  // `source`, which outlives it: the loader drops the tree before it returns.
  // Commands without the gate hand the loader such a tree too, so that no
  // tree holds a copy of the text.
  std::optional<kivo_syntax::xml::Tree> tree;
  bool tree_read = false;
  const auto read_tree = [&] {
    tree_read = true;
    auto parsed = kivo_syntax::xml::Tree::parse(source, {.borrow_text = true});
    if (parsed.ok()) tree.emplace(std::move(parsed).value());
  };
  if (command == "solve" || command == "modal" || command == "simulate" || command == "session") {
    std::vector<kivo_schema::validate::ValidationFinding> gate;
    {
      kivo_core::profile::Stage stage("cli/gate");
      read_tree();
      if (tree) gate = kivo_schema::validate::unknown::check_canonical_names(*tree, source, path);
    }
    if (!gate.empty()) {
      // The first findings in full, then one line for the rest; the count
      // below and the exit status cover them all.
      constexpr size_t kPrinted = 100;
      for (size_t i = 0; i < gate.size() && i < kPrinted; ++i) {
        kivo_core::sink::linef("error[F7]: {} — {}", gate[i].location, gate[i].message);
      }
      if (gate.size() > kPrinted) {
        kivo_core::sink::linef("error[F7]: … and {} more canonical-name violation(s) not shown",
                               gate.size() - kPrinted);
      }
      return err(Error(fmt::format(
          "{} canonical-name violation(s) (during `kivo {}` entry) — the document uses element/attribute "
          "spellings outside the canonical vocabulary. Run `kivo check {}` for the full report (this gate only "
          "names the offending raw spellings).",
          gate.size(), command, path)));
    }
  }
  if (free_text) {
    try {
      hashing = std::async(std::launch::async, [source] { return kivo_bundle::sha256_hex(source); });
    } catch (const std::system_error&) {
      // No helper thread: the hash is taken when the text is freed.
    }
  }
  if (command == "tasks") {
    const std::optional<size_t> jobs = a.jobs == 0 ? std::nullopt : std::optional<size_t>(a.jobs);
    return cmd_tasks::run_tasks(source, a.system, a.source, path, a.library_roots, a.json, jobs);
  }
  if (!tree_read) read_tree();

  // Past resolution only `inspect`, `dump` and the layer dumps read the
  // parsed document; for the others the model set takes its records.
  const bool keeps_document = command == "inspect" || command == "dump" || !a.emit_layers.empty();
  KIVO_TRY_ASSIGN(ResolvedDocument loaded,
                  loader::load_and_resolve(path, source, a.library_roots, std::move(tree),
                                           keeps_document ? loader::KeepDocument::Yes : loader::KeepDocument::No,
                                           free_text));
  if (command == "inspect") {
    return cmd_inspect::cmd_inspect(loaded.document, loaded.hir, source, a.system, a.emit_layers, a.explain_opt,
                                    a.json);
  }
  if (command == "lield") return cmd_inspect::cmd_lield(loaded.hir, a);
  if (command == "component-plan") return cmd_inspect::cmd_component_plan(loaded.hir, a);
  KIVO_TRY_ASSIGN(const kivo_hir::Model* system, loader::pick_system(loaded.hir, a.system));
  // The model set is read by `dump`, `solve --ddm` and `simulate` past the
  // layers; the others free it as soon as they can, so a large network is
  // not held twice over while it is flattened and run.
  const bool keeps_hir = command == "dump" || command == "simulate" || (command == "solve" && a.ddm) ||
                         !a.emit_layers.empty();
  kivo_extern::providers::ensure_installed_or_warn();
  // Past flattening only `dump`, `solve --ddm` and the layer dumps read the
  // system's connections; the others let flattening free them.
  kivo_flat::flat::FlattenOptions flatten_options;
  if (command != "dump" && !(command == "solve" && a.ddm) && a.emit_layers.empty())
    flatten_options.give_up_connections = &loaded.hir.models[static_cast<size_t>(system - loaded.hir.models.data())];
  // A BDF simulation of the model as flattened, with no column named by
  // its path, reads the symbols by id only.
  if (command == "simulate" && a.analysis == "dae" && a.method == "bdf" && a.observe.empty() &&
      !a.observe_table && kivo_structure::opt::OptLevel::from_env().value == 0)
    flatten_options.release_symbol_index = true;
  auto flattened = kivo_flat::flat::flatten(loaded.hir, *system, {}, flatten_options);
  if (!flattened) return err(Error(kivo_flat::flat::types::to_text(flattened.error())));
  kivo_flat::flat::Flat flat = std::move(flattened).value();
  cmd_inspect::emit_layers(a.emit_layers, source, loaded.document, loaded.hir, flat, system->name);
  const std::string system_name = system->name;
  ModelSetRelease model_set_release;
  if (!keeps_hir) {
    system = nullptr;
    model_set_release.release(loaded.hir);
  }

  const auto level = kivo_structure::opt::OptLevel::from_env();
  // Level none changes nothing: the commands run on the flat model itself
  // rather than on a copy of it (a large network's model is held once).
  std::optional<kivo_structure::opt::Optimized> optimized_copy;
  std::optional<kivo_structure::opt::OptReport> unchanged;
  const KeepModelsPastRun keep_models(flat, optimized_copy);
  if (level.value == 0) {
    unchanged = kivo_structure::opt::unchanged_report(flat, level);
  } else {
    optimized_copy = kivo_structure::opt::optimize(flat, level);
  }
  struct {
    const kivo_flat::flat::Flat& flat;
    const kivo_structure::opt::OptReport& report;
  } const optimized{optimized_copy ? optimized_copy->flat : flat,
                    optimized_copy ? optimized_copy->report : *unchanged};
  if (a.explain_opt) kivo_core::sink::write(kivo_structure::opt::report::explain(optimized.report, flat));
  if (a.ddm && command != "solve") {
    return err(Error(fmt::format(
        "`--ddm` (during `kivo {}`) — domain decomposition is a steady-state `solve` mode; it has no "
        "time-domain form yet (the zone coordinator solves a steady residual). Use `kivo solve --ddm`.",
        command)));
  }
  const std::string hash = text_hash ? *text_hash : kivo_bundle::sha256_hex(source);
  error_contract::set_doc_hash(hash);
  // The EMT backend runs on the model as flattened.
  if (command == "simulate" && a.analysis == "emt") {
    return cmd_emt::cmd_simulate_emt(flat, system_name, a.t_start, a.t_end, a.dt, a.observe, hash, a.export_comtrade,
                                     a.export_pscad_csv);
  }
  // The unknowns as flattened index the reports; every command from here on
  // reads the optimised model only, so an optimised copy leaves the model as
  // flattened with nothing to do but give up its unknowns.
  std::vector<kivo_flat::flat::types::VarInfo> moved_unknowns;
  std::span<const kivo_flat::flat::types::VarInfo> unknowns = flat.vars;
  if (optimized_copy) {
    moved_unknowns = std::move(flat.vars);
    flat = kivo_flat::flat::Flat{};
    unknowns = moved_unknowns;
  }

  if (command == "solve") {
    if (a.ddm) {
      const cmd_solve::DdmFlags flags{a.ddm_parts, a.full, a.summary, a.json};
      return cmd_solve::cmd_solve_ddm(optimized.flat, loaded.hir, *system, flags, hash);
    }
    const cmd_solve::SolveFlags flags{a.full, a.summary, a.component, a.ptc, a.json};
    return cmd_solve::cmd_solve(optimized.flat, unknowns, optimized.report, system_name, flags, hash);
  }
  if (command == "modal") return cmd_solve::cmd_modal(optimized.flat, system_name, a.json, hash);
  if (command == "simulate") {
    auto release_document = [&] {
      system = nullptr;
      model_set_release.release(loaded.hir);
    };
    auto release_model = [&] {
      if (optimized_copy) {
        optimized_copy->flat = kivo_flat::flat::Flat{};
      } else {
        flat = kivo_flat::flat::Flat{};
      }
    };
    // The model handed to the run is the one given up: the BDF lowering
    // takes it over instead of copying a large network's rows.
    auto give_up_model = [&]() -> kivo_flat::flat::Flat* {
      return optimized_copy ? &optimized_copy->flat : &flat;
    };
    return cmd_solve::cmd_simulate(optimized.flat, unknowns, optimized.report, *system, loaded.hir, a, hash,
                                   release_document, release_model, give_up_model);
  }
  if (command == "mbdoe") {
    std::vector<std::string> words{command};
    words.insert(words.end(), rest.begin(), rest.end());
    return cmd_mbdoe::cmd_mbdoe(optimized.flat, system_name, words, a.json, hash);
  }
  if (command == "session") return cmd_session::cmd_session(optimized.flat, system_name, source);
  if (command == "dump") {
    cmd_inspect::cmd_dump(optimized.flat, loaded.document, loaded.hir, *system);
    return {};
  }
  return err(Error(unknown_command(command)));
}

}  // namespace

namespace {

// The error number of the first failed write to standard output; 0 while
// every write has gone through.
int stdout_error = 0;

void note_stdout_error() {
  if (stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
}

}  // namespace

std::optional<Error> stdout_failure() {
  std::cout.flush();
  errno = 0;
  if (!std::cout.good()) note_stdout_error();
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) note_stdout_error();
  if (stdout_error == 0) return std::nullopt;
  return Error(fmt::format("write standard output: {} (os error {})", std::strerror(stdout_error), stdout_error));
}

void write_stdout(std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_stdout_error();
  errno = 0;
  if (std::fflush(stdout) != 0) note_stdout_error();
}

namespace {

// The text of a failed read's error number.
std::string read_error(int e) {
  if (e == kivo_core::file::kNotRegular) return kivo_core::file::describe(e);
  return fmt::format("{} (os error {})", kivo_core::file::describe(e), e);
}

}  // namespace

Result<std::string, std::string> read_file(const std::string& path) {
  auto text = kivo_core::file::read_regular(path);
  if (text.ok()) return std::move(text).value();
  return err(read_error(text.error()));
}

Result<kivo_core::file::Contents, std::string> hold_file(const std::string& path, size_t map_from) {
  auto held = kivo_core::file::hold_regular(path, map_from);
  if (held.ok()) return std::move(held).value();
  return err(read_error(held.error()));
}

void print_version() {
  write_stdout(banner::version_line() + "\n");
  std::exit(0);
}

void usage() {
  kivo_core::sink::write(banner::usage_text());
  std::exit(2);
}

void splash() {
  write_stdout(banner::banner(::isatty(STDOUT_FILENO) == 1) + banner::splash_footer());
  std::exit(2);
}

Result<GlobalOptions, Error> take_global_options(std::span<const std::string> words) {
  GlobalOptions out;
  bool after_dashes = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (after_dashes) {
      out.words.push_back(w);
      continue;
    }
    if (w == "--") {
      after_dashes = true;
      out.words.push_back(w);
    } else if (w == "--threads") {
      if (i + 1 >= words.size()) return err(Error("--threads requires a positive integer value"));
      KIVO_TRY_ASSIGN(out.threads, thread_count(words[++i], false));
    } else if (w.starts_with("--threads=")) {
      KIVO_TRY_ASSIGN(out.threads, thread_count(std::string_view(w).substr(10), true));
    } else {
      out.words.push_back(w);
    }
  }
  return out;
}

Result<void, Error> run(std::span<const std::string> words) {
  // BDF runs of models of index above 1 take the index-reduction path.
  kivo_solve::solve::pantelides::install_high_index_bdf();
  KIVO_TRY_ASSIGN(const GlobalOptions g, take_global_options(words));
  if (g.threads) {
    kivo_numeric::par::set_global_threads(*g.threads);
    size_pool(*g.threads);
  } else if (const auto configured = kivo_numeric::par::configured_threads()) {
    size_pool(*configured);
  }
  if (g.words.empty()) splash();
  const std::string& command = g.words.front();
  const std::span<const std::string> rest = std::span<const std::string>(g.words).subspan(1);
  if (command == "-V" || command == "--version") print_version();
  if (command == "-h" || command == "--help") usage();
  if (command == "validate") {
    kivo_core::sink::line("note: `validate` is now an alias for `check`; please update scripts");
    return cmd_check::run_check(rest);
  }
  if (command == "bundle") return cmd_check::dispatch_bundle(rest);
  if (command == "migrate") return cmd_check::dispatch_migrate(rest);
  if (command == "format") return cmd_check::dispatch_format(rest);
  if (command == "check") return cmd_check::run_check(rest);
  if (command == "check-units") return cmd_check::run_check_units(rest);
  if (command == "icon") return cmd_icon::dispatch_icon(rest);
  if (command == "report") return kivo_io::results::cli_main(rest, shared_loader);
  if (command == "export") return kivo_io::export_::cli_main(rest, shared_loader);
  if (command == "codegen") return cmd_codegen::run_codegen(rest);
  if (command == "import") {
    return err(Error(
        "`kivo import` has moved out of core engine: importers are separate converter tools that write a "
        "canonical `.kivo` document; run the converter for your source format, then `kivo check` its output"));
  }
  // A word that names no command is refused before any file is read.
  if (!is_model_command(command)) return err(Error(unknown_command(command)));
  return model_pipeline(command, rest);
}

int main(std::span<const std::string> argv) {
  const auto start = std::chrono::steady_clock::now();
  graph_router::install();
  error_contract::set_process_args(argv);
  const std::span<const std::string> words = argv.empty() ? argv : argv.subspan(1);
  Result<void, Error> result = run(words);
  const auto end = std::chrono::steady_clock::now();
  kivo_core::profile::verify_summary(end > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
                                                 : std::chrono::nanoseconds(0));
  kivo_core::profile::counters_summary();
  // Results that did not reach standard output are a failed run.
  if (auto lost = stdout_failure(); lost && result.ok()) result = err(std::move(*lost));
  if (result.ok()) return 0;
  const std::string text =
      kivo_core::text::without_control_bytes(error_contract::with_nonconvergence_advice(result.error().render()));
  if (text.starts_with("error:") || text.starts_with("warning:")) {
    kivo_core::sink::write(text + "\n");
  } else {
    kivo_core::sink::write("error: " + text + "\n");
  }
  if (!words.empty() && words.front() == "session") {
    write_stdout(cmd_session::session_error(std::nullopt, text) + "\n");
  }
  if (error_contract::wants_json()) error_contract::emit(text);
  return 1;
}

}  // namespace kivo
