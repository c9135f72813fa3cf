// Declaration table of external functions, their installation from function
// definitions, and the dispatch of calls to the calling thread's registry.
#include "kivo_extern/extern_ffi.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "kivo_extern/extern_registry.hpp"
#include "kivo_eval/partial_expr.hpp"

namespace kivo_extern::extern_ffi {

namespace se = kivo_core::surface_expr;
namespace ast = kivo_syntax::ast;
using kivo_core::RExpr;

namespace {
// Turns declared external functions into a process-wide table and answers the evaluator from it.
// install builds the new table outside the lock, swaps it in under the writer lock, then registers
// call and BACKEND with the evaluator. The queries read that table under the shared lock and hand
// back copies. call copies one entry out and runs it through REG, the calling thread's own
// registry, which is built on that thread's first call to a declared name from the search folders
// in the table.
thread_local std::optional<ExternRegistry> REG;
}  // namespace

// Holds no state, since its answers come from the table behind decls(). The extern declaration in
// the header gives this const object external linkage.
const Backend BACKEND;

DeclsLock& decls() {
  // The initialiser runs once even when threads race to the first call. As the table is never
  // deleted, code running at process exit can still lock it.
  static DeclsLock* D = new DeclsLock();  // lives for the process
  return *D;
}

// install and deriv_symbol must build the name the same way or the lookup misses: order 1 of "g"
// gives "__kivo_extern_d1_g".
std::string derived_name(uint32_t order, std::string_view name) {
  return fmt::format("__kivo_extern_d{}_{}", order, name);
}

std::optional<RExpr> partial_over_positions(const se::Expr& expr, std::span<const std::string> inputs) {
  // Input i stands as the placeholder symbol i.
  std::vector<RExpr> positions;
  positions.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i)
    positions.push_back(RExpr::sym(kivo_core::SymId(static_cast<uint32_t>(i))));
  return kivo_eval::partial_expr::to_rexpr(expr, inputs, positions);
}

void install(std::span<const ast::FunctionDef> functions, std::span<const std::string> search_dirs) {
  // Filled as locals, so readers are held up only for the final moves, and an exception on the way
  // leaves the old table untouched.
  std::map<std::string, ExternFn, std::less<>> fns;
  std::map<std::string, ExternDeriv, std::less<>> derivs;
  std::vector<std::string> notes;
  for (const ast::FunctionDef& f : functions) {
    if (f.kind != ast::FunctionKind::External || !f.extern_decl) continue;
    const ast::ExternDecl& b = *f.extern_decl;
    if (!b.thread_safe)
      notes.push_back(fmt::format("extern '{}': threadSafe=\"false\" → calls serialised on symbol `{}`",
                                  f.name, b.symbol));
    // Analytic mode adds no notice here; its gaps are reported input by input further down.
    if (!f.derivative) {
      notes.push_back(fmt::format(
          "extern '{}': no <derivative> → opaque derivative (must not be used to build a parsed Jacobian)",
          f.name));
    } else if (f.derivative->mode == ast::DerivMode::Fd) {
      notes.push_back(fmt::format(
          "extern '{}': derivative mode=\"fd\" → the engine finite-differences this function", f.name));
    } else if (f.derivative->mode == ast::DerivMode::Opaque) {
      notes.push_back(
          fmt::format("extern '{}': derivative mode=\"opaque\" → opaque derivative (reported)", f.name));
    }
    std::vector<ArgType> types;
    std::vector<std::string> input_names;
    for (const ast::InputDef& in : f.inputs) {
      types.push_back(arg_type_from_kivo(in.type));
      input_names.push_back(in.name);
    }
    if (f.derivative) {
      const ast::DerivDecl& d = *f.derivative;
      ExternDeriv info;
      info.inputs = input_names;
      for (const auto& [wrt, expr] : d.partials) {
        // A partial that does not convert keeps its place (the input counts
        // as covered) but holds a derivative node, which differentiation
        // reads as "no usable expression".
        std::optional<RExpr> r = partial_over_positions(expr, input_names);
        info.partials.emplace_back(wrt, r ? std::move(*r) : RExpr::der(kivo_core::SymId(0)));
      }
      info.zero_inputs = d.zero_wrt;
      for (const auto& s : d.symbols) info.symbol_orders.push_back(s.order);
      // Without declared settings the step is 1e-6 and relative.
      info.fd_step = f.fd ? f.fd->step : 1e-6;
      info.fd_relative = f.fd ? f.fd->relative : true;
      info.mode = d.mode == ast::DerivMode::Analytic ? 0 : d.mode == ast::DerivMode::Fd ? 1 : 2;
      // Comes after partials, zero inputs and symbol orders are stored, because covers can answer
      // only from what info holds by then.
      if (d.mode == ast::DerivMode::Analytic)
        for (const auto& in : input_names)
          if (!info.covers(in))
            notes.push_back(fmt::format(
                "extern '{}': analytic derivative has no <partial>/<derivativeSymbol> for input '{}' → "
                "that input declines to FD",
                f.name, in));
      // Only the first order-1 symbol becomes callable. With orders 2, 1, 1 the second entry is
      // taken, while symbol_orders still lists all three.
      const auto first = std::find_if(d.symbols.begin(), d.symbols.end(),
                                      [](const ast::DerivativeSymbolDecl& s) { return s.order == 1; });
      if (first != d.symbols.end()) {
        ExternFn dfn;
        dfn.name = derived_name(1, f.name);
        dfn.library = b.library;
        dfn.symbol = first->symbol;
        // Copied, because the function's own entry below takes types by move.
        dfn.arg_types = types;
        // The derivative symbol lives in the same library as the function,
        // so it is looked for in the same folders, the document's first.
        dfn.base_dir = f.source_dir;
        dfn.thread_safe = false;
        dfn.time_stepping = false;
        // One derived function is therefore enough to make all_deterministic answer false.
        dfn.deterministic = false;
        dfn.nonfinite_is_error = false;
        fns.insert_or_assign(dfn.name, std::move(dfn));
      }
      derivs.insert_or_assign(f.name, std::move(info));
    }
    ExternFn fn;
    fn.name = f.name;
    fn.library = b.library;
    fn.symbol = b.symbol;
    fn.arg_types = std::move(types);
    fn.base_dir = f.source_dir;
    fn.thread_safe = b.thread_safe;
    fn.time_stepping = false;
    fn.deterministic = true;
    fn.nonfinite_is_error = true;
    // A repeated name replaces the earlier entry, but the notices of both definitions remain.
    fns.insert_or_assign(f.name, std::move(fn));
  }
  {
    DeclsLock& t = decls();
    // All four parts change under one exclusive lock, so no reader sees functions of one
    // installation beside derivatives of another.
    std::unique_lock<std::shared_mutex> g(t.lock);
    t.d.fns = std::move(fns);
    t.d.derivs = std::move(derivs);
    t.d.search_dirs.assign(search_dirs.begin(), search_dirs.end());
    t.d.notices = std::move(notes);
    // The next call on this thread builds a fresh registry from the new search folders.
    REG.reset();
  }
  kivo_eval::registry::set_extern_dispatch(&call);
  kivo_eval::registry::set_extern_metadata(BACKEND);
}

