// Path resolution of references under an instance prefix, and the per-thread
// stack of model-name indexes.
#include "kivo_flat/flat/paths.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace kivo_flat::flat::paths {

namespace {

constexpr size_t kIndexThreshold = 32;  // models with at least this many names get an index
constexpr std::string_view kNoPortVar = "<no port-var>";

// Names borrow from the model record, which outlives its index entry.
struct ModelNameIndex {
  std::unordered_set<std::string_view> declared;
  std::unordered_map<std::string_view, size_t> ports;  // first port of each name
  std::unordered_set<std::string_view> instances;
  const kivo_hir::Model* owner = nullptr;  // identity, never content
};

std::vector<ModelNameIndex>& index_stack() {
  thread_local std::vector<ModelNameIndex> stack;
  return stack;
}

struct Classification {
  bool declared = false;
  std::optional<size_t> port;
  bool instance = false;
};

Classification classify(std::string_view head, const kivo_hir::Model& model) {
  Classification c;
  const auto& stack = index_stack();
  if (!stack.empty() && stack.back().owner == &model) {
    const ModelNameIndex& ix = stack.back();
    c.declared = ix.declared.count(head) != 0;
    if (auto it = ix.ports.find(head); it != ix.ports.end()) c.port = it->second;
    c.instance = ix.instances.count(head) != 0;
    return c;
  }
  for (const auto& v : model.vars) c.declared = c.declared || v.name == head;
  if (!c.declared) {
    for (const auto& p : model.params) c.declared = c.declared || p.name == head;
  }
  if (!c.declared) {
    for (const auto& s : model.selectors) c.declared = c.declared || s.name == head;
  }
  for (size_t i = 0; i < model.ports.size(); ++i) {
    if (model.ports[i].name == head) {
      c.port = i;
      break;
    }
  }
  for (const auto& inst : model.instances) {
    if (inst.name == head) {
      c.instance = true;
      break;
    }
  }
  return c;
}

PathRef resolve_path_core(std::string_view head, std::span<const std::string_view> rest,
                          std::span<const std::string> prefix, const kivo_hir::Model& model) {
  const Classification c = classify(head, model);
  PathRef out;
  auto prefixed = [&](size_t extra) {
    out.reserve(prefix.size() + 1 + extra);
    out.assign(prefix.begin(), prefix.end());
    out.push_back(head);
  };
  if (c.declared) {
    prefixed(rest.size());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  if (!c.port && !c.instance) {
    if (head == "time" && rest.empty()) return PathRef{"t"};
    out.reserve(1 + rest.size());
    out.push_back(head);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  if (c.port && rest.empty()) {
    const auto& vars = model.ports[*c.port].vars;
    if (vars.empty()) return PathRef{head, kNoPortVar};
    prefixed(1);
    if (vars.size() == 1) out.push_back(vars[0].name);
    return out;
  }
  prefixed(rest.size());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Appends the pieces of `text` split at every occurrence of `sep`.
void split_into(std::vector<std::string_view>& out, std::string_view text, std::string_view sep,
                bool drop_empty) {
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    const std::string_view piece = text.substr(start, at == std::string_view::npos ? at : at - start);
    if (!drop_empty || !piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return;
    start = at + sep.size();
  }
}

}  // namespace

PathRef resolve_path_ref(std::span<const std::string> segments, std::span<const std::string> prefix,
                         const kivo_hir::Model& model) {
  if (segments.empty()) return PathRef{};
  std::vector<std::string_view> rest;
  if (segments.size() == 1) {
    const std::string_view only = segments[0];
    if (only.find("__") == std::string_view::npos) return resolve_path_core(only, {}, prefix, model);
    std::vector<std::string_view> pieces;
    split_into(pieces, only, "__", false);
    rest.assign(pieces.begin() + 1, pieces.end());
    return resolve_path_core(pieces[0], rest, prefix, model);
  }
  rest.assign(segments.begin() + 1, segments.end());
  return resolve_path_core(segments[0], rest, prefix, model);
}

Path resolve_path(std::span<const std::string> segments, std::span<const std::string> prefix,
                  const kivo_hir::Model& model) {
  const PathRef r = resolve_path_ref(segments, prefix, model);
  return Path(r.begin(), r.end());
}

Path path_of(std::span<const std::string> prefix, std::span<const std::string_view> tail) {
  Path out;
  out.reserve(prefix.size() + tail.size());
  out.assign(prefix.begin(), prefix.end());
  // An empty piece stands for no level: the system's own members sit under
  // the empty prefix with no instance name before them.
  for (std::string_view t : tail)
    if (!t.empty()) out.emplace_back(t);
  return out;
}

PathRef decl_path_ref(std::span<const std::string> prefix, std::string_view head,
                      std::string_view name) {
  PathRef out(prefix.begin(), prefix.end());
  if (!head.empty()) out.push_back(head);
  std::vector<std::string_view> dotted;
  split_into(dotted, name, ".", false);
  for (std::string_view piece : dotted) split_into(out, piece, "__", true);
  return out;
}

bool push_model_name_index(const kivo_hir::Model& model) {
  const size_t n_declared = model.vars.size() + model.params.size() + model.selectors.size();
  const size_t n = n_declared + model.ports.size() + model.instances.size();
  if (n < kIndexThreshold) return false;
  ModelNameIndex ix;
  ix.owner = &model;
  ix.declared.reserve(n_declared);
  for (const auto& v : model.vars) ix.declared.insert(v.name);
  for (const auto& p : model.params) ix.declared.insert(p.name);
  for (const auto& s : model.selectors) ix.declared.insert(s.name);
  ix.ports.reserve(model.ports.size());
  for (size_t i = 0; i < model.ports.size(); ++i) ix.ports.try_emplace(model.ports[i].name, i);
  ix.instances.reserve(model.instances.size());
  for (const auto& inst : model.instances) ix.instances.insert(inst.name);
  index_stack().push_back(std::move(ix));
  return true;
}

ModelNameIndexGuard::~ModelNameIndexGuard() {
  if (!pushed_) return;
  auto& stack = index_stack();
  if (!stack.empty()) stack.pop_back();
}

size_t model_name_index_depth() { return index_stack().size(); }

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace kivo_flat::flat::paths
