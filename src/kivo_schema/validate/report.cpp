// Text and JSON forms of a validation report.
#include "kivo_schema/validate/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_schema/folder_walk.hpp"

namespace kivo_schema::validate {

std::string_view to_text(Severity s) { return s == Severity::Error ? "error" : "warning"; }

// The brackets after the code are fixed text and always empty. The count suffix appears only from
// 2 upwards, so a single finding shows no number.
std::string to_text(const ValidationFinding& f) {
  std::string out = fmt::format("{}: {}[]: {} at {}", to_text(f.severity), f.code, f.message, f.location);
  if (!f.advice.empty()) out += fmt::format(" — {}", f.advice);
  if (f.count >= 2) out += fmt::format("（共 {} 处）", f.count);
  return out;
}

// The "ok" line depends on the finding list alone: a report that is not well-formed but has no
// findings prints both the well-formedness note and "ok".
std::string ValidationReport::render() const {
  std::string out = fmt::format("=== {}\n", file);
  if (!well_formed) out += "    (XML well-formedness failed; engine-level checks skipped)\n";
  for (const auto& f : findings) out += fmt::format("    {}\n", to_text(f));
  if (findings.empty()) out += "    ok\n";
  const auto& s = summary;
  // `use_libraries`, `system_names` and `connect_rules_total` are left out here; they appear only
  // in the JSON form.
  out += fmt::format(
      "    summary: errors={} warnings={} models={} systems={} types={} portTypes={} units={} "
      "functions={} five_level={}\n",
      s.errors, s.warnings, s.models, s.systems, s.types, s.port_types, s.units, s.functions,
      s.five_level_ok ? "ok" : "BAD");
  return out;
}

namespace {

// nlohmann::json keeps object members sorted by name; every text is made
// valid UTF-8 so that dumping never throws.
nlohmann::json json_of(const ValidationReport& r) {
  // Starts as an explicit array, because a default-constructed value is null and a report without
  // findings would then print `null` in place of `[]`.
  nlohmann::json findings = nlohmann::json::array();
  for (const auto& f : r.findings) {
    // Each inner brace pair begins with a string, which is what makes the library read the list as
    // an object and not as an array of arrays.
    findings.push_back({{"advice", valid_utf8(f.advice)},
                        {"code", valid_utf8(f.code)},
                        {"count", f.count},
                        {"location", valid_utf8(f.location)},
                        {"message", valid_utf8(f.message)},
                        {"severity", std::string(to_text(f.severity))}});
  }
  auto texts = [](const std::vector<std::string>& v) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& s : v) a.push_back(valid_utf8(s));
    return a;
  };
  const auto& s = r.summary;
  nlohmann::json summary = {{"connect_rules_total", s.connect_rules_total},
                            {"errors", s.errors},
                            {"five_level_ok", s.five_level_ok},
                            {"functions", s.functions},
                            {"models", s.models},
                            {"port_types", s.port_types},
                            {"system_names", texts(s.system_names)},
                            {"systems", s.systems},
                            {"types", s.types},
                            {"units", s.units},
                            {"use_libraries", texts(s.use_libraries)},
                            {"warnings", s.warnings}};
  return {{"file", valid_utf8(r.file)},
          {"findings", std::move(findings)},
          {"summary", std::move(summary)},
          {"well_formed", r.well_formed}};
}

}  // namespace

// Without an indent argument the dump is a single line; the array of all reports below is indented
// by two spaces.
std::string ValidationReport::to_json() const { return json_of(*this).dump(); }

std::string reports_to_json(std::span<const ValidationReport> reports) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : reports) a.push_back(json_of(r));
  return a.dump(2);
}

// Counter and list change together here. A finding appended to the list directly would be missing
// from the summary counts.
void push(std::vector<ValidationFinding>& findings, ValidationSummary& summary, Severity severity,
          std::string code, std::string location, std::string message, std::string advice) {
  (severity == Severity::Error ? summary.errors : summary.warnings) += 1;
  findings.push_back(ValidationFinding{severity, std::move(code), std::move(location), std::move(message),
                                       std::move(advice), 1});
}

std::string relabel(std::string_view location, std::string_view label) {
  constexpr std::string_view placeholder = "input.kivo";
  // Text that mentions the placeholder only further on, such as `model `M` (input.kivo)`, is
  // returned as it is.
  if (!location.starts_with(placeholder)) return std::string(location);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = location.find(placeholder, pos);
    if (hit == std::string_view::npos) break;
    out.append(location.substr(pos, hit - pos));
    out.append(label);
    // The search continues in the original text behind the match, so a label that itself contains
    // the placeholder is not replaced again and the loop ends. With the label `x/b.kivo`,
    // `input.kivo:12:3` becomes `x/b.kivo:12:3`.
    pos = hit + placeholder.size();
  }
  out.append(location.substr(pos));
  return out;
}

void re_publish(std::string_view file, std::span<const kivo_core::diag::VerifyError> items,
                std::vector<ValidationFinding>& findings, ValidationSummary& summary) {
  // Each item raises a counter by one whatever its own `count`, which is carried over to the
  // finding: an error with count 3 adds 1 to `errors`.
  for (const auto& e : items) {
    // Any core severity other than Error is taken as a warning.
    bool is_error = e.severity == kivo_core::diag::Severity::Error;
    (is_error ? summary.errors : summary.warnings) += 1;
    findings.push_back(ValidationFinding{is_error ? Severity::Error : Severity::Warning, std::string(e.code),
                                         relabel(e.location, file), e.message, e.advice, e.count});
  }
}

}  // namespace kivo_schema::validate
