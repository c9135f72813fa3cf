// Observe lists: the series a simulation request asks for.
#include <algorithm>
#include <functional>
#include <map>
#include <unordered_set>

#include <fmt/core.h>

#include "kivo_engine/session/ops.hpp"

namespace kivo_engine::session::ops {

namespace {

using kivo_core::err;

// The empty-list and repeated-path refusals shared by both checks.
Status check_list(const std::vector<std::string>& paths, const std::function<Status(const std::string&)>& each) {
  if (paths.empty()) return err(std::string("session: observe must name at least one path"));
  // The set holds views into `paths`, which outlives it, so no text is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(paths.size());
  for (const auto& p : paths) {
    if (!seen.insert(p).second) return err(fmt::format("session: observe path `{}` is listed twice", p));
    // `each` may be empty: select_series passes nullptr and finds unknown paths during its own
    // lookup.
    if (each) KIVO_TRY(each(p));
  }
  return kivo_core::Ok{};
}

}  // namespace

Status Session::validate_observe(const std::vector<std::string>& paths) const {
  return check_list(paths, [&](const std::string& p) -> Status {
    const auto sym = flat_.symbols.probe(p);
    // A known symbol is not enough, since a parameter has one too; it must also have a variable
    // column.
    if (!sym || var_index_.find(*sym) == var_index_.end()) {
      return err(fmt::format("session: observe path `{}` is not a variable of this document", p));
    }
    return kivo_core::Ok{};
  });
}

// Returns the series in the order of `paths` and drops the others; the time points stay as they
// are.
kivo_core::Result<SessionTrajectory, std::string> select_series(SessionTrajectory traj,
                                                                const std::vector<std::string>& paths) {
  // Repeats must be refused before the lookup: each series found is moved out and erased, so a
  // second request for it would be reported as an unknown variable.
  KIVO_TRY(check_list(paths, nullptr));
  // Ordered by name, so that the examples of a missing path come out sorted.
  std::map<std::string, std::vector<double>, std::less<>> by_name;
  // If two series share a name, the first one is kept.
  for (auto& [name, values] : traj.series) by_name.try_emplace(std::move(name), std::move(values));
  traj.series.clear();
  traj.series.reserve(paths.size());
  for (const auto& p : paths) {
    auto it = by_name.find(p);
    if (it == by_name.end()) {
      std::string examples;
      std::size_t count = 0;
      for (auto e = by_name.begin(); e != by_name.end() && count < 12; ++e, ++count) {
        if (count > 0) examples += ", ";
        examples += e->first;
      }
      return err(fmt::format("session: observe path `{}` is not a variable of this document (known examples: {})", p,
                             examples));
    }
    traj.series.emplace_back(p, std::move(it->second));
    by_name.erase(it);
  }
  return traj;
}

}  // namespace kivo_engine::session::ops
