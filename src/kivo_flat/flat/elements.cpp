// Naming and lookup of array elements, port-array elements and elements of
// array-valued port variables.
#include "kivo_flat/flat/elements.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kivo_flat/flat/paths.hpp"

namespace kivo_flat::flat::elements {

namespace sx = kivo_core::surface_expr;

namespace {

// x truncated toward zero; negative values and NaN give 0, values beyond
// the 64-bit range its maximum.
uint64_t truncated_index(double x) {
  // Written as a negated test because every comparison with NaN is false, so NaN is caught here
  // too. Converting NaN or a value of -1 or less to an unsigned integer would be undefined.
  if (!(x > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly. The largest uint64_t is one less and would
  // round up to it, and converting 2^64 or more is undefined, so such values must leave here.
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// near(x) when 1 <= x and near(x) <= limit (halves away from zero; the lower
// bound is checked on x itself, so 0.6 is refused and 1.4 is 1).
std::optional<uint64_t> checked_near(double x, uint64_t limit) {
  // The negated form also refuses NaN.
  if (!(x >= 1.0)) return std::nullopt;
  const double n = std::round(x);
  // Rounding comes before the upper check: with limit 3, 3.4 becomes 3 and passes, while 3.5
  // becomes 4 and is refused. Infinity fails here, and a limit of 0 refuses everything, since n is
  // at least 1.
  if (!(n <= static_cast<double>(limit))) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// An unsigned decimal extent: surrounding white space, an optional "+", digits.
std::optional<uint64_t> parse_extent(std::string_view t) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const size_t b = t.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  // A non-blank character is known to exist at b, so find_last_not_of cannot return npos.
  t = t.substr(b, t.find_last_not_of(ws) - b + 1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the maximum before computing it, so an oversized extent gives none
    // instead of wrapping round.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

const kivo_hir::Port* find_port(const kivo_hir::Model& model, std::string_view name) {
  for (const auto& p : model.ports) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const kivo_hir::PortVar* find_port_var(const kivo_hir::Port& port, std::string_view name) {
  for (const auto& v : port.vars) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// The one segment of a one-segment reference, else null.
const std::string* single_segment(const Expr& e) {
  const auto* r = e.get_if<sx::Ref>();
  // The pointer refers to the string inside the reference, not to a copy.
  return (r && r->segments.size() == 1) ? &r->segments[0] : nullptr;
}

Path prefixed(std::span<const std::string> prefix) { return Path(prefix.begin(), prefix.end()); }

// The port-variable rule: prefix, p, v followed by its element suffix.
std::optional<Path> port_var_element(const kivo_hir::Model& model, std::string_view p,
                                     std::string_view v, std::span<const Expr> indexes,
                                     std::span<const std::string> prefix, const SetTable& sets) {
  const kivo_hir::Port* port = find_port(model, p);
  if (!port) return std::nullopt;
  const kivo_hir::PortVar* pv = find_port_var(*port, v);
  if (!pv) return std::nullopt;
  // An unknown port, an unknown variable or a refused index gives none before any path is built.
  // With prefix {m}, port a and variable i, index 2 gives {m, a, i_2}.
  auto suffix = element_index_suffix(pv->dims, indexes, sets);
  if (!suffix) return std::nullopt;
  Path out = prefixed(prefix);
  out.emplace_back(p);
  out.push_back(fmt::format("{}{}", v, *suffix));
  return out;
}

}  // namespace

void append_element_suffix(std::string& name, std::span<const uint64_t> indexes) {
  // With no indexes the name stays as it is. array_element writes this same form by hand, so a
  // change here must be made there as well.
  for (uint64_t k : indexes) fmt::format_to(std::back_inserter(name), "_{}", k);
}

std::string element_name(std::string_view array_name, std::span<const uint64_t> indexes) {
  std::string out(array_name);
  append_element_suffix(out, indexes);
  return out;
}

std::optional<uint64_t> label_ordinal_in(const SetTable& sets, std::string_view label) {
  // All sets are searched, so a label held by two sets takes its position from the earlier one.
  // element_index_suffix differs: it looks only in the set named by the dimension.
  for (const auto& [name, members] : sets) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i] == label) return static_cast<uint64_t>(i + 1);
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> label_ordinal(const Flat& flat, std::string_view label) {
  return label_ordinal_in(flat.sets, label);
}

std::optional<SymId> array_element(const PathMap<std::vector<SymId>>& arrays, const SetTable& sets,
                                   const kivo_hir::Model& model, const kivo_core::sym::Symbols& symbols,
                                   const Expr& base, std::span<const Expr> indexes,
                                   std::span<const std::string> prefix) {
  const auto* ref = base.get_if<sx::Ref>();
  if (!ref || arrays.empty()) return std::nullopt;
  // The resolved path in storage kept per thread (nothing below comes back
  // here), so that every u[i] of a loop body does not allocate its path.
  thread_local paths::PathRef view;
  thread_local Path path;
  paths::resolve_path_ref_into(view, ref->segments, prefix, model);
  // The path keeps its strings from the previous call. Resizing it and assigning every segment
  // leaves nothing of the old path, including suffixes added below.
  path.resize(view.size());
  for (size_t i = 0; i < view.size(); ++i) path[i].assign(view[i]);
  // The array must be looked up before the loop below, which changes the last segment in place:
  // {a, u} with index 2 becomes {a, u_2}.
  const std::vector<SymId>* elems = path.empty() ? nullptr : arrays.get(path);
  if (elems == nullptr) return std::nullopt;
  std::string& last = path.back();
  uint64_t first = 0;
  for (const Expr& ix : indexes) {
    uint64_t k = 0;
    if (const auto* num = ix.get_if<sx::Num>()) {
      // Numbers are truncated here, so 2.9 gives 2, whereas the port rules round it to 3. There is
      // no range check: an index outside the array just forms a name that the final lookup has to
      // find.
      k = truncated_index(num->value);
    } else if (const std::string* label = single_segment(ix)) {
      auto ord = label_ordinal_in(sets, *label);
      if (!ord) return std::nullopt;
      k = *ord;
    } else {
      // An index that is neither a number nor a single name, such as a sum, has no element name
      // here.
      return std::nullopt;
    }
    if (&ix == &indexes.front()) first = k;
    // "_k" written in place: every u[i] of a loop body comes here.
    char digits[24];
    // A 64-bit value has at most 20 digits, so the buffer suffices. to_chars writes no terminator,
    // hence the append up to end.
    const auto end = std::to_chars(digits, digits + sizeof digits, k).ptr;
    last.push_back('_');
    last.append(digits, end);
  }
  // The element of a one-index reference is mostly the k-th of the array's
  // list; a symbol whose path is the one asked for is the one the lookup
  // would find, without hashing the path.
  if (indexes.size() == 1 && first >= 1 && first <= elems->size()) {
    const SymId candidate = (*elems)[first - 1];
    // The id is checked against the table size before its path is read.
    if (candidate.value < symbols.size()) {
      const kivo_core::sym::PathView stored = symbols.path(candidate);
      bool same = stored.size() == path.size();
      // The whole path is compared, so the list's order is only a hint: if the candidate is a
      // different element, the lookup below still decides.
      for (size_t i = 0; same && i < path.size(); ++i) same = stored[i] == path[i];
      if (same) return candidate;
    }
  }
  return symbols.lookup(std::span<const std::string>(path));
}

std::optional<std::string> element_index_suffix(std::span<const std::string> dims,
                                                std::span<const Expr> indexes, const SetTable& sets) {
  if (dims.size() != 1 || indexes.size() != 1) return std::nullopt;
  const Expr& ix = indexes[0];
  // A dimension text that names a set is never read as a number. For a set {a, b, c}, index c
  // gives "_3", 2.4 gives "_2" and 4 gives none.
  if (const auto* members = sets.get(dims[0])) {
    if (const auto* num = ix.get_if<sx::Num>()) {
      auto k = checked_near(num->value, members->size());
      if (!k) return std::nullopt;
      return fmt::format("_{}", *k);
    }
    if (const std::string* label = single_segment(ix)) {
      for (size_t i = 0; i < members->size(); ++i) {
        if ((*members)[i] == *label) return fmt::format("_{}", i + 1);
      }
    }
    return std::nullopt;
  }
  auto extent = parse_extent(dims[0]);
  if (!extent) return std::nullopt;
  const auto* num = ix.get_if<sx::Num>();
  // A numeric extent has no labels, so a name as index is refused.
  if (!num) return std::nullopt;
  auto k = checked_near(num->value, *extent);
  if (!k) return std::nullopt;
  return fmt::format("_{}", *k);
}

std::optional<Path> port_array_element_path(const kivo_hir::Model& model, const Expr& base,
                                            std::span<const Expr> indexes,
                                            std::span<const std::string> prefix, const SetTable& sets) {
  if (const auto* field = base.get_if<sx::Field>()) {
    // p[k].v followed by the outer indexes.
    if (const auto* inner = field->base.get_if<sx::Index>()) {
      const std::string* p = single_segment(inner->base);
      if (!p || inner->indices.size() != 1) return std::nullopt;
      const auto* k = inner->indices[0].get_if<sx::Num>();
      if (!k) return std::nullopt;
      const kivo_hir::Port* port = find_port(model, *p);
      // A port of size below 2 has no numbered elements, so even p[1].v gives none.
      if (!port || port->size < 2) return std::nullopt;
      auto elem = checked_near(k->value, port->size);
      if (!elem) return std::nullopt;
      const kivo_hir::PortVar* pv = find_port_var(*port, field->name);
      if (!pv) return std::nullopt;
      auto suffix = element_index_suffix(pv->dims, indexes, sets);
      if (!suffix) return std::nullopt;
      Path out = prefixed(prefix);
      out.push_back(*p);
      // The port element number is a path segment of its own, while the variable's index is joined
      // to its name: p[2].v[3] gives p, 2, v_3 after the prefix.
      out.push_back(fmt::format("{}", *elem));
      out.push_back(fmt::format("{}{}", field->name, *suffix));
      return out;
    }
    // p.v
    if (const std::string* p = single_segment(field->base)) {
      return port_var_element(model, *p, field->name, indexes, prefix, sets);
    }
    return std::nullopt;
  }
  if (const std::string* s = single_segment(base)) {
    const size_t at = s->find("__");
    // Exactly one separator splits the name: a__b is variable b of port a, and the result is final
    // even when none. With a second separator, as in a__b__c, the whole name is tried as a port
    // below.
    if (at != std::string::npos && s->find("__", at + 2) == std::string::npos) {
      const std::string_view sv = *s;
      return port_var_element(model, sv.substr(0, at), sv.substr(at + 2), indexes, prefix, sets);
    }
    const kivo_hir::Port* port = find_port(model, *s);
    // What remains is p[k] on a port array, with one numeric index: for size 3, p[2] gives p, 2
    // after the prefix, and p[3.5] rounds to 4 and gives none.
    if (!port || port->size < 2 || indexes.size() != 1) return std::nullopt;
    const auto* x = indexes[0].get_if<sx::Num>();
    if (!x) return std::nullopt;
    auto elem = checked_near(x->value, port->size);
    if (!elem) return std::nullopt;
    Path out = prefixed(prefix);
    out.push_back(*s);
    out.push_back(fmt::format("{}", *elem));
    return out;
  }
  if (const auto* ref = base.get_if<sx::Ref>(); ref && ref->segments.size() == 2) {
    return port_var_element(model, ref->segments[0], ref->segments[1], indexes, prefix, sets);
  }
  return std::nullopt;
}

bool is_matrix(const Expr& base, std::span<const std::string> prefix, const kivo_hir::Model& model,
               const Flat& flat) {
  const auto* ref = base.get_if<sx::Ref>();
  if (!ref) return false;
  const Path path = paths::resolve_path(ref->segments, prefix, model);
  const auto* dims = flat.array_dims.get(path);
  // A path with no recorded dimensions yields null and so counts as no matrix.
  return dims && dims->size() == 2;
}

}  // namespace kivo_flat::flat::elements
