/*
 * Pins the exact output of the report code: the one-line form of a finding, the text block, the
 * JSON object and the conversion of core findings. Whole strings are compared, so a change in
 * spacing, punctuation or member order shows up here. Findings and reports are built directly in
 * memory, without running a validation.
 */
#include "kivo_schema/validate/report.hpp"

#include <gtest/gtest.h>

namespace kivo_schema::validate {
namespace {

// The first form has no advice and count 1, so both optional parts are absent; the second has
// advice and count 2, the lowest count that is shown.
TEST(Report, FindingLineForms) {
  ValidationFinding f{Severity::Error, "F1", "a.kivo:1:1", "xml is not well-formed: x", "", 1};
  EXPECT_EQ(to_text(f), "error: F1[]: xml is not well-formed: x at a.kivo:1:1");
  f.advice = "fix it";
  f.count = 2;
  f.severity = Severity::Warning;
  EXPECT_EQ(to_text(f), "warning: F1[]: xml is not well-formed: x at a.kivo:1:1 — fix it（共 2 处）");
}

TEST(Report, TextAndJsonForms) {
  ValidationReport r;
  r.file = "a.kivo";
  r.well_formed = false;
  // A fresh summary has `five_level_ok` false, hence BAD although nothing was reported.
  EXPECT_EQ(r.render(),
            "=== a.kivo\n    (XML well-formedness failed; engine-level checks skipped)\n    ok\n"
            "    summary: errors=0 warnings=0 models=0 systems=0 types=0 portTypes=0 units=0 functions=0 "
            "five_level=BAD\n");
  // The byte FF is not valid UTF-8; the JSON below must hold the replacement character, bytes EF
  // BF BD, in its place.
  push(r.findings, r.summary, Severity::Warning, "F6", "a.kivo:2:3", "m\xff", "");
  r.summary.system_names = {"S"};
  r.summary.five_level_ok = true;
  EXPECT_EQ(r.summary.warnings, 1u);
  EXPECT_EQ(r.to_json(),
            "{\"file\":\"a.kivo\",\"findings\":[{\"advice\":\"\",\"code\":\"F6\",\"count\":1,\"location\":"
            "\"a.kivo:2:3\",\"message\":\"m\xEF\xBF\xBD\",\"severity\":\"warning\"}],\"summary\":{"
            "\"connect_rules_total\":0,\"errors\":0,\"five_level_ok\":true,\"functions\":0,\"models\":0,"
            "\"port_types\":0,\"system_names\":[\"S\"],\"systems\":0,\"types\":0,\"units\":0,\"use_libraries\":[],"
            "\"warnings\":1},\"well_formed\":false}");
}

TEST(Report, RePublishRelabelsAndConvertsSeverityByMeaning) {
  using kivo_core::diag::VerifyError;
  // Three location shapes: placeholder with a position, placeholder in the middle of a text, and
  // placeholder alone. Only the middle one must stay unchanged.
  std::vector<VerifyError> core = {
      {"verify_src", "I3", kivo_core::diag::Severity::Error, "input.kivo:12:3", "m", "a", 3},
      {"verify_core", "I7", kivo_core::diag::Severity::Warning, "model `M` (input.kivo)", "w", "", 1},
      {"verify_core", "I8", kivo_core::diag::Severity::Error, "input.kivo", "u", "", 1},
  };
  std::vector<ValidationFinding> out;
  ValidationSummary s;
  re_publish("x/b.kivo", core, out, s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (ValidationFinding{Severity::Error, "I3", "x/b.kivo:12:3", "m", "a", 3}));
  EXPECT_EQ(out[1].location, "model `M` (input.kivo)");
  EXPECT_EQ(out[1].severity, Severity::Warning);
  EXPECT_EQ(out[2].location, "x/b.kivo");
  // The first item has count 3 but adds one error; the third adds the other.
  EXPECT_EQ(s.errors, 2u);
  EXPECT_EQ(s.warnings, 1u);
}

}  // namespace
}  // namespace kivo_schema::validate