CallAnswer call(std::string_view name, std::span<const double> args) {
  ExternFn fn;
  {
    DeclsLock& t = decls();
    std::shared_lock<std::shared_mutex> g(t.lock);
    auto it = t.d.fns.find(name);
    if (it == t.d.fns.end()) return std::optional<double>();
    // Copied so that the lock is free while external code runs; a reference into the map could
    // dangle once install replaces it.
    fn = it->second;
    // Created while the lock is held, because the search folders belong to the table.
    if (!REG) REG.emplace(t.d.search_dirs);
  }
  // Needs no lock, as REG belongs to this thread alone.
  auto r = REG->call(fn, args);
  if (!r) return kivo_core::err(render(r.error()));
  return std::optional<double>(*r);
}

std::vector<std::string> notices() {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  return t.d.notices;
}

std::vector<std::string> declared_names() {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  std::vector<std::string> out;
  for (const auto& [k, v] : t.d.fns) out.push_back(k);  // std::map keeps byte order
  return out;
}

bool all_deterministic() {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  // An empty table counts as deterministic.
  return std::all_of(t.d.fns.begin(), t.d.fns.end(), [](const auto& kv) { return kv.second.deterministic; });
}

bool Backend::is_extern(std::string_view name) const {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  return t.d.fns.find(name) != t.d.fns.end();
}

std::optional<ExternDeriv> Backend::deriv(std::string_view name) const {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  auto it = t.d.derivs.find(name);
  if (it == t.d.derivs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Backend::deriv_symbol(std::string_view name, uint32_t order) const {
  DeclsLock& t = decls();
  std::shared_lock<std::shared_mutex> g(t.lock);
  auto it = t.d.derivs.find(name);
  if (it == t.d.derivs.end()) return std::nullopt;
  const auto& orders = it->second.symbol_orders;
  // The order must be declared and also have a function in the table. install adds derived entries
  // for order 1 only, so a declared order 2 passes this test and normally stops at the next one.
  if (std::find(orders.begin(), orders.end(), order) == orders.end()) return std::nullopt;
  std::string d = derived_name(order, name);
  if (t.d.fns.find(d) == t.d.fns.end()) return std::nullopt;
  return d;
}

// The qualified name matters: a bare declared_names() would find this member and recurse without
// end.
std::vector<std::string> Backend::declared_names() const { return extern_ffi::declared_names(); }

bool Backend::all_deterministic() const { return extern_ffi::all_deterministic(); }

namespace detail {
bool thread_has_registry() { return REG.has_value(); }
}  // namespace detail

}  // namespace kivo_extern::extern_ffi
