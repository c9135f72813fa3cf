// Observe lists resolved against the finished symbol table.
#include "kivo_flat/flat/observe.hpp"

#include <cstdint>
#include <vector>

namespace kivo_flat::flat::observe {

namespace {

// Keeps empty segments: "a..b" split at "." gives "a", "", "b", and an empty text gives one empty
// segment. The separator must not be empty, or start would never advance.
std::vector<std::string> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace

void resolve_observes(const kivo_hir::Hir& hir, const kivo_hir::Model& root, std::span<const std::string> root_prefix,
                      types::Flat& flat) {
  // The unknowns by symbol number, marked when the first observe list needs them.
  std::vector<uint8_t> unknowns;
  auto is_unknown = [&](kivo_core::SymId s) {
    if (unknowns.empty()) {
      // The extra element keeps the table non-empty even without symbols, so it is filled at most
      // once per call.
      unknowns.assign(flat.symbols.size() + 1, 0);
      for (const auto& v : flat.vars)
        if (v.sym.value < unknowns.size()) unknowns[v.sym.value] = 1;
    }
    return s.value < unknowns.size() && unknowns[s.value] != 0;
  };
  struct Work {
    const kivo_hir::Model* model;
    std::vector<std::string> prefix;
  };
  std::vector<Work> stack{{&root, {root_prefix.begin(), root_prefix.end()}}};
  while (!stack.empty()) {
    Work w = std::move(stack.back());
    stack.pop_back();
    for (const auto& decl : w.model->observes) {
      types::ObserveList list;
      list.name = decl.name;
      // One entry yields at most one column, labelled with its path when it has no label of its
      // own.
      for (const auto& [path, label] : decl.vars) {
        const std::string lab = label ? *label : path;
        if (path == "t") {
          list.columns.emplace_back(lab, types::Column::Time{});
          continue;
        }
        // Candidates are tried in order: the path split at dots, then at "__", then below the
        // current instance. With prefix (plant), "pump.speed" tries (pump, speed) before (plant,
        // pump, speed), so a match without the prefix wins.
        std::vector<std::vector<std::string>> candidates;
        candidates.push_back(split_all(path, "."));
        if (path.find("__") != std::string::npos) candidates.push_back(split_all(path, "__"));
        if (!w.prefix.empty()) {
          std::vector<std::string> c = w.prefix;
          for (auto& s : split_all(path, ".")) c.push_back(std::move(s));
          candidates.push_back(std::move(c));
        }
        for (const auto& c : candidates) {
          auto sym = flat.symbols.lookup(std::span<const std::string>(c));
          if (!sym) continue;
          // A symbol that is neither an unknown nor a parameter does not end the search; the next
          // candidate is tried.
          if (is_unknown(*sym)) {
            list.columns.emplace_back(lab, types::Column::Var{*sym});
            break;
          }
          if (flat.params.contains(*sym)) {
            list.columns.emplace_back(lab, types::Column::Param{*sym});
            break;
          }
        }
      }
      // The list is appended even when none of its entries resolved.
      flat.observes.push_back(std::move(list));
    }
    std::vector<Work> kids;
    for (const auto& inst : w.model->instances) {
      if (inst.is_statically_excluded()) continue;
      const auto& m = hir.models.at(inst.model.index());
      // A leaf without instances is not visited, so observe lists declared in it are not resolved.
      if (m.kind == kivo_hir::ModelKind::Leaf && m.instances.empty()) continue;
      std::vector<std::string> p = w.prefix;
      p.push_back(inst.name);
      kids.push_back({&m, std::move(p)});
    }
    // Pushed in reverse so that the first instance is popped first: for a and b, the whole subtree
    // of a is handled before b.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
}

}  // namespace kivo_flat::flat::observe
