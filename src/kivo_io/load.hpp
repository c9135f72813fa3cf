// The steady road that `report` and `export` share: read the document, load
// it through the caller's loader, find the system by name, flatten, solve.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_io::load {

using kivo_core::Error;
using kivo_core::Result;

// Loads a document's text into its resolved model set. The command line
// passes its shared loader (base libraries merged, built-in functions
// registered), so a document every model command accepts loads here too.
using LoadFn = std::function<Result<kivo_hir::Hir, Error>(const std::string& path, std::string_view text)>;

struct LoadedSystem {
  std::unique_ptr<kivo_hir::Hir> hir;
  const kivo_hir::Model* system = nullptr;  // a model of *hir
};

// "cannot read {}: {}" (also for text that is not UTF-8), the loader's own
// error, then the system: the one named (else "no system named '{}'"), or
// without a name the document's only system; a document with none or with
// several fails and names them.
Result<LoadedSystem, Error> load_system(const std::string& path, const std::optional<std::string>& system,
                                        const LoadFn& load);

struct Solved {
  kivo_flat::flat::types::Flat flat;
  std::vector<double> solution;
};

// Installs the property provider, flattens with no overrides ("flatten: {}")
// and solves the steady state ("solve_steady: {}").
Result<Solved, Error> solve_system(const LoadedSystem& loaded);

}  // namespace kivo_io::load
