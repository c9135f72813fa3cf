// ExternRegistry: the per-thread resolver and caller of external functions
// (library search, load and symbol caches, serialisation, time limits).
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_extern/dynlib.hpp"
#include "kivo_extern/extern_fn.hpp"

namespace kivo_extern {

class ExternRegistry {
 public:
  explicit ExternRegistry(std::vector<std::string> search_dirs) : search_dirs_(std::move(search_dirs)) {}
  ExternRegistry(ExternRegistry&&) = default;
  ExternRegistry& operator=(ExternRegistry&&) = default;

  // Library paths to try for `fn`, in order: an absolute library alone;
  // else beside base_dir, then in each search folder, duplicates skipped.
  std::vector<std::string> candidates(const ExternFn& fn) const;
  // The first candidate that is a regular file (links followed), or
  // UnknownLibrary. Probes the file system on every call.
  kivo_core::Result<std::string, ExternError> resolve_path(const ExternFn& fn) const;
  // Entry address of fn.symbol, loading the library on first use.
  kivo_core::Result<void*, ExternError> resolve_symbol(const ExternFn& fn);
  // Checks, resolves, serialises and calls.
  kivo_core::Result<double, ExternError> call(const ExternFn& fn, std::span<const double> args);

  const std::vector<std::string>& search_dirs() const { return search_dirs_; }
  size_t loaded_library_count() const { return libraries_.size(); }

 private:
  kivo_core::Result<double, ExternError> call_timed(const ExternFn& fn, void* entry,
                                                    std::span<const double> args);

  std::vector<std::string> search_dirs_;
  std::map<std::string, std::shared_ptr<dynlib::Library>> libraries_;
  std::map<std::pair<std::string, std::string>, void*> symbols_;
};

}  // namespace kivo_extern
