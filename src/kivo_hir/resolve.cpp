// The resolution driver and its document-level checks: functions, call
// arity, call cycles, foreign methods and type containment.
#include "kivo_hir/resolve.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <vector>
#include <string_view>
#include <unordered_map>
#include <cstdlib>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_hir/conditions.hpp"
#include "kivo_hir/domain_pass/discretize.hpp"
#include "kivo_hir/model_type.hpp"

namespace kivo_hir {

namespace ast = kivo_syntax::ast;
using kivo_core::err;

namespace {

// Turns a parsed document into a resolved Hir. Both entry points first discretise domains and then
// share resolve_document, which fills the name tables, checks functions and their calls, adds
// placeholder types, interns paths, resolves the models in document order and finally checks
// containment. The order matters, since later steps look up what earlier ones entered. In owned
// mode, parts are moved out of the document as they are used, so code after such a move must read
// them from the Hir. The first failure ends the run.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Only the presence of the variable counts: an empty value or "0" turns profiling on as well.
bool profiling() { return std::getenv("KIVO_PROFILE") != nullptr; }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Calls of top-level functions, the call before its arguments.
Result<void, HirError> check_expr_calls(const Hir& hir, const Expr& e) {
  // The visitor cannot stop the walk, so the first mismatch is kept here and later calls are
  // skipped.
  std::optional<HirError> bad;
  e.for_each_call([&](const std::string& name, std::span<const Expr> args) {
    if (bad) return;
    // A name that is no top-level function is passed over. For a function with two inputs called
    // with three arguments, the error carries 3 and then 2.
    if (const ast::FunctionDef* f = hir.function(name); f && args.size() != f->inputs.size())
      bad = HirError(HirError::BadArity{name, args.size(), f->inputs.size()});
  });
  if (bad) return err(std::move(*bad));
  return {};
}

// Interns the text and what follows each of its dots: "a.b.c" enters "a.b.c", "b.c" and "c". A
// crosslink end starts with instance names, so the member path behind them is known however many
// segments are split off.
void intern_suffixes(Hir& hir, std::string_view text) {
  hir.intern_path(text);
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', dot + 1))
    hir.intern_path(text.substr(dot + 1));
}

// Enters the paths a model mentions before any model is resolved, because later lookups can fail
// on a path that was never interned.
void prescan_paths(Hir& hir, const ast::Model& m) {
  for (const auto& row : m.fixed) hir.intern_path(std::get<1>(row));
  for (const auto& row : m.freed) hir.intern_path(row.second);
  for (const auto& row : m.initial_selectors) hir.intern_path(std::get<1>(row));
  for (const ast::Instance& i : m.instances)
    for (const auto& s : i.sets) hir.intern_path(s.first);
  for (const auto& [a, b] : m.crosslinks) {
    intern_suffixes(hir, a);
    intern_suffixes(hir, b);
  }
  for (const ast::Connection& c : m.connections)
    for (const std::string& name : c.interface) hir.intern_path(name);
  for (const ast::PartitionDecl& p : m.partitions) {
    for (const std::string& name : p.members) hir.intern_path(name);
    // apply_own_partitions reports UnknownPath for a binding path missing from the table, so both
    // the plain and the weighted members are entered here.
    if (p.binding) {
      for (const std::string& name : p.binding->members) hir.intern_path(name);
      for (const auto& v : p.binding->values) hir.intern_path(v.first);
    }
  }
}

// No two parameters, variables, ports or instances of one model's own
// declarations share a name. Linear in the declarations.
Result<void, HirError> check_member_names(const ast::Document& doc) {
  for (const ast::Model& m : doc.models) {
    // Runs once per list with a fresh table, so names are compared within one kind: two ports
    // called `a` fail, while a parameter and a variable called `a` pass this check.
    auto check = [&](const char* kind, const auto& members) -> Result<void, HirError> {
      // Positions in `members`, keyed by their names: one flat table, no node per name.
      PositionTable seen;
      seen.reserve(members.size());
      // The table stores positions alone and calls this to get the name back when it has to
      // compare.
      const auto name_at = [&](uint32_t i) { return std::string_view(members[i].name); };
      // The slot of the name a few members on is asked for ahead of its
      // insert (see PositionTable::prefetch).
      constexpr size_t kAhead = 16;
      for (size_t i = 0; i < members.size(); ++i) {
        if (i + kAhead < members.size()) seen.prefetch(members[i + kAhead].name);
        // `at` is the position that already holds the name. For p, q, p the third insert gives 0
        // and is not fresh, so the error names the spans of members 0 and 2.
        const auto [at, fresh] = seen.insert(members[i].name, static_cast<uint32_t>(i), name_at);
        if (!fresh)
          return err(HirError(HirError::DuplicateMember{m.name, kind, members[i].name, members[at].span.start,
                                                        members[i].span.start}));
      }
      return {};
    };
    KIVO_TRY(check("parameter", m.parameters));
    KIVO_TRY(check("variable", m.variables));
    KIVO_TRY(check("port", m.ports));
    KIVO_TRY(check("instance", m.instances));
  }
  return {};
}

// `owned` is null when the document must stay intact; otherwise it points to the same object as
// `doc`. Taking a part from `owned` therefore empties it in `doc` too, and whatever is needed from
// `doc` has to be read before that.
Result<Hir, HirError> resolve_document(const ast::Document& doc, ast::Document* owned,
                                       std::chrono::steady_clock::time_point start) {
  // Comes first because the resolver is later told to assume unique members.
  KIVO_TRY(check_member_names(doc));
  Hir hir;
  hir.port_types = copied_or_taken(doc, owned, &ast::Document::port_types);
  hir.types = copied_or_taken(doc, owned, &ast::Document::types);
  hir.units = copied_or_taken(doc, owned, &ast::Document::units);
  // With a repeated name the later position wins, here and in the type, set, domain and record
  // tables below. Repeated functions are an error instead.
  for (size_t i = 0; i < hir.port_types.size(); ++i)
    hir.port_type_by_name.insert_or_assign(hir.port_types[i].name, PortTypeId(uint32_t(i)));
  for (size_t i = 0; i < hir.types.size(); ++i)
    hir.type_by_name.insert_or_assign(hir.types[i].name, TypeId(uint32_t(i)));
  // Indexed from `doc` while the list is still there; it is moved or copied into the Hir further
  // down.
  for (size_t i = 0; i < doc.ordered_sets.size(); ++i)
    hir.ordered_set_by_name.insert_or_assign(doc.ordered_sets[i].name, OrdSetId(uint32_t(i)));
  for (const ast::Model& m : doc.models)
    for (const ast::PortDecl& p : m.ports)
      if (p.port_set) hir.intern_port_set(*p.port_set);
  hir.enter_model_names(doc.models);

  for (size_t k = 0; k < doc.functions.size(); ++k) {
    const ast::FunctionDef& f = doc.functions[k];
    // Validation and the name entry must precede the move below, which leaves `f` referring to a
    // moved-from function.
    KIVO_TRY(validate_function_decl(f.name, f));
    // The size before the push is the position this function is about to get, so table and list
    // stay in step.
    if (!hir.function_by_name.try_emplace(f.name, hir.functions.size()))
      return err(HirError(HirError::DuplicateFunction{f.name}));
    if (owned) {
      hir.functions.push_back(std::move(owned->functions[k]));
    } else {
      hir.functions.push_back(f);
    }
  }
  // Swapping with an empty vector also gives the storage back, which clear() would not. From here
  // on the functions are read from `hir`.
  if (owned) std::vector<ast::FunctionDef>().swap(owned->functions);
  hir.ordered_sets = copied_or_taken(doc, owned, &ast::Document::ordered_sets);
  hir.domains = copied_or_taken(doc, owned, &ast::Document::domains);
  for (size_t i = 0; i < hir.domains.size(); ++i)
    hir.domain_by_name.insert_or_assign(hir.domains[i].name, i);
  // Only the field names are kept, in declaration order, and the RecordId is the position in the
  // list.
  for (size_t i = 0; i < doc.records.size(); ++i) {
    std::vector<std::string> fields;
    for (const ast::VarDecl& f : doc.records[i].fields) fields.push_back(f.name);
    hir.records.push_back(std::move(fields));
    hir.record_by_name.insert_or_assign(doc.records[i].name, RecordId(uint32_t(i)));
  }
  // The syntax tree holds no document-level clocks, so `clocks` stays empty.
  hir.uses = copied_or_taken(doc, owned, &ast::Document::uses);

  // Waits for the complete function table, since a function may call one declared after it.
  KIVO_TRY(check_calls(hir, doc));
  KIVO_TRY(check_cycles(hir));

  // A type name that is no built-in scalar, declared type or record gets a placeholder type, so an
  // unknown name is not an error here. Declarations without a type name are left alone.
  const auto placeholder = [&](const ast::VarDecl& d) {
    if (!d.ty) return;
    const std::string& t = *d.ty;
    if (is_builtin_scalar(t) || hir.type_by_name.contains(t) || hir.record_by_name.contains(t))
      return;
    hir.add_foreign_type(t);
  };
  for (const ast::Model& m : doc.models) {
    for (const ast::VarDecl& d : m.parameters) placeholder(d);
    for (const ast::VarDecl& d : m.variables) placeholder(d);
  }
  for (const ast::PortTypeDef& pt : hir.port_types) {
    for (const ast::VarDecl& d : pt.vars) placeholder(d);
    for (const ast::VarDecl& d : pt.params) placeholder(d);
  }

  hir.foreign_objects = copied_or_taken(doc, owned, &ast::Document::foreign_objects);
  hir.annotations = copied_or_taken(doc, owned, &ast::Document::annotations);
  for (size_t k = 0; k < hir.foreign_objects.size(); ++k) {
    const ast::ForeignObject& fo = hir.foreign_objects[k];
    if (fo.name.empty())
      return err(HirError(
          HirError::Unsupported{"<foreignObject> with empty `name=` cannot be resolved"}));
    for (size_t i = 0; i < fo.methods.size(); ++i) {
      const std::string& method = fo.methods[i].name;
      if (method.empty())
        return err(HirError(HirError::Unsupported{fmt::format(
            "<method> with empty `name=` inside <foreignObject name=\"{}\"> cannot be resolved",
            fo.name)}));
      ForeignMethodKey key{fo.name, method};
      // Has to be asked before the insert, which overwrites an existing entry without failing and
      // also moves the key away.
      const bool repeated = hir.foreign_methods.contains(key);
      hir.foreign_methods.insert_or_assign(std::move(key), ForeignMethodPos{k, i});
      if (repeated)
        return err(HirError(HirError::Unsupported{fmt::format(
            "duplicate PFO method `fo.{}.{}` (each `(instance, method)` pair must be unique "
            "within a document)",
            fo.name, method)}));
    }
  }

  if (profiling()) kivo_core::sink::linef("[hir] pre {}s", kivo_core::Fixed{seconds_since(start), 3});
  const auto models_start = std::chrono::steady_clock::now();
  // All models are scanned before the first is resolved, while the document's models are still
  // whole; in owned mode the resolver is given the document to work on.
  for (const ast::Model& m : doc.models) prescan_paths(hir, m);

  {
    // One resolver for all models, so that bases are resolved once.
    std::optional<ModelResolver> resolver;
    if (owned) {
      resolver.emplace(hir, *owned);
    } else {
      resolver.emplace(hir, doc, /*reuse_set=*/true);
    }
    // Valid only because check_member_names has passed for every model.
    resolver->assume_unique_members();
    hir.models.reserve(doc.models.size());
    for (const ast::Model& m : doc.models) {
      // Model-local functions follow the same rules as top-level ones but are reported under a
      // qualified name, such as "Pump.f" for `f` in Pump.
      for (const ast::FunctionDef& f : m.functions)
        KIVO_TRY(validate_function_decl(fmt::format("{}.{}", m.name, f.name), f));
      // Each model starts with an empty stack, so nothing from the previous resolution carries
      // over.
      ResolveStack stack;
      auto r = resolver->resolve_model(m, stack);
      if (!r.ok()) return err(std::move(r).error());
      // Pushed in document order, so a model's position here equals its position in the document.
      hir.models.push_back(std::move(r).value());
    }
  }
  if (profiling())
    kivo_core::sink::linef("[hir] resolve_models {}s", kivo_core::Fixed{seconds_since(models_start), 3});
  // Needs the finished list, because an instance may refer to a model at a later position.
  KIVO_TRY(check_type_containment(hir));
  return hir;
}

}  // namespace

Result<void, HirError> validate_function_decl(std::string_view name, const ast::FunctionDef& f) {
  const std::string n(name);
  // The external checks stop at the first problem: missing declaration, an interface other than
  // exactly "c", then a library or symbol that is empty or all whitespace.
  if (f.kind == ast::FunctionKind::External) {
    if (!f.extern_decl) return err(HirError(HirError::ExternalMissingExtern{n}));
    const ast::ExternDecl& x = *f.extern_decl;
    if (x.ffi != "c") return err(HirError(HirError::ExternalBadFfi{n, x.ffi}));
    if (blank(x.library)) return err(HirError(HirError::ExternalMissingAttr{n, "library"}));
    if (blank(x.symbol)) return err(HirError(HirError::ExternalMissingAttr{n, "symbol"}));
  }
  // Applies to external functions as well as the others.
  if (f.derivative) {
    // An empty name never counts as an input, even if the list of input names holds an empty one.
    const auto is_input = [&](const std::string& w) {
      if (w.empty()) return false;
      for (const std::string& in : f.input_names)
        if (in == w) return true;
      return false;
    };
    for (const auto& partial : f.derivative->partials)
      if (!is_input(partial.first))
        return err(HirError(HirError::DerivativeUnknownWrt{n, partial.first}));
    for (const std::string& w : f.derivative->zero_wrt)
      if (!is_input(w)) return err(HirError(HirError::DerivativeUnknownWrt{n, w}));
  }
  return {};
}

Result<void, HirError> check_calls(const Hir& hir, const ast::Document& doc) {
  // Only calls of top-level functions are checked: without any, no walk.
  if (hir.functions.empty()) return {};
  for (const ast::Model& m : doc.models)
    for (const ast::Equation& eq : m.equations) {
      KIVO_TRY(check_expr_calls(hir, eq.lhs));
      KIVO_TRY(check_expr_calls(hir, eq.rhs));
    }
  // Reads the functions from `hir` because the document's own list is already empty in owned mode.
  for (const ast::FunctionDef& f : hir.functions)
    if (f.body) KIVO_TRY(check_expr_calls(hir, *f.body));
  return {};
}

// Depth-first search with an explicit stack, so a long chain of calls cannot exhaust the program's
// own stack. Callees are positions in `hir.functions`; calls of other names add no edge.
Result<void, HirError> check_cycles(const Hir& hir) {
  const size_t n = hir.functions.size();
  // Callees that are top-level functions, in call order.
  std::vector<std::vector<size_t>> callees(n);
  for (size_t i = 0; i < n; ++i)
    if (hir.functions[i].body)
      hir.functions[i].body->for_each_call([&](const std::string& name, std::span<const Expr>) {
        if (const size_t* j = hir.function_by_name.find(name)) callees[i].push_back(*j);
      });
  // OnStack marks functions on the current call chain, Cleared those whose callees have all been
  // followed without finding a cycle.
  enum class State : uint8_t { Unvisited, OnStack, Cleared };
  std::vector<State> state(n, State::Unvisited);
  struct Frame {
    size_t fn;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  for (size_t root = 0; root < n; ++root) {
    if (state[root] == State::Cleared) continue;
    state[root] = State::OnStack;
    stack.push_back({root});
    while (!stack.empty()) {
      // `top` refers into `stack`, so it must not be used after the push below, which may move the
      // elements.
      Frame& top = stack.back();
      if (top.next == callees[top.fn].size()) {
        state[top.fn] = State::Cleared;
        stack.pop_back();
        continue;
      }
      // `next` advances before the callee is pushed, so this frame resumes with the following
      // callee once the pushed one is done.
      const size_t callee = callees[top.fn][top.next++];
      // Meeting a function of the current chain closes a cycle. If f calls g and g calls f,
      // starting at f the error names f; a function that calls itself is caught the same way.
      if (state[callee] == State::OnStack)
        return err(HirError(HirError::FunctionCycle{hir.functions[callee].name}));
      // A cleared callee is not entered again, so shared callees are walked once.
      if (state[callee] == State::Unvisited) {
        state[callee] = State::OnStack;
        stack.push_back({callee});
      }
    }
  }
  return {};
}

// Uses the same search over models, with an edge from a model to the type of each instance it
// holds. A cycle would mean a model that contains itself, directly or through others.
Result<void, HirError> check_type_containment(const Hir& hir) {
  const size_t n = hir.models.size();
  enum class State : uint8_t { Unvisited, InProgress, Done };
  std::vector<State> state(n, State::Unvisited);
  struct Frame {
    size_t model;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  for (size_t root = 0; root < n; ++root) {
    if (state[root] != State::Unvisited) continue;
    state[root] = State::InProgress;
    stack.push_back({root});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const std::vector<Instance>& instances = hir.models[top.model].instances;
      if (top.next == instances.size()) {
        state[top.model] = State::Done;
        stack.pop_back();
        continue;
      }
      const Instance& inst = instances[top.next++];
      // An instance whose condition folds to false creates no edge, so a model may name its own
      // type in such an instance.
      if (inst.is_statically_excluded()) continue;
      const size_t t = inst.model.index();
      // An id beyond the resolved models has nothing to follow and must not index `state`.
      if (t >= n) continue;
      if (state[t] == State::InProgress) {
        std::vector<std::string> names;
        // The type is in progress and so lies on the stack, which guarantees that the search below
        // ends. With A, B, C on the stack and C holding a B, `first` becomes 1 and the reported
        // names are B, C, B.
        size_t first = 0;
        while (stack[first].model != t) ++first;
        for (size_t k = first; k < stack.size(); ++k) names.push_back(hir.models[stack[k].model].name);
        names.push_back(hir.models[t].name);
        return err(HirError(HirError::TypeCycle{std::move(names)}));
      }
      if (state[t] == State::Unvisited) {
        state[t] = State::InProgress;
        stack.push_back({t});
      }
    }
  }
  return {};
}

Result<Hir, HirError> resolve(const ast::Document& doc) {
  // Taken before discretisation, so the profiled "pre" time includes it.
  const auto start = std::chrono::steady_clock::now();
  auto discretized =
      domain_pass::discretize_document(doc, domain_pass::DiscretizationRegistry::default_());
  if (!discretized.ok())
    return err(HirError(HirError::DomainDiscretization{std::move(discretized).error()}));
  // An empty optional means there is nothing to replace and the written document is used. Both
  // calls pass null for `owned`, so the caller's document is left as it was.
  if (discretized->has_value()) return resolve_document(**discretized, nullptr, start);
  return resolve_document(doc, nullptr, start);
}

Result<Hir, HirError> resolve_owned(ast::Document doc) {
  const auto start = std::chrono::steady_clock::now();
  {
    auto discretized =
        domain_pass::discretize_document(doc, domain_pass::DiscretizationRegistry::default_());
    if (!discretized.ok())
      return err(HirError(HirError::DomainDiscretization{std::move(discretized).error()}));
    // The discretised document replaces the written one, which is freed first.
    if (discretized->has_value()) doc = std::move(**discretized);
  }
  // The same object is passed as source and as owner, which allows large parts to be moved instead
  // of copied.
  auto hir = resolve_document(doc, &doc, start);
  // Frees what is left of the document before returning, so the result must hold no reference into
  // it.
  doc = {};
  return hir;
}

}  // namespace kivo_hir
