/*
 * Turns the text of a model document into a resolved model set, then helps a command choose a
 * system from it and find the values it wants to observe. Loading is a fixed sequence that stops
 * at the first failing stage: parse, patch, source checks, library merge, resolution, external
 * functions. A failure is returned as a long message that names the stage and its common causes.
 * The text, the XML tree and, unless kept, the document are let go as soon as the last stage that
 * reads them is done. Observe names are resolved later, against the flattened form of the chosen
 * system.
 */
#include "kivo_cli/loader.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "kivo_cli/hooks.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_core/node_pool.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_core/text.hpp"
#include "kivo_extern/extern_ffi.hpp"
#include "kivo_extern/pipeline.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo::loader {

namespace {

using kivo_core::err;
namespace fs = std::filesystem;

// Added as context to a parse error, so in the rendered error this text comes first and the
// parser's own detail follows it after a colon. It is a function because the namespace is filled
// in from the library's constant.
std::string parse_context() {
  return fmt::format(
      "parse (during L0 source load) — `parse_file` is the XML parser. Common causes: (a) malformed XML "
      "(unclosed tag, mismatched quote, illegal `&`); (b) wrong namespace (canonical: `{}`); (c) a "
      "parser-rejected legacy alias (`<connectRule>` vs `<connectRules>`, `<connect-rules>`); (d) a "
      "structural schema error (e.g. `<modelType>` inside `<systems>`). Fix: run `kivo check <file>` for "
      "the parser-side diagnostic; the verbose source location is included by the parser itself.",
      kivo_hir::library::kLanguageNamespace);
}

constexpr std::string_view kResolveContext =
    "resolve (during HIR build) — `kivo_hir::resolve` materialises `<modelType>` bodies (extends chain, "
    "function declarations, port-variable role assignment). Common causes: (a) `extends` cycle (A extends "
    "B, B extends A — see `HirError::Cycle`); (b) duplicate function declarations in the same model "
    "(`HirError::DuplicateFunction`); (c) `<use lib>` from a name that exists in no libroot "
    "(`HirError::UnknownModel` / `UnknownPortType` / `UnknownType` — those were surfaced upstream by "
    "`merge_libroots` already); (d) an unsupported declaration kind (`HirError::Unsupported`). Fix: run "
    "`kivo check <file>` for a structured F-code diagnosis; for an unknown model-type, the lower-layer "
    "`merge_libroots` error already names the missing libroot triple.";

// Lists the references joined by a middle dot, naming the system only where one is given: `a` →
// a.kivo (system `S`) · `b` → b.kivo. The path goes in twice, once for each command suggested for
// the whole manifest.
std::string manifest_message(const kivo_syntax::ast::Project& project, const std::string& path) {
  std::string refs;
  for (const auto& r : project.systems) {
    if (!refs.empty()) refs += " · ";
    if (r.system) {
      refs += fmt::format("`{}` → {} (system `{}`)", r.name, r.src, *r.system);
    } else {
      refs += fmt::format("`{}` → {}", r.name, r.src);
    }
  }
  // The loop leaves the list empty when the manifest has no reference, and this remark then takes
  // its place in the message.
  if (project.systems.empty()) refs = "（清单未声明任何 <systemRef>）";
  return fmt::format(
      "`<project>` 文档是工程清单（SPEC §6.8），本身没有可求解的 `<system>`：{}\n直接求解被引文档：`kivo "
      "solve <src> --system <system>`；`kivo check {}` 校验整包（F21 引用闭包），`kivo tasks {}` "
      "派发清单里的 `<computeTasks>`。",
      refs, path, path);
}

// Gives ["a", "b"] for two items and [] for none. The quotes keep the bounds of a path visible
// when it holds spaces or commas.
std::string quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    kivo_core::text::append_debug_quoted(out, items[i]);
  }
  out += "]";
  return out;
}

