// Connection pairs: endpoint rewriting, connection loops, the filter of
// left-out instances, variable connections, the node walk and dangling ports.
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "kivo_core/profile.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/surface_walk.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_flat::flat::connect {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
namespace se = kivo_core::surface_expr;

namespace {

int64_t round_i64(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

std::string dotted(std::span<const std::string> p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i) out += '.';
    out += p[i];
  }
  return out;
}

std::string dotted_path(std::span<const std::string> p) { return dotted(p); }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool is_shell_port(const kivo_hir::Model& model, std::string_view name) {
  for (const auto& p : model.ports)
    if (p.name == name) return true;
  return false;
}

// Lookups over the shell's instances; the names are borrowed from the model.
struct ShellSets {
  const InstanceNames& kept;  // instance expansion kept only instances of the shell
  InstanceNames arrays;
  InstanceMap instances;
};

// The sets of the connection pairs' filter.
ShellSets shell_sets_light(const kivo_hir::Model& model, const InstanceNames& kept) {
  ShellSets s{kept, {}, {}};
  s.instances.reserve(model.instances.size());
  for (const auto& inst : model.instances) {
    if (inst.count) s.arrays.insert(inst.name);
    s.instances.emplace(inst.name, &inst);
  }
  return s;
}

// The shell's instances by name for the connection rows: for the first
// instance of each name (by position), whether some instance of that name
// is an array and whether the name was kept. The model type of an end's
// instance is read from the model set, not held per instance.
struct ShellNames {
  const kivo_hir::Hir& hir;
  const kivo_hir::Model& model;
  InstanceIndex index;
  std::vector<uint8_t> array;
  std::vector<uint8_t> kept;

  ShellNames(const kivo_hir::Hir& hir, const kivo_hir::Model& m, const InstanceNames& kept_names)
      : hir(hir), model(m), index(m) {
    const size_t count = m.instances.size();
    array.assign(count, 0);
    kept.assign(count, 0);
    // The kept names are names of the shell's instances: all of them, or as
    // many as there are distinct names, means every name was kept, without
    // a lookup each.
    const bool all_kept = kept_names.holds_all_of(m) || (index.unique() && kept_names.size() == count);
    for (uint32_t pos = 0; pos < count; ++pos) {
      const auto& inst = m.instances[pos];
      const uint32_t first = index.unique() ? pos : index.find(inst.name);
      if (first == pos) kept[pos] = all_kept || kept_names.contains(inst.name) ? 1 : 0;
      if (inst.count) array[first] = 1;
    }
  }
  // A kept array instance of this name.
  bool kept_array(std::string_view name) const {
    const uint32_t pos = index.find(name);
    return pos != InstanceIndex::kNone && array[pos] != 0 && kept[pos] != 0;
  }
};

// subst_endpoint would change the end outside a loop: its instance or one
// of its components carries a bracketed index.
// The text holds an opening bracket with a closing one after it.
bool bracketed(std::string_view t) {
  const size_t o = t.find('[');
  const size_t c = t.rfind(']');
  return o != std::string::npos && c != std::string::npos && c > o;
}

bool needs_rewrite(const Endpoint& ep) {
  return bracketed(ep.instance) ||
         std::any_of(ep.path.begin(), ep.path.end(), [](const std::string& t) { return bracketed(t); });
}

// One end of a connection with its instance name looked up.
struct End {
  const Endpoint* ep;
  uint32_t pos;  // the first instance of that name, or InstanceIndex::kNone
  // The model type of the (non-array) instance an end with a path names;
  // `pos`, when found, is the first instance of its name.
  const kivo_hir::Model* model(const ShellNames& s) const {
    if (ep->path.empty() || pos == InstanceIndex::kNone || s.array[pos] != 0) return nullptr;
    return &s.hir.models.at(s.model.instances[pos].model.index());
  }
};

End end_of(const ShellNames& s, const Endpoint& ep, uint32_t& near) {
  return End{&ep, s.index.find_near(ep.instance, near)};
}

// The instance the end names as instance_of_end gives it.
const kivo_hir::Instance* instance_of(const ShellNames& s, const End& e) {
  if (e.pos != InstanceIndex::kNone) return &s.model.instances[e.pos];
  const std::string_view name = e.ep->instance;
  const size_t at = name.rfind('_');
  if (at == std::string_view::npos) return nullptr;
  const uint32_t base = s.index.find(name.substr(0, at));
  return base != InstanceIndex::kNone && s.model.instances[base].count ? &s.model.instances[base] : nullptr;
}

// variable_endpoint_path with the instance's model type already looked up.
std::optional<std::vector<std::string>> variable_path_in(const kivo_hir::Model* m, std::span<const std::string> prefix,
                                                        const Endpoint& ep, const Flat& flat) {
  if (m == nullptr) return std::nullopt;
  if (is_shell_port(*m, ep.path[0])) return std::nullopt;
  if (m->var(ep.path[0]) == nullptr) return std::nullopt;
  std::vector<std::string> path(prefix.begin(), prefix.end());
  path.push_back(ep.instance);
  path.insert(path.end(), ep.path.begin(), ep.path.end());
  if (!flat.symbols.lookup(std::span<const std::string>(path))) return std::nullopt;
  return path;
}


