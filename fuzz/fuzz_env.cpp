// The readers of environment values: the input split at NUL bytes gives
// the values, in order, of the variables below (a missing one is unset);
// each is then read by the function the program reads it with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common.hpp"
#include "kivo_bundle/bundle.hpp"
#include "kivo_cli/cmd_tasks.hpp"
#include "kivo_codegen/cache.hpp"
#include "kivo_emt/solver/emt_solver.hpp"
#include "kivo_extern/provider.hpp"
#include "kivo_io/results/resultset.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_structure/opt/opt_level.hpp"
#include "kivo_task/tasks/batch.hpp"

namespace {

constexpr const char* kVariables[] = {
    "KIVO_THREADS",     "KIVO_PAR_THREADS",   "KIVO_JOBS",       "KIVO_TASK_THREADS",      "CMAKE_BUILD_PARALLEL_LEVEL",
    "KIVO_PROVIDER_TIMEOUT_MS", "KIVO_OPT",   "KIVO_AOT_CACHE",  "KIVO_BUNDLE_BUILD_TIME", "KIVO_EMT_LU_REUSE",
    "KIVO_ENGINE_SHA",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto values =
      kivo_fuzz::split(kivo_fuzz::as_text(data, size), std::string_view("\0", 1), std::size(kVariables));
  // putenv over buffers of our own: setenv would keep every value ever set.
  static std::string entries[std::size(kVariables)];
  for (size_t i = 0; i < std::size(kVariables); ++i) {
    ::unsetenv(kVariables[i]);
    if (i < values.size()) {
      entries[i] = std::string(kVariables[i]) + "=" + std::string(values[i]);
      ::putenv(entries[i].data());
    }
  }
  (void)kivo_numeric::par::configured_threads();
  (void)kivo_numeric::par::default_threads(1000);
  (void)kivo_numeric::par::effective_threads();
  if (auto jobs = kivo::cmd_tasks::effective_jobs(std::nullopt); !jobs.ok()) (void)jobs.error().render();
  (void)kivo_task::tasks::batch::worker_cap();
  const char* timeout = std::getenv("KIVO_PROVIDER_TIMEOUT_MS");
  (void)kivo_extern::provider::env_timeout::parse(timeout ? std::optional<std::string>(timeout) : std::nullopt);
  (void)kivo_structure::opt::OptLevel::from_env();
  (void)kivo_codegen::cache::default_cache_dir();
  if (auto t = kivo_bundle::build_time_text(std::nullopt); !t.ok()) (void)t.error().render();
  (void)kivo_emt::solver::lu_reuse_from_env(std::getenv("KIVO_EMT_LU_REUSE"));
  (void)kivo_io::results::resultset::engine_sha();
  return 0;
}