// Names the whole set of roots, not the one at fault, which the caller does not know here. The
// cause goes last, after a blank line.
std::string merge_message(std::span<const std::string> roots, const std::string& cause) {
  return fmt::format(
      "merge_libroots (during L0 source load) — the `-L|--libroot` set `{}` could not be merged into the "
      "document. Common causes: (a) one root points at a directory with no `registry.tsv` and no `<kivo>` "
      "children (F13 warning, becomes F12 if a `<use>` references a name there); (b) a `<use "
      "library=...>` triple is missing the colon separator (canonical form is `group:artifact:version`); "
      "(c) two roots declare the same triple with conflicting bodies (first-match-wins); (d) the "
      "registry.tsv row's `path` column points at a missing file (F14). Fix: run `kivo check <file> [-L "
      "root]` first to surface the registry issue, then re-run the solve.\n\n{}",
      quoted_list(roots), cause);
}

// Here `findings` is the table already rendered, possibly many lines long, so it goes last, after
// a blank line.
std::string src_message(const std::string& path, const std::string& findings) {
  return fmt::format(
      "verify_src (during L0 exit) — one or more `F1..F15` findings were raised against `{}`. The full "
      "diagnostic table is rendered below. Common causes: F1 (parser-side legacy spelling), F4 (undeclared "
      "type), F7 (unknown element), F8 (five-level order: units → variableTypes → portTypes → modelTypes → "
      "systems), F10 (undeclared instance type), F11 (bad `<use library=...>`), F12/F14/F15 (libroot "
      "registry issues). Fix: address each finding in order — the front validator's `--json` output lists "
      "`severity`, `code`, `location`, `message`, `advice` for every entry.\n\n{}",
      path, findings);
}

}  // namespace

Result<ResolvedDocument, Error> load_and_resolve(const std::string& path, std::string_view source,
                                                 std::span<const std::string> library_roots) {
  // The fourth argument selects the longer overload, whose defaults apply: the document is kept
  // and neither callback is set.
  return load_and_resolve(path, source, library_roots, std::nullopt);
}