// check_endpoint_is_port_or_shell with the instance's model type already
// looked up.
Status check_port_or_shell_in(const kivo_hir::Model* m, const Endpoint& ep) {
  if (m == nullptr) return {};
  const std::string& first = ep.path[0];
  if (is_shell_port(*m, first) || m->var(first) != nullptr) return {};
  for (const auto& inst : m->instances)
    if (inst.name == first) return {};
  return kivo_core::err(FlatError(FlatError::Structure{
      fmt::format("connection endpoint `{}.{}`: `{}` is neither a port nor a variable of model type `{}`",
                  ep.instance, dotted_path(ep.path), first, m->name)}));
}

// The instance part base_k of an element name: base, when k is all digits.
std::optional<std::string_view> element_base(std::string_view instance) {
  const size_t at = instance.rfind('_');
  if (at == std::string::npos || at + 1 >= instance.size()) return std::nullopt;
  for (size_t i = at + 1; i < instance.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(instance[i]))) return std::nullopt;
  return instance.substr(0, at);
}

bool keeps_element(const ShellSets& s, const Endpoint& ep);

bool keeps(const kivo_hir::Model& model, const ShellSets& s, const Endpoint& ep) {
  if (ep.path.empty() && is_shell_port(model, ep.instance)) return true;
  if (s.kept.contains(ep.instance)) return true;
  return keeps_element(s, ep);
}

// keeps, with the kept question answered from the end's lookup.
bool keeps_end(const kivo_hir::Model& model, const ShellNames& s, const InstanceNames& kept, const End& e) {
  if (e.ep->path.empty() && is_shell_port(model, e.ep->instance)) return true;
  if (e.pos != InstanceIndex::kNone ? s.kept[e.pos] != 0 : kept.contains(e.ep->instance)) return true;
  const auto base = element_base(e.ep->instance);
  return base && s.kept_array(*base);
}

// An element base_k of a kept array instance.
bool keeps_element(const ShellSets& s, const Endpoint& ep) {
  const auto base = element_base(ep.instance);
  return base && s.arrays.contains(*base) && s.kept.contains(*base);
}

kivo_core::Result<std::vector<EndpointPair>, FlatError> plain_pairs(const kivo_hir::Model& model,
                                                                    std::span<const std::string> prefix,
                                                                    const Flat& flat, bool with_crosslinks) {
  std::vector<EndpointPair> out;
  for (const auto& c : model.connections) {
    if (c.is_crosslink && !with_crosslinks) continue;
    auto a = subst_endpoint(model, prefix, "", 0.0, c.from, flat);
    if (!a.ok()) return kivo_core::err(std::move(a).error());
    auto b = subst_endpoint(model, prefix, "", 0.0, c.to, flat);
    if (!b.ok()) return kivo_core::err(std::move(b).error());
    out.emplace_back(std::move(a).value(), std::move(b).value());
  }
  return out;
}

}  // namespace

Expr bind_var(const Expr& expr, std::string_view name, double value) {
  return surface_walk::map_surface(
      expr,
      [&](const Expr& e) {
        if (const auto* r = e.get_if<se::Ref>(); r && r->segments.size() == 1 && r->segments[0] == name)
          return surface_walk::Enter::replace(Expr::num(value));
        return surface_walk::Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

kivo_core::Result<Endpoint, FlatError> subst_endpoint(const kivo_hir::Model& model, std::span<const std::string> prefix,
                                                      std::string_view var, double value, const Endpoint& ep,
                                                      const Flat& flat) {
  Endpoint out;
  const size_t open = ep.instance.find('[');
  const size_t close = ep.instance.rfind(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string base = ep.instance.substr(0, open);
    const std::string index = ep.instance.substr(open + 1, close - open - 1);
    std::optional<double> v;
    if (auto parsed = kivo_syntax::expr::parse(index); parsed.ok()) {
      const Expr bound = var.empty() ? *parsed : bind_var(*parsed, var, value);
      v = dof::eval_shell(model, prefix, bound, flat);
    }
    if (!v)
      return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
          "<for var=\"{}\">: connection endpoint instance index `{}[{}]` does not evaluate to a number (it used "
          "to silently become `{}_1`)",
          var, base, index, base)}));
    out.instance = fmt::format("{}_{}", base, round_i64(*v));
  } else {
    out.instance = ep.instance;
  }
  for (const auto& comp : ep.path) {
    const size_t o = comp.find('[');
    const size_t c = comp.rfind(']');
    if (o == std::string::npos || c == std::string::npos || c <= o) {
      out.path.push_back(comp);
      continue;
    }
    out.path.push_back(comp.substr(0, o));
    const std::string num = trim(std::string_view(comp).substr(o + 1, c - o - 1));
    // An index that holds the loop variable takes the variable's value;
    // connecting the whole port instead would join the wrong variables.
    if (!var.empty()) {
      auto idx = kivo_syntax::expr::parse(num);
      bool mentions = false;
      if (idx.ok())
        idx->for_each_ref([&](std::span<const std::string> segs) { mentions |= segs.size() == 1 && segs[0] == var; });
      if (mentions) {
        const auto v = dof::eval_shell(model, prefix, bind_var(*idx, var, value), flat);
        if (!v || !(std::round(*v) >= 1))
          return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
              "<for var=\"{}\">: connection endpoint `{}.{}` index `{}` does not evaluate to an element number of "
              "at least 1 — refusing to connect the whole port",
              var, ep.instance, comp.substr(0, o), num)}));
        out.path.push_back(std::to_string(static_cast<uint64_t>(std::round(*v))));
        continue;
      }
    }
    char* end = nullptr;
    const double d = num.empty() ? 0.0 : std::strtod(num.c_str(), &end);
    if (!num.empty() && end == num.c_str() + num.size() && d >= 1) {
      const double r = std::round(d);
      out.path.push_back(std::to_string(r >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<uint64_t>(r)));
    }
  }
  return out;
}

