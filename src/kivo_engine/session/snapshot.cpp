// Saving a session's changeable state and putting it back, also into a new
// session of the same document.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <fmt/core.h>

#include "kivo_core/num_text.hpp"
#include "kivo_engine/session/ops.hpp"

namespace kivo_engine::session::ops {

namespace {
using kivo_core::err;
using kivo_core::number_text;
}  // namespace

// Copies the recorded parameters, not the whole parameter table, so a session in which none was
// set gives an empty list.
SessionSnapshot Session::snapshot() const {
  SessionSnapshot snap;
  snap.doc_hash = doc_hash_;
  snap.params.reserve(params_.size());
  for (const auto& [sym, value] : params_) snap.params.emplace_back(flat_.symbols.dotted(sym), value);
  // The hash map yields its entries in no fixed order; sorting makes equal sessions give equal
  // snapshots.
  std::sort(snap.params.begin(), snap.params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  snap.sim_end = sim_end_;
  snap.state.reserve(pending_.size());
  for (const auto& [index, value] : pending_) snap.state.emplace_back(index, value);  // map: ascending
  snap.cold_solves = cold_solves_;
  snap.warm_solves = warm_solves_;
  snap.sim_calls = sim_calls_;
  snap.last_steps = last_steps_;
  return snap;
}

// Checks run from the closed state and the document hash to the single values, and the first
// failure decides the text. The hash comes early because the end state and the injections are
// stored by position, which has meaning only within the same document.
Status Session::restore(const SessionSnapshot& snap) {
  if (closed()) return err(std::string("session: closed"));
  if (snap.doc_hash != doc_hash_) {
    return err(fmt::format("session: snapshot belongs to a different document (snapshot docHash {}, session {})",
                           snap.doc_hash, doc_hash_));
  }
  std::unordered_set<std::string> seen;
  seen.reserve(snap.params.size());
  for (const auto& [path, value] : snap.params) {
    if (!std::isfinite(value)) {
      return err(fmt::format("session: snapshot parameter `{}` is not finite ({})", path, number_text(value)));
    }
    // insert reports false for a path already seen, so listing `plant.k` with 1 and then 2 is
    // refused at the second entry rather than letting one value win.
    if (!seen.insert(path).second) return err(fmt::format("session: snapshot lists parameter `{}` twice", path));
    const auto sym = flat_.symbols.probe(path);
    if (!sym) return err(fmt::format("session: snapshot parameter `{}` is not in this document", path));
    if (!flat_.params.contains(*sym)) {
      return err(fmt::format("session: snapshot parameter `{}` is not a declared parameter", path));
    }
  }
  if (snap.sim_end) {
    // The end state holds one value per flat variable, while the injection indices below are
    // bounded by the solved unknowns; the two counts are checked separately.
    if (snap.sim_end->size() != flat_.vars.size()) {
      return err(fmt::format("session: snapshot sim_end has {} values; this document has {} flat variables",
                             snap.sim_end->size(), flat_.vars.size()));
    }
    for (double v : *snap.sim_end) {
      if (!std::isfinite(v)) return err(std::string("session: snapshot sim_end contains a non-finite value"));
    }
  }
  for (const auto& [index, value] : snap.state) {
    // Valid indices end one below the count: with 2 solved unknowns, 0 and 1 pass and 2 is
    // refused.
    if (index >= solved_.size()) {
      return err(fmt::format("session: snapshot state index {} is out of range ({} solved unknowns)", index,
                             solved_.size()));
    }
    if (!std::isfinite(value)) {
      return err(fmt::format("session: snapshot state[{}] is not finite ({})", index, number_text(value)));
    }
  }

  params_.clear();
  for (const auto& [path, value] : snap.params) KIVO_TRY(set_param(path, value));
  params_.clear();
  // The lookup can be dereferenced because the first loop refused every path without a symbol.
  for (const auto& [path, value] : snap.params) params_[*flat_.symbols.probe(path)] = value;
  sim_end_ = snap.sim_end;
  pending_.clear();
  // The range check above keeps the index below the solved count before it is narrowed to 32 bits.
  // If an index is listed twice, the later value stays.
  for (const auto& [index, value] : snap.state) pending_[static_cast<uint32_t>(index)] = value;
  cold_solves_ = snap.cold_solves;
  warm_solves_ = snap.warm_solves;
  sim_calls_ = snap.sim_calls;
  last_steps_ = snap.last_steps;
  return kivo_core::Ok{};
}

}  // namespace kivo_engine::session::ops