// The callbacks mark how far the load got: `parsed` runs first, then `text_read`, each at most
// once, and a failure before its point skips it. A failure in the library merge or later therefore
// comes after `text_read`, when the caller may have freed the text. No step added after that call
// may read `source`, not even to build an error message.
Result<ResolvedDocument, Error> load_and_resolve(const std::string& path, std::string_view source,
                                                 std::span<const std::string> library_roots,
                                                 std::optional<kivo_syntax::xml::Tree> tree, KeepDocument keep,
                                                 const std::function<void()>& text_read,
                                                 const std::function<void()>& parsed) {
  // Findings of the tuning-registry check only inform; they never fail the load.
  (void)kivo_core::profile::timed("verify/tuning_centralized", [] {
    for (const std::string& line : hooks::tuning_findings()) kivo_core::sink::line(line);
    return kivo_core::Result<void, std::string>{};
  });

  // The source checks' walk over the text alone runs beside the parse; its
  // findings are reported after the parse, where they always were.
  std::optional<kivo_schema::src_layer::TextScan> text_scan;
  // Declared after `text_scan` so that it is destroyed first: on an early return its destructor
  // joins the thread while the optional it writes to still exists. Since the join happens before
  // the function returns, the caller's text outlives the scan as well.
  std::jthread scanning;
  // When only one thread is allowed none is started, and the scan is made after the parse instead.
  if (kivo_numeric::par::default_threads(2) > 1) {
    try {
      scanning = std::jthread([&text_scan, source] {
        // An exception that left the thread's function would end the process. Swallowed here, it
        // leaves `text_scan` empty, which is the sign for the later step to scan again and let the
        // exception reach the caller.
        try {
          text_scan.emplace(source);
        } catch (...) {
          // Read again below, on this thread.
        }
      });
    } catch (...) {
      // Without the thread the text is read below.
    }
  }
  kivo_syntax::ast::Document doc;
  {
    // The block bounds this stage, which takes in the patch and the freeing of the tree as well as
    // the parse.
    kivo_core::profile::Stage stage("cli/parse");
    // Inside this block `parsed` is the parser's result and hides the callback of the same name,
    // which is called after the block.
    auto parsed = kivo_syntax::parser::parse_file_text(path, source, tree);
    if (!parsed) {
      return err(Error(kivo_syntax::parser::errors::to_text(parsed.error())).add_context(parse_context()));
    }
    doc = std::move(parsed).value();
    // A manifest parses without error, so it has to be refused here, before the later stages treat
    // it as a model document.
    if (doc.project) return err(Error(manifest_message(*doc.project, path)));
    // The patch reads the tree the reader built instead of reading the text again.
    auto patched = tree ? kivo_hir::library::patch_units_and_ports_tree(*tree, path, doc)
                        : kivo_hir::library::patch_units_and_ports_str(source, path, doc);
    if (!patched) {
      return err(Error(kivo_hir::library::to_text(patched.error()))
                     .add_context(fmt::format("patch `<units>`/`<portTypes>` for `{}`", path)));
    }
    // Nothing after this reads the XML tree.
    tree.reset();
  }
  // The scan thread may still be reading `source` at this point, so this callback must not free or
  // change the text; only `text_read` allows that.
  if (parsed) parsed();

  auto src = kivo_core::profile::timed("verify/src", [&] {
    // The join has to come before the optional is looked at: it makes the thread's write visible
    // here and ends any race on it. An empty optional then means that no thread ran or that its
    // scan threw.
    if (scanning.joinable()) scanning.join();
    if (!text_scan) text_scan.emplace(source);
    return kivo_core::diag::enforce(kivo_schema::src_layer::check_src_named(source, doc, path, *text_scan));
  });
  // Refused documents return before `text_read`, so that callback also tells the caller that the
  // source checks passed.
  if (!src) return err(Error(src_message(path, kivo_core::diag::render_all(src.error()))));
  // Nothing after this reads the text.
  if (text_read) text_read();

  std::vector<fs::path> roots(library_roots.begin(), library_roots.end());
  // Merging changes the document itself and comes before resolution, so that models can refer to
  // what a library brings in. It runs with an empty list of roots too.
  if (auto merged = kivo_hir::library::merge_libroots(doc, roots); !merged) {
    return err(Error(merge_message(library_roots, kivo_hir::library::to_text(merged.error()))));
  }
  kivo_hir::library::merge_engine_base_libraries(doc);

  // This object lives to the end of the function, so its stage also spans the return of memory and
  // the installation of external functions.
  kivo_core::profile::Stage stage("cli/hir-resolve");
  auto resolved = keep == KeepDocument::Yes ? kivo_hir::resolve(doc) : kivo_hir::resolve_owned(std::move(doc));
  // A document that was moved from may still hold some records. Assigning an empty one frees them
  // before memory is handed back, and gives the caller the empty document that KeepDocument::No
  // promises.
  if (keep == KeepDocument::No) doc = {};
  if (!resolved) {
    return err(Error(kivo_hir::to_text(resolved.error())).add_context(std::string(kResolveContext)));
  }
  kivo_hir::Hir hir = std::move(resolved).value();
  // The text, the XML tree and (unless kept) the document are gone: what
  // they held is not kept resident while the model set is flattened.
  give_back_freed_memory();

  const std::vector<std::string> dirs(library_roots.begin(), library_roots.end());
  if (auto installed = kivo_extern::pipeline::install_entry_runtime(hir.functions, dirs); !installed) {
    const auto& e = installed.error();
    // A provider failure carries its own text and gets a short heading; the other kinds are
    // rendered by the pipeline.
    if (const auto* p = std::get_if<kivo_extern::pipeline::pipeline_error::Provider>(&e.v)) {
      return err(Error(fmt::format("物性后端安装失败: {}", p->text)));
    }
    return err(Error(kivo_extern::pipeline::render(e)));
  }
  // Reached only after a successful installation; a failed one returns its error without printing
  // the notices.
  for (const std::string& notice : kivo_extern::extern_ffi::notices()) {
    kivo_core::sink::linef("[extern] {}", notice);
  }
  hooks::install_builtins_once();
  return ResolvedDocument{std::move(doc), std::move(hir)};
}

