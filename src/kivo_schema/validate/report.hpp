// The validator's findings, summary counts and per-document report, with the
// text block and the JSON object that `check` prints.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/diag.hpp"

namespace kivo_schema::validate {

// The validator's own severity; converted from the core one by meaning.
enum class Severity { Error, Warning };

std::string_view to_text(Severity s);

struct ValidationFinding {
  Severity severity = Severity::Error;
  std::string code;
  std::string location;
  std::string message;
  std::string advice;
  uint32_t count = 1;

  bool operator==(const ValidationFinding&) const = default;
};

// "{severity}: {code}[]: {message} at {location}", then " — {advice}" and
// "（共 {count} 处）" when they apply.
std::string to_text(const ValidationFinding& f);

struct ValidationSummary {
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t models = 0;
  uint64_t systems = 0;
  uint64_t types = 0;
  uint64_t port_types = 0;
  uint64_t units = 0;
  uint64_t functions = 0;
  std::vector<std::string> use_libraries;
  std::vector<std::string> system_names;
  bool five_level_ok = false;
  uint64_t connect_rules_total = 0;
};

struct ValidationReport {
  std::string file;
  bool well_formed = true;
  ValidationSummary summary;
  std::vector<ValidationFinding> findings;

  // The text block, every line ended by a line feed.
  std::string render() const;
  // The JSON object, members in ascending byte order of name.
  std::string to_json() const;
};

// The JSON array of the objects of all reports.
std::string reports_to_json(std::span<const ValidationReport> reports);

// Appends one finding (count 1) and counts it by its severity.
void push(std::vector<ValidationFinding>& findings, ValidationSummary& summary, Severity severity,
          std::string code, std::string location, std::string message, std::string advice);

// Converts core findings: counted by severity, "input.kivo" in a location
// that begins with it replaced by `file`, the pass name dropped.
void re_publish(std::string_view file, std::span<const kivo_core::diag::VerifyError> items,
                std::vector<ValidationFinding>& findings, ValidationSummary& summary);

// Every occurrence of "input.kivo" replaced by `label` when `location` begins
// with it; otherwise the location unchanged.
std::string relabel(std::string_view location, std::string_view label);

}  // namespace kivo_schema::validate
