// The `tasks` command: finds the system document a task document runs
// against, resolves it, gives every task its target system and its job
// count, then hands the list to the task batch.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/project.hpp"
#include "kivo_syntax/tasks/task.hpp"
#include "kivo_task/tasks/simulate.hpp"

namespace kivo::cmd_tasks {

using kivo_core::Error;
using kivo_core::Result;

// The document the tasks run against, fixed before anything is resolved.
struct SystemSource {
  std::string label;  // names the source in messages
  std::string text;   // the whole document, exactly as read
  std::string path;   // the source name for unit and port patching
  std::optional<std::string> fallback_system;  // a project reference's `system`
};

// Runs the tasks of the task document `text` (read from `path`) and prints
// their results on standard output.
Result<void, Error> run_tasks(std::string_view text, const std::optional<std::string>& system,
                              const std::optional<std::string>& source, const std::string& path,
                              std::span<const std::string> libroots, bool json, std::optional<size_t> jobs);

// Everything the batch needs, in the order the command builds it.
struct Prepared {
  std::chrono::steady_clock::time_point start;
  kivo_syntax::tasks::TaskDoc tasks;
  SystemSource source;
  std::string doc_hash;  // SHA-256 of the source text, shared by every task
  kivo_hir::Hir hir;
  std::vector<std::string> targets;  // one per task, in task order
  size_t jobs = 1;
};

// The command up to the batch: source, resolution, targets and job count.
Result<Prepared, Error> prepare(std::string_view text, const std::optional<std::string>& system,
                                const std::optional<std::string>& source, const std::string& path,
                                std::span<const std::string> libroots, std::optional<size_t> jobs);

// `jobs` when given; else `KIVO_JOBS` (read at each call), else 1.
Result<size_t, Error> effective_jobs(std::optional<size_t> jobs);

// Chooses one reference of the manifest by the task document's target and
// reads the document it names (a regular file, relative to the manifest's
// folder, the parent of `path`).
Result<SystemSource, Error> project_system_source(const kivo_syntax::ast::Project& project,
                                                  const kivo_syntax::tasks::TaskDoc& tasks, const std::string& path);

// The target of each task: its own `target` (even when empty), else the
// section's non-empty target, else `system`, else `fallback`.
Result<std::vector<std::string>, Error> task_targets(const kivo_syntax::tasks::TaskDoc& tasks,
                                                     const std::optional<std::string>& system,
                                                     const std::optional<std::string>& fallback);

// The text-mode table of a simulate task: a header of "t" and the state
// names, one line per output time, and "{} steps".
std::string state_table(const kivo_task::tasks::simulate::StateProjection& states,
                        const kivo_numeric::trajectory::Trajectory& traj);

}  // namespace kivo::cmd_tasks