// The heap is trimmed last, so that whatever the two releases before it return to the allocator
// can go back to the system with the rest.
void give_back_freed_memory() {
  // Expression nodes live on slabs of their own, outside the allocator.
  kivo_core::node_pool::release_free_slabs();
  kivo_syntax::expr::release_spare_tables();
#if defined(__GLIBC__)
  // Trimming walks every free block and hands its whole pages back; the next
  // stages then fault in afresh the pages they take. With only a few MiB
  // free (a network of some thousand rows) that costs more time than the
  // memory it saves, so the allocator keeps them for those stages.
  constexpr size_t kWorthTrimming = size_t{8} << 20;
  // The bound is 8 × 1,048,576 = 8,388,608 free bytes: with 5 MiB free nothing is trimmed, with
  // exactly 8 MiB it is. The argument 0 asks for no spare room to be kept at the top of the heap.
  if (mallinfo2().fordblks >= kWorthTrimming) malloc_trim(0);
#endif
}

// Affects only blocks allocated after the call, so it belongs early in the process. Without glibc
// it does nothing.
void map_large_blocks_apart() {
#if defined(__GLIBC__)
  // A fixed bound also stops the allocator from moving it later on.
  constexpr int kMappedFrom = 16 << 20;
  // The bound is 16 × 1,048,576 = 16,777,216 bytes, so a table of 17,000,000 bytes gets its own
  // mapping and one of 16,000,000 does not.
  mallopt(M_MMAP_THRESHOLD, kMappedFrom);
#endif
}

// The result is one of the pointers `hir.systems()` gave, so the model set must outlive its use.
Result<const kivo_hir::Model*, Error> pick_system(const kivo_hir::Hir& hir, const std::optional<std::string>& name) {
  const std::vector<const kivo_hir::Model*> systems = hir.systems();
  if (name) {
    for (const kivo_hir::Model* m : systems) {
      if (m->name == *name) return m;
    }
    return err(Error(fmt::format(
        "no system named '{0}' (during system pick — solve/simulate/inspect entry) — `--system {0}` (or `-s "
        "{0}`) named a target the HIR does not contain. Common causes: (a) the document has zero `<system>` "
        "elements (run `kivo inspect <file>` first to confirm); (b) the spelling / case differs (system names "
        "are 1:1 with the `<system name=...>` attribute); (c) the `<system>` is inside a library (`<use "
        "lib=\"...\">`) that did not bring the name into scope (run `kivo check -L root <file>` for the "
        "F12/F14 diagnosis). Fix: omit `--system` to default to the document's first `<system>`, or pass one "
        "of the names listed by `kivo inspect <file>`.",
        *name)));
  }
  // Has to come before the uses of `front()` below, which is undefined on an empty list.
  if (systems.empty()) {
    return err(Error(
        "document has no <system> (during system pick — default target selection) — the document resolved "
        "cleanly but exposes zero `<system>` elements to run. Common causes: (a) the file is a pure library "
        "(`<modelType>` / `<units>` / `<portTypes>` / `<variableTypes>` only) and you tried to "
        "solve/simulate it; (b) all `<system>` elements were stripped by the parser (run `kivo check` for the "
        "F1..F15 diagnostic). Fix: pass a `.kivo` that contains at least one `<system>`, or use `kivo check` / "
        "`kivo check-units` / `kivo inspect` for the library-document surface."));
  }
  // Several systems without a name given are no error: the first one runs, and a note says which.
  // For Plant and Second it reads: 2 systems (Plant, Second); running `Plant`.
  if (systems.size() > 1) {
    std::string names;
    for (const kivo_hir::Model* m : systems) {
      if (!names.empty()) names += ", ";
      names += m->name;
    }
    kivo_core::sink::linef("note: the document has {} systems ({}); running `{}` (pick another with --system NAME)",
                           systems.size(), names, systems.front()->name);
  }
  return systems.front();
}

