// The unit check behind `check-units`: unit declarations, type units,
// duplicate and unused declarations, the units that model variables use and,
// on request, the dimensions of every flattened system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/units/registry.hpp"

namespace kivo_syntax::ast {
struct UnitDef;
}
namespace kivo_flat::flat::types {
struct Flat;
}

namespace kivo_schema::check_units {

enum class Severity { Error, Warning };

std::string_view to_text(Severity s);

struct UnitFinding {
  std::string code;
  std::string location;
  std::string message;
  std::string advice;
  Severity severity = Severity::Error;

  bool operator==(const UnitFinding&) const = default;
};

// "{severity}: {code}[]: {message} at {location}", then " — {advice}".
std::string to_text(const UnitFinding& f);

struct UnitReport {
  std::string file;
  std::vector<UnitFinding> findings;
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t unit_block_rows = 0;
  uint64_t type_unit_decls = 0;
  uint64_t invalid_type_units = 0;
  uint64_t unknown_anchors = 0;
  uint64_t dimension_mismatches = 0;
  bool well_formed = true;

  std::string render() const;
  // The JSON object, members in ascending byte order of name.
  std::string to_json() const;
};

// The JSON array of the objects of all reports.
std::string reports_to_json(std::span<const UnitReport> reports);

using Paths = std::vector<std::filesystem::path>;

kivo_core::Result<UnitReport, kivo_core::Error> check_units_str_with(std::string_view text, std::string label,
                                                                      const Paths& libroots, bool strict_deriv);
kivo_core::Result<UnitReport, kivo_core::Error> check_units_file_with(const std::filesystem::path& path,
                                                                       const Paths& libroots, bool strict_deriv);
kivo_core::Result<std::vector<UnitReport>, kivo_core::Error> check_units_dir_with(const std::filesystem::path& folder,
                                                                                   const Paths& libroots,
                                                                                   bool strict_deriv);

// Converts verification findings: "I8" becomes "U8", "input.kivo" at the
// start of a location becomes the label, pass name and count are dropped.
void re_publish(std::string_view label, std::span<const kivo_core::diag::VerifyError> items,
                std::vector<UnitFinding>& findings, uint64_t& errors, uint64_t& warnings);

// The dimensional findings of one flat system: rows that disagree, then the
// "connected " problems of flattening's dimension check. `strict_deriv`
// gives the derivative of a dimensionless state the dimension 1/s; without
// it a row fits when it fits with that derivative dimensionless or per
// second.
std::vector<std::string> check_u6_flat_dimensions(const kivo_flat::flat::types::Flat& flat, bool strict_deriv);

std::vector<kivo_core::units::UnitDecl> decls(const std::vector<kivo_syntax::ast::UnitDef>& units);

}  // namespace kivo_schema::check_units
