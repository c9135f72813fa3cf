// Library roots: registry reading, the walk of plain roots, and merging the
// declarations of used libraries into a parsed document.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_hir/library/errors.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir::library {

// Appends each source item whose name the target (or an earlier source
// item) does not hold yet; the target's own items always win.
template <class T, class Key>
void merge_unique_by_name(std::vector<T>& target, std::vector<T> source, Key key) {
  std::unordered_set<std::string> names;
  for (const T& item : target) names.insert(std::string(key(item)));
  for (T& item : source) {
    if (!names.insert(std::string(key(item))).second) continue;
    target.push_back(std::move(item));
  }
}

// Merges the types, port types, models, functions, ordered sets and units of
// `library` into `doc`; everything else of the library is dropped.
void merge_library(kivo_syntax::ast::Document& doc, kivo_syntax::ast::Document library);

// Reads a registry file: library id → relative document path (last line of
// an id wins). `Io` when unreadable, `Registry` on the first malformed line.
kivo_core::Result<std::map<std::string, std::string>, LibraryError> read_registry(
    const std::filesystem::path& path);

// Parses one library document and applies the raw-text patch to it.
kivo_core::Result<kivo_syntax::ast::Document, LibraryError> read_doc(const std::filesystem::path& path);

// Appends every file under `folder` whose extension is exactly "xml" or
// "kivo", in sorted path order, sub-folders included. A link back into a
// folder that is being walked is not followed again.
kivo_core::Result<void, LibraryError> collect_xml(const std::filesystem::path& folder,
                                                  std::vector<std::filesystem::path>& out);

// The hint for a used id that no registry lists; `known` in table order.
std::optional<std::string> suggest_library(std::string_view id, const std::vector<std::string>& known);

// Merges every library `doc` uses (transitively, through registries) and
// every document under plain roots into `doc`.
kivo_core::Result<void, LibraryError> merge_libroots(kivo_syntax::ast::Document& doc,
                                                     const std::vector<std::filesystem::path>& roots);

}  // namespace kivo_hir::library