kivo_core::Result<std::vector<EndpointPair>, FlatError> for_connections(const kivo_hir::Model& model,
                                                                        std::span<const std::string> prefix,
                                                                        const Flat& flat) {
  std::vector<EndpointPair> out;
  for (const auto& loop : model.for_connections) {
    const auto lo = dof::eval_shell(model, prefix, loop.lo, flat);
    if (!lo)
      return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
          "<for var=\"{}\">: connection loop lower bound is not a number (it used to silently become 1)", loop.var)}));
    const auto hi = dof::eval_shell(model, prefix, loop.hi, flat);
    if (!hi)
      return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
          "<for var=\"{}\">: connection loop upper bound is not a number (it used to silently become 1)", loop.var)}));
    const int64_t a = round_i64(*lo), b = round_i64(*hi);
    if (b < a) continue;
    for (int64_t i = a;; ++i) {
      for (const auto& c : loop.connections) {
        auto f = subst_endpoint(model, prefix, loop.var, static_cast<double>(i), c.from, flat);
        if (!f.ok()) return kivo_core::err(std::move(f).error());
        auto t = subst_endpoint(model, prefix, loop.var, static_cast<double>(i), c.to, flat);
        if (!t.ok()) return kivo_core::err(std::move(t).error());
        out.emplace_back(std::move(f).value(), std::move(t).value());
      }
      if (i == b) break;
    }
  }
  return out;
}

namespace {

kivo_core::Result<std::vector<EndpointPair>, FlatError> kept_plain_pairs(const kivo_hir::Model& model,
                                                                         std::span<const std::string> prefix,
                                                                         const ShellSets& s, const Flat& flat) {
  auto pairs = plain_pairs(model, prefix, flat, false);
  if (!pairs.ok()) return pairs;
  std::vector<EndpointPair> out;
  out.reserve(pairs->size());
  for (auto& p : *pairs)
    if (keeps(model, s, p.first) && keeps(model, s, p.second)) out.push_back(std::move(p));
  return out;
}

}  // namespace

kivo_core::Result<std::vector<EndpointPair>, FlatError> collect_connection_pairs(
    const kivo_hir::Model& model, std::span<const std::string> prefix, const InstanceNames& kept,
    const Flat& flat) {
  return kept_plain_pairs(model, prefix, shell_sets_light(model, kept), flat);
}

std::optional<std::vector<std::string>> variable_endpoint_path(const std::vector<kivo_hir::Model>& models,
                                                               const InstanceMap& instances,
                                                               const InstanceNames& arrays,
                                                               std::span<const std::string> prefix,
                                                               const Endpoint& ep, const Flat& flat) {
  if (ep.path.empty()) return std::nullopt;
  const auto it = instances.find(ep.instance);
  if (it == instances.end() || arrays.contains(ep.instance)) return std::nullopt;
  const auto& m = models.at(it->second->model.index());
  if (is_shell_port(m, ep.path[0])) return std::nullopt;
  if (m.var(ep.path[0]) == nullptr) return std::nullopt;
  std::vector<std::string> path(prefix.begin(), prefix.end());
  path.push_back(ep.instance);
  path.insert(path.end(), ep.path.begin(), ep.path.end());
  if (!flat.symbols.lookup(std::span<const std::string>(path))) return std::nullopt;
  return path;
}

