// The document validator behind `check`: every check of the component over
// one document (or each document of a folder), one report per document.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_schema/validate/report.hpp"

namespace kivo_schema::validate {

using Paths = std::vector<std::filesystem::path>;

// Validates one file; `depth` and `visited` (canonical manifest paths leading
// here) bound the walk through project manifests. Fails only when the file
// cannot be read as UTF-8 text ("read {path}").
kivo_core::Result<ValidationReport, kivo_core::Error> validate_file_inner(const std::filesystem::path& path,
                                                                          const Paths& libroots, size_t depth,
                                                                          const Paths& visited);

kivo_core::Result<ValidationReport, kivo_core::Error> validate_file(const std::filesystem::path& path,
                                                                    const Paths& libroots);

// One report per document under the folder, in path order; an unreadable
// document becomes a report with a single F0 finding.
kivo_core::Result<std::vector<ValidationReport>, kivo_core::Error> validate_dir(const std::filesystem::path& folder,
                                                                                const Paths& libroots);

// The whole UTF-8 text of a file, or the read error with the context "read {}".
kivo_core::Result<std::string, kivo_core::Error> read_text(const std::filesystem::path& path);

}  // namespace kivo_schema::validate
