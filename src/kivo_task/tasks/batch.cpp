/*
 * Runs a list of task and target pairs and returns the results in input order, binding each
 * distinct target once and sharing its model between tasks. Binding is serial and its first
 * failure ends the batch, while a failing task only fills its own item. The worker count combines
 * limits from the environment or processor count with the request and the number of items.
 */
#include "kivo_task/tasks/batch.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "kivo_core/text.hpp"
#include "kivo_task/text.hpp"

namespace kivo_task::tasks::batch {

std::optional<size_t> parse_positive_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view s(raw);
  if (!valid_utf8(s)) return std::nullopt;
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  size_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t d = static_cast<size_t>(c - '0');
    // Checked before multiplying: v * 10 + d fits exactly when v <= (SIZE_MAX - d) / 10, so an
    // overlong number is refused instead of wrapping.
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

size_t worker_cap() {
  if (const auto v = parse_positive_env("KIVO_TASK_THREADS")) return std::min<size_t>(*v, 16);
  if (const auto v = parse_positive_env(kFallbackJobsVariable)) return std::min<size_t>(*v, 8);
  const size_t p = kivo_numeric::par::processor_count();
  return p == 0 ? 1 : std::min<size_t>(p, 8);
}

size_t worker_count(size_t count, std::optional<size_t> jobs) {
  if (count < 2) return 1;
  if (jobs && *jobs < 2) return 1;
  const size_t cap = worker_cap();
  return jobs ? std::min({cap, *jobs, count}) : std::min(cap, count);
}

kivo_core::Result<BatchResult, TaskError> run_batch(const TaskSource& source, const std::vector<TaskPair>& pairs,
                                                    size_t jobs) {
  BatchResult out;
  // The keys are views into the strings of `pairs`, which must stay unchanged during the call.
  std::unordered_map<std::string_view, size_t> index_of;
  std::vector<size_t> target_of(pairs.size());
  std::vector<std::string_view> names;
  std::vector<std::string> hints;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [task, target] = pairs[i];
    auto [it, fresh] = index_of.try_emplace(target, names.size());
    if (fresh) {
      names.push_back(target);
      hints.emplace_back();
    }
    target_of[i] = it->second;
    // Binding errors carry the first non-empty task name of the target; if there is none, the hint
    // stays empty.
    if (hints[it->second].empty()) hints[it->second] = task->name;
  }

  out.models.reserve(names.size());
  out.systems.reserve(names.size());
  for (size_t k = 0; k < names.size(); ++k) {
    KIVO_TRY_ASSIGN(BoundTarget bound, bind_target(source, hints[k], std::string(names[k])));
    out.models.push_back(std::make_shared<const Flat>(std::move(bound.flat)));
    out.systems.push_back(std::move(bound.system));
  }

  out.items = par_map_ordered(pairs.size(), jobs, [&](size_t i) {
    const size_t k = target_of[i];
    // The models and names are complete before the workers start, and the workers only read them.
    const BoundTask bound{*pairs[i].first, *out.models[k], out.systems[k]};
    return BatchItem{run(*pairs[i].first, bound), out.systems[k], k};
  });
  return out;
}

}  // namespace kivo_task::tasks::batch
