/*
 * Checks the tuning-registry search against the real registry and against copies with entries
 * removed or respelt. The copies go through the overload that takes a registry, so the central one
 * is never altered. Together the cases pin down exact name matching, tolerance of extra names, the
 * fields of a finding and the order of several findings.
 */
#include "kivo_engine/verify.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_engine::verify {
namespace {

using kivo_core::tuning::Entry;

TEST(TuningRegistry, TheCentralRegistryIsComplete) {
  EXPECT_TRUE(check_tuning_registry_complete().empty());
  // With no name missing and the expected names distinct, equal sizes also rule out a surplus
  // entry.
  EXPECT_EQ(kivo_core::tuning::registry().size(), kivo_core::tuning::EXPECTED_TUNING_KEYS.size());
}

TEST(TuningRegistry, EachMissingOrMisspeltNameIsOneFinding) {
  const auto full = kivo_core::tuning::registry();
  struct Case {
    const char* name;
    std::string_view drop;     // the entry left out
    std::string_view replace;  // spelt this way instead (empty: just dropped)
  };
  // The respelt cases show that the comparison neither folds case nor trims blanks:
  // "FULL_SYSTEM_MIN " does not stand in for the name without the blank.
  const std::vector<Case> cases = {
      {"dropped", "HOMOTOPY_STEPS", ""},
      {"other case", "PAR_THREADS", "par_threads"},
      {"trailing blank", "FULL_SYSTEM_MIN", "FULL_SYSTEM_MIN "},
  };
  for (const Case& c : cases) {
    std::vector<Entry> reg;
    for (const Entry& e : full) {
      if (e.name != c.drop) reg.push_back(e);
      else if (!c.replace.empty()) reg.push_back({c.replace, e.value});
    }
    reg.push_back({"SOME_EXTRA_NAME", 1.0});  // extra names are fine
    const auto findings = check_tuning_registry_complete_in(reg);
    // ASSERT rather than EXPECT, because the next line reads findings[0].
    ASSERT_EQ(findings.size(), 1u) << c.name;
    const VerifyError& f = findings[0];
    EXPECT_EQ(f.code, "I30") << c.name;
    EXPECT_EQ(f.pass, "verify_tuning_centralized") << c.name;
    EXPECT_EQ(f.severity, kivo_core::diag::Severity::Error) << c.name;
    EXPECT_EQ(f.location, "tuning::" + std::string(c.drop)) << c.name;
    EXPECT_NE(f.message.find("tuning::" + std::string(c.drop)), std::string::npos) << f.message;
    EXPECT_EQ(f.count, 1u) << c.name;
  }

  // Two missing names give two findings in the expected order.
  std::vector<Entry> two;
  for (const Entry& e : full)
    if (e.name != "PAR_MIN" && e.name != "NEWTON_TOL_REL") two.push_back(e);
  const auto findings = check_tuning_registry_complete_in(two);
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].location, "tuning::NEWTON_TOL_REL");
  EXPECT_EQ(findings[1].location, "tuning::PAR_MIN");
}

}  // namespace
}  // namespace kivo_engine::verify
