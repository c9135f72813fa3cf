// The steady solvers on the hydraulics example as the loader and flattening
// hand it over.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "kivo_cli/loader.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_solve/solve/ptc.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo {
namespace {

TEST(SteadyExample, PseudoTransientContinuationAgreesWithTheLadder) {
  const std::string path = std::string(KIVO_EXAMPLES) + "/pipeline-hydraulics.kivo";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = loader::load_and_resolve(path, text, {});
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  auto system = loader::pick_system(loaded->hir, std::nullopt);
  ASSERT_TRUE(system.ok());
  auto flat = kivo_flat::flat::flatten(loaded->hir, **system, {});
  ASSERT_TRUE(flat.ok());

  auto ladder = kivo_solve::solve::steady::solve_steady_with_stats(*flat);
  ASSERT_TRUE(ladder.ok()) << ladder.error().text();
  // Rows whose own torn unknown enters with a negative slope (the given
  // pressure drop against the friction term) must not send the
  // pseudo-time steps away from the root.
  auto ptc = kivo_solve::solve::ptc::solve_steady_ptc_with_stats(*flat, {160, 0.1, 1e6});
  ASSERT_TRUE(ptc.ok()) << ptc.error().text();
  ASSERT_EQ(ptc->first.size(), ladder->first.size());
  for (size_t i = 0; i < ptc->first.size(); ++i) {
    EXPECT_NEAR(ptc->first[i], ladder->first[i], 1e-8 * (1.0 + std::abs(ladder->first[i]))) << i;
  }
}

}  // namespace
}  // namespace kivo
