// The `export` command: the steady values of one system as a CSV file, and
// the fidelity records that say what each export target keeps and loses.
// (`export` is a keyword, hence the namespace `export_`.)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_io/load.hpp"

namespace kivo_io::export_ {

struct ExportOpts {
  std::string file;
  std::optional<std::string> system;  // none: the document's only system
  std::optional<std::string> to;
  std::optional<std::string> out;
};

struct Fidelity {
  std::vector<std::string> preserved;
  std::vector<std::string> lost;
  std::vector<std::string> checks;
  std::string target;
};

// The record of "csv" (exact name); nothing for any other target.
std::optional<Fidelity> fidelity_for(const std::string& target);
// "fidelity[{target}]:" then one "  ✓ ", "  ✗ " or "  · " line per entry.
std::string render(const Fidelity& f);
// The render texts of every known target joined by one line feed.
std::string render_all_fidelities();
// The help text (usage line, formats line, empty line, fidelities).
std::string export_help();

kivo_core::Result<ExportOpts, kivo_core::Error> parse_export_opts(std::span<const std::string> words);

// The export CSV: provenance header, then the unknowns in column order and
// the parameters in the flat model's table order.
std::string render_csv(const kivo_flat::flat::types::Flat& flat, std::span<const double> solution,
                       const std::string& doc_path);
kivo_core::Result<void, kivo_core::Error> write_csv(const kivo_flat::flat::types::Flat& flat,
                                                    std::span<const double> solution, const std::string& doc_path,
                                                    const std::string& out_path);

// The identity of the document file: its length and bytes, or the text
// "no-such-file" when it cannot be read.
std::string export_model_sha(const std::string& doc_path);

kivo_core::Result<void, kivo_core::Error> cli_main(std::span<const std::string> words, const load::LoadFn& load);

}  // namespace kivo_io::export_
