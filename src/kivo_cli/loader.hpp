// The shared document loader of every model command, the choice of the
// system a command runs, and the resolution of observe names into cells.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo {

// The parsed document (libraries merged in) and its resolved model set,
// owned by the command that loaded it.
struct ResolvedDocument {
  kivo_syntax::ast::Document document;
  kivo_hir::Hir hir;
};

}  // namespace kivo

namespace kivo::loader {

using kivo_core::Error;
using kivo_core::Result;

namespace observe_cell {
struct Time {
  friend bool operator==(const Time&, const Time&) = default;
};
struct Unknown {
  size_t index;  // position among the unknowns the caller passed
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Known {
  std::optional<std::string> unit;
  double value;
  friend bool operator==(const Known&, const Known&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
}  // namespace observe_cell

using ObserveCell = std::variant<observe_cell::Time, observe_cell::Unknown, observe_cell::Known, observe_cell::NotFound>;

// Parses, refuses a project manifest, patches declarations from the raw
// text, runs the source checks, merges library roots and the base libraries,
// resolves, and installs the document's external functions. `source` is the
// whole text of the file at `path`, as the caller read it.
Result<ResolvedDocument, Error> load_and_resolve(const std::string& path, std::string_view source,
                                                 std::span<const std::string> library_roots);
// Whether the caller reads the parsed document after resolution. A caller
// that does not gets an empty `document`: the model set takes the records
// the document held rather than copies, so a large document is not held
// twice while it resolves.
enum class KeepDocument : bool { No, Yes };

// The same with the XML tree the caller built from `source` (when it has
// one), so that the text is read as XML once; the tree is freed as soon as
// the document is built from it. `text_read`, when given, is called once
// nothing more reads `source` (after the source checks, before resolution),
// so that a caller may free a large text before the model set is built.
// `parsed`, when given, is called once the document is built, before the
// source checks, which then read `source` on this thread alongside the
// caller's own readers of it.
Result<ResolvedDocument, Error> load_and_resolve(const std::string& path, std::string_view source,
                                                 std::span<const std::string> library_roots,
                                                 std::optional<kivo_syntax::xml::Tree> tree,
                                                 KeepDocument keep = KeepDocument::Yes,
                                                 const std::function<void()>& text_read = {},
                                                 const std::function<void()>& parsed = {});

// Hands the pages of freed memory back to the system: the allocator's and
// the expression nodes' slabs. A stage that frees a large structure (the
// text, the document, the model set) leaves its blocks on free lists that
// the next stage's blocks, often on other threads, do not draw from:
// without this they stay resident for the rest of the run.
void give_back_freed_memory();

// Makes every block of 16 MiB or more a mapping of its own for the rest of
// the process, so that it goes back to the system as soon as it is freed.
// By default the allocator raises that bound to the size of each mapped
// block it frees (up to 32 MiB): once a large network's text is freed, its
// later tables of that size (a connection list of 100,000 connections is
// 17 MB) come from the heap and stay resident after they are freed, next to
// whatever the following stage builds, until the heap is trimmed.
void map_large_blocks_apart();

// The first system model named `name` (exactly), or without a name the first
// system model of the set.
Result<const kivo_hir::Model*, Error> pick_system(const kivo_hir::Hir& hir, const std::optional<std::string>& name);

// One cell per name, in input order; a name that cannot be resolved gives NotFound.
std::vector<std::pair<std::string, ObserveCell>> resolve_observe_paths(
    std::span<const std::string> names, const kivo_hir::Model& system, const kivo_hir::Hir& hir,
    const kivo_flat::flat::Flat& flat, std::span<const kivo_flat::flat::types::VarInfo> unknowns);

}  // namespace kivo::loader