// Accepts `t`, `instance.variable` and `instance.port.variable`. The instance's model type decides
// whether the name exists, the flat symbol table turns it into a symbol, and that symbol is sought
// among the unknowns and, for a variable, then among the parameters. `flat` must come from
// `system`, and an Unknown index is valid only for the `unknowns` passed here.
std::vector<std::pair<std::string, ObserveCell>> resolve_observe_paths(
    std::span<const std::string> names, const kivo_hir::Model& system, const kivo_hir::Hir& hir,
    const kivo_flat::flat::Flat& flat, std::span<const kivo_flat::flat::types::VarInfo> unknowns) {
  // Maps a symbol to its position, built once so that each name costs a lookup rather than a walk
  // over all unknowns. If a symbol occurred twice, its first position would stand.
  std::unordered_map<uint32_t, size_t> position;
  position.reserve(unknowns.size());
  for (size_t i = 0; i < unknowns.size(); ++i) position.emplace(unknowns[i].sym.value, i);

  auto cell_of = [&](const std::string& name) -> ObserveCell {
    // Tested before the split, so the bare name is always time; a name such as `t.x` still goes on
    // to look for an instance `t`.
    if (name == "t") return observe_cell::Time{};
    std::vector<std::string_view> parts;
    // `tank.inlet.q` splits into tank, inlet and q. An empty name gives one empty part, so
    // `parts[0]` exists for any input. The parts are views into `name` and copy nothing.
    for (size_t start = 0;;) {
      const size_t dot = name.find('.', start);
      parts.push_back(std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    const kivo_hir::Instance* inst = nullptr;
    for (const auto& i : system.instances) {
      if (i.name == parts[0]) {
        inst = &i;
        break;
      }
    }
    if (inst == nullptr || parts.size() < 2) return observe_cell::NotFound{};
    if (inst->model.value >= hir.models.size()) return observe_cell::NotFound{};
    const kivo_hir::Model& type = hir.models[inst->model.value];
    // Has three outcomes: no symbol gives NotFound, a symbol among the unknowns gives its
    // position, and nullopt means that the symbol exists but is not an unknown. The caller decides
    // what that last case means.
    auto unknown_or_none = [&](std::optional<kivo_core::SymId> sym) -> std::optional<ObserveCell> {
      if (!sym) return ObserveCell{observe_cell::NotFound{}};
      const auto hit = position.find(sym->value);
      if (hit != position.end()) return ObserveCell{observe_cell::Unknown{hit->second}};
      return std::nullopt;
    };
    // Ports are tried before variables, and a port of the right name settles the answer: a
    // variable with the same name is not looked at.
    for (const auto& port : type.ports) {
      if (port.name != parts[1]) continue;
      if (parts.size() < 3 || port.vars.empty()) return observe_cell::NotFound{};
      bool has_var = false;
      for (const auto& pv : port.vars) has_var = has_var || pv.name == parts[2];
      if (!has_var) return observe_cell::NotFound{};
      auto cell = unknown_or_none(flat.symbols.lookup({parts[0], parts[1], parts[2]}));
      // A port variable that is not an unknown is NotFound; the parameters are not consulted for
      // it.
      return cell ? *cell : ObserveCell{observe_cell::NotFound{}};
    }
    const kivo_hir::Var* var = type.var(parts[1]);
    // An array has no single value to show, so its bare name is refused. Parts after the
    // variable's name are ignored: `tank.h.extra` gives the same cell as `tank.h`.
    if (var == nullptr || !var->dims().empty()) return observe_cell::NotFound{};
    const auto sym = flat.symbols.lookup({parts[0], parts[1]});
    if (auto cell = unknown_or_none(sym)) return *cell;
    // The symbol is set here, because a missing one already returned NotFound above. A parameter
    // `area` of 2 m^2 gives Known with that unit and 2.0.
    if (const double* v = flat.params.get(*sym)) {
      return observe_cell::Known{flat.declared_dim(*sym), *v};
    }
    return observe_cell::NotFound{};
  };

  std::vector<std::pair<std::string, ObserveCell>> out;
  out.reserve(names.size());
  // Repeated names each get an entry of their own, so the results line up with `names` by index.
  for (const std::string& name : names) out.emplace_back(name, cell_of(name));
  return out;
}

}  // namespace kivo::loader