Status check_endpoint_is_port_or_shell(const std::vector<kivo_hir::Model>& models, const InstanceMap& instances,
                                       const InstanceNames& arrays, const Endpoint& ep) {
  if (ep.path.empty()) return {};
  const auto it = instances.find(ep.instance);
  if (it == instances.end() || arrays.contains(ep.instance)) return {};
  const auto& m = models.at(it->second->model.index());
  const std::string& first = ep.path[0];
  if (is_shell_port(m, first) || m.var(first) != nullptr) return {};
  for (const auto& inst : m.instances)
    if (inst.name == first) return {};
  return kivo_core::err(FlatError(FlatError::Structure{
      fmt::format("connection endpoint `{}.{}`: `{}` is neither a port nor a variable of model type `{}`",
                  ep.instance, dotted(ep.path), first, m.name)}));
}

namespace {

// The first path component an endpoint keeps once rewritten, borrowed from
// the endpoint: the component up to its bracketed index, if any.
std::string_view first_component_of(std::string_view comp) {
  const size_t o = comp.find('[');
  const size_t c = comp.rfind(']');
  if (o == std::string::npos || c == std::string::npos || c <= o) return comp;
  return comp.substr(0, o);
}

std::string_view first_component(const Endpoint& ep) {
  if (ep.path.empty()) return {};
  return first_component_of(ep.path[0]);
}

// The instance index of an endpoint needs evaluating.
bool indexed_instance(const Endpoint& ep) {
  const size_t open = ep.instance.find('[');
  const size_t close = ep.instance.rfind(']');
  return open != std::string::npos && close != std::string::npos && close > open;
}

// The ports of the shell's instances that some end touches. The ports are
// numbered in instance order, with one mark each; when two instances share
// a name the ends are kept as (instance, first component) pairs instead,
// borrowed from the endpoints.
struct PortMarks {
  using Key = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      const size_t a = std::hash<std::string_view>{}(k.first);
      return a ^ (std::hash<std::string_view>{}(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
  };
  const kivo_hir::Hir& hir;
  const kivo_hir::Model& model;
  const InstanceIndex& index;
  std::vector<uint32_t> port_base;
  std::vector<uint8_t> marks;
  std::unordered_set<Key, KeyHash> named;
  uint32_t near = 0;  // where the last end's instance was found

  PortMarks(const kivo_hir::Hir& h, const kivo_hir::Model& m, const InstanceIndex& i)
      : hir(h), model(m), index(i), port_base(m.instances.size() + 1, 0) {
    for (uint32_t n = 0; n < m.instances.size(); ++n)
      port_base[n + 1] = port_base[n] + static_cast<uint32_t>(h.models.at(m.instances[n].model.index()).ports.size());
    marks.assign(i.unique() ? port_base.back() : 0, 0);
  }
  void note(const Endpoint& e) {
    const std::string_view port = first_component(e);
    if (!index.unique()) {
      named.emplace(e.instance, port);
      return;
    }
    const uint32_t at = index.find_near(e.instance, near);
    if (at == InstanceIndex::kNone) return;
    note_at(at, port);
  }
  // note of an end of the instance at `at` (of a shell whose instance
  // names are unique) whose first component is `port`.
  void note_at(uint32_t at, std::string_view port) {
    const auto& ports = hir.models.at(model.instances[at].model.index()).ports;
    for (uint32_t k = 0; k < ports.size(); ++k)
      if (ports[k].name == port) marks[port_base[at] + k] = 1;
  }
  bool touched(uint32_t instance, uint32_t port) const {
    if (index.unique()) return marks[port_base[instance] + port] != 0;
    return named.contains(Key(model.instances[instance].name, hir.models.at(model.instances[instance].model.index()).ports[port].name));
  }
};

// A connection between two plain instances' own ports: each end's
// instance position in the shell and its port's place in the instance's
// model type. from_instance kKept stands for the next connection of those
// kept as they stand.
struct PackedConnection {
  static constexpr uint32_t kKept = UINT32_MAX;
  uint32_t from_instance = kKept;
  uint32_t from_port = 0;
  uint32_t to_instance = 0;
  uint32_t to_port = 0;
};

}  // namespace

// What the dangling-port rows keep of a released connection list, and the
// list itself while it is held packed.
struct ConnectionRelease::State {
  kivo_hir::Model* model = nullptr;
  const kivo_hir::Hir* hir = nullptr;
  bool released = false;
  std::vector<uint8_t> marks;     // by port, as PortMarks numbers them
  std::vector<Endpoint> indexed;  // the ends with an indexed instance, in order
  // The packed list (parked until released), in the list's order.
  bool parked = false;
  std::vector<PackedConnection> packed;
  std::vector<kivo_hir::Connection> kept;  // the connections not packed, in order
};

namespace {
thread_local ConnectionRelease::State* release_state = nullptr;

// The packed list of `model`, when it is held so.
const ConnectionRelease::State* parked_for(const kivo_hir::Model& model) {
  return release_state != nullptr && release_state->model == &model && release_state->parked ? release_state
                                                                                              : nullptr;
}

// The end a packed one stands for, written into `ep` (whose storage is reused).
void unpack_end(const kivo_hir::Hir& hir, const kivo_hir::Model& model, uint32_t instance, uint32_t port,
                Endpoint& ep) {
  const kivo_hir::Instance& inst = model.instances[instance];
  ep.instance = inst.name;
  ep.path.clear();
  ep.path.push_back(hir.models[inst.model.index()].ports[port].name);
}

// Calls f(connection) for every connection of `model` in order, the packed
// ones unpacked one at a time into one reused record (which f must not keep
// a reference to); stops at the first failure.
// As each_connection below, where `packed(p)` first answers for a packed
// connection p by its instance positions and port places alone: none when
// it cannot, and the connection is then unpacked for f.
template <class Packed, class F>
Status each_connection_with(const kivo_hir::Model& model, Packed&& packed, F&& f) {
  const ConnectionRelease::State* parked = parked_for(model);
  if (parked == nullptr) {
    for (const auto& c : model.connections)
      if (auto r = f(c); !r.ok()) return r;
    return {};
  }
  kivo_hir::Connection c;
  size_t next_kept = 0;
  for (const PackedConnection& p : parked->packed) {
    if (p.from_instance == PackedConnection::kKept) {
      if (auto r = f(parked->kept[next_kept++]); !r.ok()) return r;
      continue;
    }
    if (std::optional<Status> r = packed(p)) {
      if (!r->ok()) return std::move(*r);
      continue;
    }
    unpack_end(*parked->hir, model, p.from_instance, p.from_port, c.from);
    unpack_end(*parked->hir, model, p.to_instance, p.to_port, c.to);
    if (auto r = f(std::as_const(c)); !r.ok()) return r;
  }
  return {};
}

template <class F>
Status each_connection(const kivo_hir::Model& model, F&& f) {
  return each_connection_with(model, [](const PackedConnection&) { return std::optional<Status>(); }, f);
}

// The instance name and port name of a packed connection's ends.
struct PackedNames {
  std::string_view from_instance, from_port, to_instance, to_port;
};
PackedNames packed_names(const kivo_hir::Hir& hir, const kivo_hir::Model& model, const PackedConnection& p) {
  const kivo_hir::Instance& f = model.instances[p.from_instance];
  const kivo_hir::Instance& t = model.instances[p.to_instance];
  return PackedNames{f.name, hir.models[f.model.index()].ports[p.from_port].name, t.name,
                     hir.models[t.model.index()].ports[p.to_port].name};
}

// Plain connections and crosslinks in order: every end without an indexed
// instance is noted, the others handed to `indexed` (which may fail).
template <class Indexed, class Packed>
Status note_connection_ends(const kivo_hir::Model& model, PortMarks& marks, Indexed&& indexed, Packed&& packed) {
  return each_connection_with(model, packed, [&](const kivo_hir::Connection& c) -> Status {
    for (const Endpoint* ep : {&c.from, &c.to}) {
      if (!indexed_instance(*ep)) {
        marks.note(*ep);
        continue;
      }
      if (auto r = indexed(*ep); !r.ok()) return r;
    }
    return {};
  });
}

template <class Indexed>
Status note_connection_ends(const kivo_hir::Model& model, PortMarks& marks, Indexed&& indexed) {
  return note_connection_ends(model, marks, indexed, [](const PackedConnection&) { return std::optional<Status>(); });
}

// The list of the shell in `state` packed, and the model's own list
// freed: a connection is packed when it is a plain connection (no
// crosslink, interface or tag) whose ends each name a plain instance
// (found by its name alone) and one port of that instance's model type,
// so that unpacking gives the very connection again. A shell whose
// instances share a name keeps its list as it is.
void park(ConnectionRelease::State& state) {
  kivo_hir::Model& model = *state.model;
  const kivo_hir::Hir& hir = *state.hir;
  if (model.connections.empty()) return;
  const InstanceIndex index(model);
  if (!index.unique()) return;
  uint32_t near = 0;
  auto pack_end = [&](const Endpoint& ep, uint32_t& instance, uint32_t& port) {
    if (ep.path.size() != 1) return false;
    const uint32_t at = index.find_near(ep.instance, near);
    if (at == InstanceIndex::kNone) return false;
    const kivo_hir::Instance& inst = model.instances[at];
    if (inst.count || inst.model.index() >= hir.models.size()) return false;
    const auto& ports = hir.models[inst.model.index()].ports;
    for (uint32_t k = 0; k < ports.size(); ++k) {
      if (ports[k].name == ep.path[0]) {
        instance = at;
        port = k;
        return true;
      }
    }
    return false;
  };
  state.packed.reserve(model.connections.size());
  for (auto& c : model.connections) {
    PackedConnection p;
    const bool plain = !c.is_crosslink && c.interface.empty() && c.tag.empty() && c.from_partition == 0 &&
                       c.to_partition == 0;
    if (plain && pack_end(c.from, p.from_instance, p.from_port) && pack_end(c.to, p.to_instance, p.to_port)) {
      state.packed.push_back(p);
    } else {
      state.packed.push_back(PackedConnection{});
      state.kept.push_back(std::move(c));
    }
  }
  std::vector<kivo_hir::Connection>().swap(model.connections);
  state.parked = true;
}

// From this many connections on a list counts as large.
constexpr size_t kLargeList = 8192;

// The instance stage leaves its scratch freed in pieces among the model's
// tables, and those pages stay resident while the pairing's lists, made
// while the connection list is still held, take fresh ones: that is the
// run's highest point. The whole free pages go back to the system first
// (about a millisecond for a large network).
void give_back_before_pairing(const kivo_hir::Model& model) {
#if defined(__GLIBC__)
  if (connection_count(model) >= kLargeList) malloc_trim(0);
#else
  (void)model;
#endif
}

// The release for `model`, when one is given and its list not yet freed.
ConnectionRelease::State* release_for(const kivo_hir::Model& model) {
  return release_state != nullptr && release_state->model == &model && !release_state->released ? release_state
                                                                                                   : nullptr;
}
}  // namespace

ConnectionRelease::ConnectionRelease(const kivo_hir::Hir& hir, kivo_hir::Model* model)
    : state_(std::make_unique<State>()), previous_(release_state) {
  state_->model = model;
  state_->hir = &hir;
  release_state = state_.get();
  park(*state_);
}

ConnectionRelease::~ConnectionRelease() { release_state = previous_; }

size_t connection_count(const kivo_hir::Model& model) {
  const ConnectionRelease::State* parked = parked_for(model);
  return parked != nullptr ? parked->packed.size() : model.connections.size();
}

Status connect_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                   const settings::SetsMap& sets, const InstanceNames& kept, Flat& flat,
                   const PortSyms* ports) {
  // The plain connections are read by their ends: an end without an index
  // stays the model's own, one with an index is rewritten into `rewritten`
  // (in connection order, before any loop is unrolled, as each may fail).
  ConnectionRelease::State* release = release_for(model);
  if (release != nullptr) give_back_before_pairing(model);
  std::deque<Endpoint> rewritten;
  // A packed connection's ends need no rewrite unless a name of them is
  // bracketed.
  auto packed_plain = [&](const PackedConnection& p) {
    const PackedNames n = packed_names(hir, model, p);
    return !bracketed(n.from_instance) && !bracketed(n.from_port) && !bracketed(n.to_instance) &&
           !bracketed(n.to_port);
  };
  if (auto r = each_connection_with(model, [&](const PackedConnection& p) {
        return packed_plain(p) ? std::optional<Status>(Status{}) : std::nullopt;
      }, [&](const kivo_hir::Connection& c) -> Status {
        if (c.is_crosslink) return {};
        for (const Endpoint* ep : {&c.from, &c.to}) {
          if (!needs_rewrite(*ep)) continue;
          auto e = subst_endpoint(model, prefix, "", 0.0, *ep, flat);
          if (!e.ok()) return kivo_core::err(std::move(e).error());
          rewritten.push_back(std::move(e).value());
        }
        return {};
      });
      !r.ok())
    return r;
  size_t next_rewritten = 0;
  auto end_ref = [&](const Endpoint& ep) -> const Endpoint& {
    return !rewritten.empty() && needs_rewrite(ep) ? rewritten[next_rewritten++] : ep;
  };
  auto looped_pairs = for_connections(model, prefix, flat);
  if (!looped_pairs.ok()) return kivo_core::err(std::move(looped_pairs).error());

  // Each end's instance name is looked up once, for whether it was kept, what
  // it names and which instance the node rows read.
  std::vector<EndRefs> port_pairs;
  std::vector<const kivo_hir::Instance*> port_ends;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> var_pairs;
  // When the list is given up it goes before the nodes' tables are made: a
  // plain instance's own port is handed on by its place in the instance's
  // model type, every other end (which the nodes borrow) is copied first.
  // The pairs of a packed list are handed on so as soon as they are made,
  // since their ends are unpacked one connection at a time.
  std::deque<Endpoint> owned;
  std::vector<uint32_t> plain_ports;
  size_t pairs_handed_on = 0;
  auto own = [&](const Endpoint*& ep, size_t j) {
    const kivo_hir::Instance* inst = port_ends[j];
    if (inst != nullptr && !inst->count && ep->path.size() == 1 && inst->name == ep->instance) {
      const auto& model_ports = hir.models.at(inst->model.index()).ports;
      for (uint32_t k = 0; k < model_ports.size(); ++k) {
        if (model_ports[k].name == ep->path[0]) {
          plain_ports[j] = k;
          ep = nullptr;
          return;
        }
      }
    }
    ep = &owned.emplace_back(*ep);
  };
  auto hand_on_pairs = [&] {
    plain_ports.resize(port_ends.size(), 0);
    for (; pairs_handed_on < port_pairs.size(); ++pairs_handed_on) {
      own(port_pairs[pairs_handed_on].first, 2 * pairs_handed_on);
      own(port_pairs[pairs_handed_on].second, 2 * pairs_handed_on + 1);
    }
  };
  const bool packed = release != nullptr && parked_for(model) != nullptr;
  {
    const ShellNames s(hir, model, kept);
    port_pairs.reserve(connection_count(model) + looped_pairs->size());
    port_ends.reserve(2 * port_pairs.capacity());
    uint32_t near = 0;  // where the last end's instance was found
    auto visit = [&](const Endpoint& from, const Endpoint& to) -> Status {
      const End f = end_of(s, from, near);
      const End t = end_of(s, to, near);
      if (!keeps_end(model, s, kept, f) || !keeps_end(model, s, kept, t)) return {};
      const kivo_hir::Model* mf = f.model(s);
      const kivo_hir::Model* mt = t.model(s);
      auto vf = variable_path_in(mf, prefix, from, flat);
      auto vt = variable_path_in(mt, prefix, to, flat);
      if (!vf && !vt) {
        if (auto r = check_port_or_shell_in(mf, from); !r.ok()) return r;
        if (auto r = check_port_or_shell_in(mt, to); !r.ok()) return r;
        port_ends.push_back(instance_of(s, f));
        port_ends.push_back(instance_of(s, t));
        port_pairs.emplace_back(&from, &to);
      } else if (!vf || !vt) {
        const Endpoint& other = vf ? to : from;
        if (auto r = check_port_or_shell_in(vf ? mt : mf, other); !r.ok()) return r;
        return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
            "connection mixes a variable endpoint and a port endpoint: `{}.{}` <-> `{}.{}`; both ends must be "
            "variables or both must be ports",
            from.instance, dotted(from.path), to.instance, dotted(to.path))}));
      } else {
        var_pairs.emplace_back(std::move(*vf), std::move(*vt));
      }
      return {};
    };
    // A packed connection between kept instances with plain names is a
    // pair of two plain instances' own ports, found by position: as its
    // unpacked ends would be paired and handed on.
    auto packed_pair = [&](const PackedConnection& p) -> std::optional<Status> {
      if (s.kept[p.from_instance] == 0 || s.kept[p.to_instance] == 0 || !packed_plain(p)) return std::nullopt;
      port_ends.push_back(&model.instances[p.from_instance]);
      port_ends.push_back(&model.instances[p.to_instance]);
      port_pairs.emplace_back(nullptr, nullptr);
      plain_ports.resize(port_ends.size(), 0);
      plain_ports[port_ends.size() - 2] = p.from_port;
      plain_ports[port_ends.size() - 1] = p.to_port;
      pairs_handed_on = port_pairs.size();
      return Status{};
    };
    if (auto r = each_connection_with(model, packed_pair, [&](const kivo_hir::Connection& c) -> Status {
          if (c.is_crosslink) return {};
          const Endpoint& a = end_ref(c.from);
          const Endpoint& b = end_ref(c.to);
          if (auto v = visit(a, b); !v.ok()) return v;
          if (packed) hand_on_pairs();
          return {};
        });
        !r.ok())
      return r;
    for (const auto& [a, b] : *looped_pairs)
      if (auto r = visit(a, b); !r.ok()) return r;
    // A packed list was packed only for a shell whose names are unique.
    if (release != nullptr && s.index.unique()) {
      PortMarks marks(hir, model, s.index);
      // A packed connection whose instance names carry no index marks its
      // ports by position.
      auto packed_marks = [&](const PackedConnection& p) -> std::optional<Status> {
        const PackedNames n = packed_names(hir, model, p);
        if (bracketed(n.from_instance) || bracketed(n.to_instance)) return std::nullopt;
        marks.note_at(p.from_instance, first_component_of(n.from_port));
        marks.note_at(p.to_instance, first_component_of(n.to_port));
        return Status{};
      };
      (void)note_connection_ends(model, marks, [&](const Endpoint& ep) -> Status {
        release->indexed.push_back(ep);
        return {};
      }, packed_marks);
      release->marks = std::move(marks.marks);
    } else {
      release = nullptr;
    }
  }
  // Once the list is given up, the ends read are the copies kept for the nodes.
  auto free_list = [&] {
    if (release == nullptr) return;
    std::deque<Endpoint>().swap(rewritten);
    std::vector<kivo_hir::Connection>().swap(release->model->connections);
    std::vector<PackedConnection>().swap(release->packed);
    std::vector<kivo_hir::Connection>().swap(release->kept);
    release->released = true;
  };
  for (const auto& [a, b] : var_pairs) {
    const auto sa = flat.symbols.lookup(std::span<const std::string>(a));
    if (!sa)
      return kivo_core::err(FlatError(FlatError::Structure{
          fmt::format("variable connection endpoint `{}` does not resolve to a symbol", dotted(a))}));
    const auto sb = flat.symbols.lookup(std::span<const std::string>(b));
    if (!sb)
      return kivo_core::err(FlatError(FlatError::Structure{
          fmt::format("variable connection endpoint `{}` does not resolve to a symbol", dotted(b))}));
    flat.push_eq(RExpr::sub(RExpr::sym(*sa), RExpr::sym(*sb)));
  }
  if (port_pairs.empty()) {
    free_list();
    return {};
  }

  if (release != nullptr) {
    hand_on_pairs();
    free_list();
  }
  ConnNodes nodes = build_conn_nodes(hir, model, prefix, port_pairs, port_ends, ports, plain_ports);
  // The nodes keep the ends themselves: the pair lists go before the rows are made.
  std::vector<EndRefs>().swap(port_pairs);
  std::vector<const kivo_hir::Instance*>().swap(port_ends);
  std::vector<uint32_t>().swap(plain_ports);
  if (release != nullptr) nodes.owned_end = std::move(owned);
  kivo_core::profile::note("connect/size", fmt::format("endpoints={} connections={} nodes={}",
                                                       nodes.size(), nodes.pairs.size(),
                                                       nodes.roots.size()));
  {
    kivo_core::profile::Stage stage("connect/bundle_check");
    if (auto r = check_bundle_compat(nodes); !r.ok()) return r;
  }
  reserve_node_rows(nodes, flat);
  std::vector<bool> group_done(nodes.roots.size(), false);
  NodeScratch scratch;
  index_row_leaves(nodes, flat, scratch);
  for (uint32_t n = 0; n < nodes.roots.size(); ++n) {
    const uint32_t g = nodes.group[n];
    if (!group_done[g]) {
      group_done[g] = true;
      if (auto r = emit_node_params(nodes, prefix, g, sets, flat); !r.ok()) return r;
    }
    if (auto r = emit_node_pvars(nodes, n, flat, scratch); !r.ok()) return r;
  }
  return {};
}

Status dangling_port_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                         Flat& flat) {
  const InstanceIndex index_of(model);
  PortMarks marks(hir, model, index_of);
  std::vector<Endpoint> rewritten;  // the ends an index was evaluated for
  // Only an indexed instance is rewritten (and may fail), every other end is
  // read as it stands; a released list left its marks and its indexed ends.
  auto rewrite = [&](const Endpoint& ep) -> Status {
    auto e = subst_endpoint(model, prefix, "", 0.0, ep, flat);
    if (!e.ok()) return kivo_core::err(std::move(e).error());
    rewritten.push_back(std::move(e).value());
    return {};
  };
  if (release_state != nullptr && release_state->model == &model && release_state->released) {
    marks.marks = std::move(release_state->marks);
    for (const Endpoint& ep : release_state->indexed)
      if (auto r = rewrite(ep); !r.ok()) return r;
    std::vector<Endpoint>().swap(release_state->indexed);
    release_state->model = nullptr;
  } else if (auto r = note_connection_ends(model, marks, rewrite); !r.ok()) {
    return r;
  }
  auto looped = for_connections(model, prefix, flat);
  if (!looped.ok()) return kivo_core::err(std::move(looped).error());
  for (const Endpoint& e : rewritten) marks.note(e);
  for (const auto& [a, b] : *looped) {
    marks.note(a);
    marks.note(b);
  }
  for (uint32_t n = 0; n < model.instances.size(); ++n) {
    const auto& inst = model.instances[n];
    if (inst.count) continue;
    const auto& m = hir.models.at(inst.model.index());
    for (uint32_t k = 0; k < m.ports.size(); ++k) {
      const auto& port = m.ports[k];
      if (marks.touched(n, k)) continue;
      const auto& pt = hir.port_types.at(port.port_type.index());
      bool physical = false;
      for (const auto& d : pt.vars)
        physical |= d.role == kivo_hir::Role::Flow || d.role == kivo_hir::Role::Potential;
      if (!physical) continue;
      for (const auto& d : pt.vars) {
        if (d.role != kivo_hir::Role::Flow) continue;
        std::vector<std::string> path(prefix.begin(), prefix.end());
        path.push_back(inst.name);
        path.push_back(port.name);
        size_t start = 0;
        const std::string& nm = d.name;
        // Pieces split at "." and "__", empty pieces dropped.
        std::string piece;
        for (size_t i = 0; i <= nm.size(); ++i) {
          const bool end = i == nm.size();
          if (end || nm[i] == '.' || (nm[i] == '_' && i + 1 < nm.size() && nm[i + 1] == '_')) {
            piece = nm.substr(start, i - start);
            if (!piece.empty()) path.push_back(piece);
            if (!end && nm[i] == '_') ++i;
            start = i + 1;
          }
        }
        if (auto sym = flat.symbols.lookup(std::span<const std::string>(path))) flat.push_eq(RExpr::sym(*sym));
      }
    }
  }
  return {};
}

}  // namespace kivo_flat::flat::connect
