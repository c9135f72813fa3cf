// Resolution of surface expressions and of the calls settled at flattening
// time, on one explicit work stack: calls that inline a document function
// push its substituted body as a further node, so neither expression depth
// nor nesting of functions reaches the call stack.
#include "kivo_flat/flat/resolve.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo_flat/diff/time.hpp"
#include "kivo_flat/flat/elements.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::resolve {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;
using kivo_core::SymId;
using types::Path;

double randn_draw(uint64_t n) {
  auto mix = [](uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
  double u1 = static_cast<double>(mix(n) >> 11) * kScale;
  if (u1 < 2.2250738585072014e-308) u1 = 2.2250738585072014e-308;
  const double u2 = static_cast<double>(mix(n * 0x9E3779B97F4A7C15ull) >> 11) * kScale;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

std::string render(const Expr& expr) { return sx::debug_text(expr); }

namespace {

// How a node's result is made from the results of its children.
enum class Combine : uint8_t {
  Neg, Add, Sub, Mul, Div, Pow, IfElse,
  Call,      // Call(name, children)
  Der,       // the derivative of the one child
  InRange,   // 1 inside the member positions 1..extent, else 0
  Field,     // field `name` of the one child
  Forward,   // the one child's result (an inlined function body)
};

struct Frame {
  const Expr* e = nullptr;
  bool planned = false;
  Combine how = Combine::Call;
  uint32_t count = 0;  // children
  uint32_t next = 0;
  // The children: up to kFew in place (most nodes have one or two), the
  // rest of a longer list in `more` after them.
  static constexpr uint32_t kFew = 3;
  const Expr* few[kFew] = {};
  std::vector<const Expr*> more;
  std::string name;
  double extent = 0.0;
  const std::string* inlined = nullptr;  // the function whose body this frame resolves

  void add_kid(const Expr* k) {
    if (count < kFew) {
      few[count] = k;
    } else {
      more.push_back(k);
    }
    ++count;
  }
  void set_kids(const Expr* a) {
    count = 1;
    few[0] = a;
  }
  void set_kids(const Expr* a, const Expr* b) {
    count = 2;
    few[0] = a;
    few[1] = b;
  }
  void set_kids(const Expr* a, const Expr* b, const Expr* c) {
    count = 3;
    few[0] = a;
    few[1] = b;
    few[2] = c;
  }
  const Expr* kid(uint32_t i) const { return i < kFew ? few[i] : more[i - kFew]; }
};

// The work stack, result stack, path buffer and inlined bodies of one
// resolution. Each thread keeps one spare set, so that resolving row after
// row reuses their storage (frames keep the capacity of their child lists);
// a resolution that starts while another is running gets its own.
struct Scratch {
  std::vector<Frame> work;
  std::vector<RExpr> results;
  paths::PathRef path;
  std::deque<Expr> bodies;  // substituted function bodies; frames point into them
};

struct SpareScratch {
  Scratch scratch;
  bool busy = false;
};

SpareScratch& spare_scratch() {
  thread_local SpareScratch spare;
  return spare;
}

void reset(Frame& f) {
  f.e = nullptr;
  f.planned = false;
  f.how = Combine::Call;
  f.count = 0;
  f.next = 0;
  f.more.clear();
  f.name.clear();
  f.extent = 0.0;
  f.inlined = nullptr;
}

const std::string* single_segment(const Expr& e) {
  const auto* r = e.get_if<sx::Ref>();
  return (r && r->segments.size() == 1) ? &r->segments[0] : nullptr;
}

bool is_reduction(std::string_view name) {
  return name == "sum" || name == "min" || name == "max" || name == "mean" || name == "size" ||
         name == "product";
}

class Resolver {
 public:
  // A read-only resolver never changes `flat` (see resolve_existing); it
  // refuses instead of taking any step that would.
  Resolver(const kivo_hir::Hir& hir, Flat& flat, std::span<const std::string> scope,
           const kivo_hir::Model& model, bool read_only = false)
      : hir_(hir), flat_(flat), scope_(scope), model_(model), read_only_(read_only) {
    SpareScratch& spare = spare_scratch();
    if (spare.busy) {
      own_ = std::make_unique<Scratch>();
      s_ = own_.get();
    } else {
      spare.busy = true;
      spare_ = &spare;
      s_ = &spare.scratch;
    }
    s_->results.clear();
    if (!s_->bodies.empty()) s_->bodies.clear();
  }
  ~Resolver() {
    if (own_) return;
    if (!s_->bodies.empty()) s_->bodies.clear();
    spare_->busy = false;
  }
  Scratch& s() { return *s_; }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  RExpr run_expr(const Expr& root) {
    push_frame().e = &root;
    return run();
  }

  // Whether a read-only resolution met a step that would change the flat
  // model; its result is then meaningless.
  bool refused() const { return refused_; }

  RExpr run_call(std::string_view name, std::span<const Expr> args) {
    Frame& f = push_frame();
    f.planned = true;
    if (auto leaf = plan_call(f, name, args)) return std::move(*leaf);
    return run();
  }

 private:
  // A cleared frame on top of the work stack; references to other frames
  // may not survive the call.
  Frame& push_frame() {
    if (depth_ == s().work.size()) {
      s().work.emplace_back();
    } else {
      reset(s().work[depth_]);
    }
    return s().work[depth_++];
  }

  RExpr run() {
    std::vector<RExpr>& results = s().results;
    while (depth_ != 0) {
      if (refused_) {
        results.clear();
        depth_ = 0;
        return RExpr::constant(0.0);
      }
      Frame& top = s().work[depth_ - 1];
      if (!top.planned) {
        top.planned = true;
        if (auto leaf = plan(top)) {
          results.push_back(std::move(*leaf));
          --depth_;
          continue;
        }
      }
      if (top.next < top.count) {
        const Expr* next = top.kid(top.next++);
        // A leaf child, or an operator over leaves, is resolved at once,
        // without a frame of its own.
        if (auto leaf = plan_leaf(*next)) {
          results.push_back(std::move(*leaf));
          continue;
        }
        if (auto op = plan_over_leaves(*next)) {
          results.push_back(std::move(*op));
          continue;
        }
        push_frame().e = next;
        continue;
      }
      const size_t base = results.size() - top.count;
      RExpr r = combine(top, std::span<RExpr>(results.data() + base, top.count));
      results.resize(base);
      results.push_back(std::move(r));
      --depth_;
    }
    RExpr out = std::move(results.back());
    results.clear();
    return out;
  }

  // The result of a node that has no children to resolve, or none.
  std::optional<RExpr> plan_leaf(const Expr& e) {
    switch (e.kind()) {
      case sx::Kind::Num: {
        RExpr c = RExpr::constant(e.get<sx::Num>().value);
        if (e.length_power() != 0) {
          if (read_only_) return refuse();
          flat_.const_lengths.add(c, e.length_power());
        }
        return c;
      }
      case sx::Kind::Bool: return RExpr::boolean(e.get<sx::Bool>().value);
      case sx::Kind::Str: return RExpr::call("str", {});
      case sx::Kind::Comprehension: return RExpr::call("comprehension", {});
      case sx::Kind::Ref: return resolve_ref(e.get<sx::Ref>().segments);
      default: return std::nullopt;
    }
  }

  // The result of a negation or two-operand node whose operands are leaves,
  // resolved left then right as their frames would; none for other nodes.
  std::optional<RExpr> plan_over_leaves(const Expr& e) {
    const Expr* left = nullptr;
    const Expr* right = nullptr;
    switch (e.kind()) {
      case sx::Kind::Neg: {
        const Expr& operand = e.get<sx::Neg>().operand;
        if (!surface_walk::is_leaf_or_comprehension(operand)) return std::nullopt;
        return RExpr::neg(std::move(*plan_leaf(operand)));
      }
      case sx::Kind::Add: left = &e.get<sx::Add>().left; right = &e.get<sx::Add>().right; break;
      case sx::Kind::Sub: left = &e.get<sx::Sub>().left; right = &e.get<sx::Sub>().right; break;
      case sx::Kind::Mul: left = &e.get<sx::Mul>().left; right = &e.get<sx::Mul>().right; break;
      case sx::Kind::Div: left = &e.get<sx::Div>().left; right = &e.get<sx::Div>().right; break;
      case sx::Kind::Pow: left = &e.get<sx::Pow>().left; right = &e.get<sx::Pow>().right; break;
      default: return std::nullopt;
    }
    if (!surface_walk::is_leaf_or_comprehension(*left) || !surface_walk::is_leaf_or_comprehension(*right))
      return std::nullopt;
    RExpr a = std::move(*plan_leaf(*left));
    RExpr b = std::move(*plan_leaf(*right));
    switch (e.kind()) {
      case sx::Kind::Add: return RExpr::add(std::move(a), std::move(b));
      case sx::Kind::Sub: return RExpr::sub(std::move(a), std::move(b));
      case sx::Kind::Mul: return RExpr::mul(std::move(a), std::move(b));
      case sx::Kind::Div: return RExpr::div(std::move(a), std::move(b));
      default: return RExpr::pow(std::move(a), std::move(b));
    }
  }

  // A leaf result, or none after filling the frame's children and combine.
  std::optional<RExpr> plan(Frame& f) {
    const Expr& e = *f.e;
    auto two = [&](Combine how, const Expr& a, const Expr& b) -> std::optional<RExpr> {
      f.how = how;
      f.set_kids(&a, &b);
      return std::nullopt;
    };
    switch (e.kind()) {
      case sx::Kind::Num:
      case sx::Kind::Bool:
      case sx::Kind::Str:
      case sx::Kind::Comprehension:
      case sx::Kind::Ref:
        return plan_leaf(e);
      case sx::Kind::Neg:
        f.how = Combine::Neg;
        f.set_kids(&e.get<sx::Neg>().operand);
        return std::nullopt;
      case sx::Kind::Add: return two(Combine::Add, e.get<sx::Add>().left, e.get<sx::Add>().right);
      case sx::Kind::Sub: return two(Combine::Sub, e.get<sx::Sub>().left, e.get<sx::Sub>().right);
      case sx::Kind::Mul: return two(Combine::Mul, e.get<sx::Mul>().left, e.get<sx::Mul>().right);
      case sx::Kind::Div: return two(Combine::Div, e.get<sx::Div>().left, e.get<sx::Div>().right);
      case sx::Kind::Pow: return two(Combine::Pow, e.get<sx::Pow>().left, e.get<sx::Pow>().right);
      case sx::Kind::IfElse: {
        const auto& c = e.get<sx::IfElse>();
        f.how = Combine::IfElse;
        f.set_kids(&c.cond, &c.then_value, &c.else_value);
        return std::nullopt;
      }
      case sx::Kind::Array: {
        f.how = Combine::Call;
        f.name = "[]";
        for (const auto& row : e.get<sx::Array>().rows) {
          for (const Expr& el : row) f.add_kid(&el);
        }
        return std::nullopt;
      }
      case sx::Kind::Field: {
        if (read_only_) return refuse();
        const auto& fl = e.get<sx::Field>();
        f.how = Combine::Field;
        f.name = fl.name;
        f.set_kids(&fl.base);
        return std::nullopt;
      }
      case sx::Kind::Index: {
        const auto& ix = e.get<sx::Index>();
        if (auto sym = elements::array_element(flat_.arrays, flat_.sets, model_, flat_.symbols, ix.base,
                                               ix.indices, scope_)) {
          return RExpr::sym(*sym);
        }
        if (auto path = elements::port_array_element_path(model_, ix.base, ix.indices, scope_, flat_.sets)) {
          if (read_only_) return refuse();
          return RExpr::sym(flat_.symbols.intern(std::move(*path)));
        }
        f.how = Combine::Call;
        f.name = "[]";
        f.add_kid(&ix.base);
        for (const Expr& i : ix.indices) f.add_kid(&i);
        return std::nullopt;
      }
      case sx::Kind::Call: {
        const auto& c = e.get<sx::Call>();
        return plan_call(f, c.name, c.args);
      }
    }
    return RExpr::constant(0.0);
  }

  RExpr resolve_ref(std::span<const std::string> segments) {
    if (segments.size() == 1 && !flat_.sets.empty()) {
      if (auto ord = elements::label_ordinal_in(flat_.sets, segments[0])) {
        return RExpr::constant(static_cast<double>(*ord));
      }
    }
    if (read_only_) {
      if (auto sym = paths::find_sym(s().path, segments, scope_, model_, flat_.symbols)) return RExpr::sym(*sym);
      return refuse();
    }
    return RExpr::sym(paths::resolve_sym(s().path, segments, scope_, model_, flat_.symbols));
  }

  // Marks a read-only resolution refused; the placeholder result is never used.
  RExpr refuse() {
    refused_ = true;
    return RExpr::constant(0.0);
  }

  std::optional<RExpr> plain_call(Frame& f, std::string_view name, std::span<const Expr> args) {
    f.how = Combine::Call;
    f.name.assign(name);
    f.count = 0;
    f.more.clear();
    for (const Expr& a : args) f.add_kid(&a);
    return std::nullopt;
  }

  std::optional<RExpr> plan_call(Frame& f, std::string_view name, std::span<const Expr> args) {
    // 1. Derivatives.
    if (name == "Der") {
      if (args.size() != 1) return plain_call(f, name, args);
      f.how = Combine::Der;
      f.set_kids(&args[0]);
      return std::nullopt;
    }
    // 2. Normal draws, fixed at flattening time.
    if (name == "randn" && args.empty()) {
      if (read_only_) return refuse();
      flat_.rng_counter += 1;
      return RExpr::constant(randn_draw(flat_.rng_counter));
    }
    // 3. Element access to an array variable written with parentheses.
    if (!flat_.arrays.empty()) {
      const std::string one[1] = {std::string(name)};
      const Path path = paths::resolve_path(one, scope_, model_);
      if (flat_.arrays.contains(path)) {
        const Expr base = Expr::ref({std::string(name)});
        if (auto sym = elements::array_element(flat_.arrays, flat_.sets, model_, flat_.symbols, base,
                                               args, scope_)) {
          return RExpr::sym(*sym);
        }
        return plain_call(f, name, args);
      }
    }
    // 4. Ordered-set operators.
    if (name == "IN" && args.size() == 2) {
      const std::string* set_name = single_segment(args[1]);
      const std::vector<std::string>* members = set_name ? flat_.sets.get(*set_name) : nullptr;
      if (!members) return plain_call(f, name, args);
      if (const auto* s = args[0].get_if<sx::Str>()) {
        for (const auto& m : *members) {
          if (m == s->value) return RExpr::constant(1.0);
        }
        return RExpr::constant(0.0);
      }
      if (const std::string* label = single_segment(args[0])) {
        for (const auto& m : *members) {
          if (m == *label) return RExpr::constant(1.0);
        }
      }
      f.how = Combine::InRange;
      f.extent = static_cast<double>(members->size());
      f.set_kids(&args[0]);
      return std::nullopt;
    }
    if (name == "CARD" && args.size() == 1) {
      if (const std::string* set_name = single_segment(args[0])) {
        const auto* members = flat_.sets.get(*set_name);
        return RExpr::constant(members ? static_cast<double>(members->size()) : 0.0);
      }
      return plain_call(f, name, args);
    }
    if (name == "activeState" && args.size() == 1) {
      if (read_only_) return refuse();
      const auto* ref = args[0].get_if<sx::Ref>();
      if (!ref) return RExpr::constant(0.0);
      return RExpr::sym(active_state(ref->segments));
    }
    // 5. Reductions over array variables.
    if (args.size() == 1 && is_reduction(name)) {
      if (auto r = reduce(name, args[0])) return r;
      return plain_call(f, name, args);
    }
    // 6 and 7. The document's own functions are inlined; everything else
    // stays a call for evaluation and the later rewrites.
    const kivo_syntax::ast::FunctionDef* fn = hir_.functions.empty() ? nullptr : hir_.function(name);
    if (!fn || !fn->body || inlining(fn->name)) return plain_call(f, name, args);
    if (read_only_) return refuse();
    s().bodies.push_back(fn->body->substituted(fn->input_names, args));
    active_inlines_.push_back(&fn->name);
    f.how = Combine::Forward;
    f.inlined = &fn->name;
    f.set_kids(&s().bodies.back());
    return std::nullopt;
  }

  bool inlining(const std::string& name) const {
    return std::any_of(active_inlines_.begin(), active_inlines_.end(),
                       [&](const std::string* n) { return *n == name; });
  }
  void stop_inlining(const std::string& name) {
    const auto it = std::find_if(active_inlines_.begin(), active_inlines_.end(),
                                 [&](const std::string* n) { return *n == name; });
    if (it != active_inlines_.end()) active_inlines_.erase(it);
  }

  SymId active_state(std::span<const std::string> p) {
    Path candidate(scope_.begin(), scope_.end());
    candidate.insert(candidate.end(), p.begin(), p.end());
    candidate.emplace_back("active");
    if (auto s = flat_.symbols.lookup(std::span<const std::string>(candidate))) return *s;
    std::optional<SymId> match;
    const size_t need = scope_.size() + p.size() + 1;
    for (size_t id = 0; id < flat_.symbols.size(); ++id) {
      const SymId sym(static_cast<uint32_t>(id));
      const kivo_core::sym::PathView path = flat_.symbols.path(sym);
      if (path.size() < need || path.back() != "active") continue;
      if (!std::equal(scope_.begin(), scope_.end(), path.begin())) continue;
      if (!std::equal(p.begin(), p.end(), path.end() - 1 - static_cast<std::ptrdiff_t>(p.size()))) continue;
      if (match) {
        match.reset();
        return flat_.symbols.intern(std::move(candidate));
      }
      match = sym;
    }
    if (match) return *match;
    return flat_.symbols.intern(std::move(candidate));
  }

  std::optional<RExpr> reduce(std::string_view name, const Expr& arg) {
    if (const auto* ix = arg.get_if<sx::Index>()) {
      const auto* base = ix->base.get_if<sx::Ref>();
      if (!base || ix->indices.size() != 1) return std::nullopt;
      const auto* range = ix->indices[0].get_if<sx::Call>();
      if (!range || range->name != ":" || range->args.size() != 2) return std::nullopt;
      const Path path = paths::resolve_path(base->segments, scope_, model_);
      const std::vector<SymId>* elems = flat_.arrays.get(path);
      if (!elems) return std::nullopt;
      const auto lo = dof::const_index(range->args[0], flat_.sets);
      const auto hi = dof::const_index(range->args[1], flat_.sets);
      if (!lo || !hi || *lo < 1 || *lo > *hi || *hi > elems->size()) return std::nullopt;
      return expand::reduction(name, std::span<const SymId>(elems->data() + (*lo - 1), *hi - *lo + 1));
    }
    if (const auto* ref = arg.get_if<sx::Ref>()) {
      const Path path = paths::resolve_path(ref->segments, scope_, model_);
      if (const std::vector<SymId>* elems = flat_.arrays.get(path)) return expand::reduction(name, *elems);
    }
    return std::nullopt;
  }

  RExpr combine(Frame& f, std::span<RExpr> kids) {
    switch (f.how) {
      case Combine::Neg: return RExpr::neg(std::move(kids[0]));
      case Combine::Add: return RExpr::add(std::move(kids[0]), std::move(kids[1]));
      case Combine::Sub: return RExpr::sub(std::move(kids[0]), std::move(kids[1]));
      case Combine::Mul: return RExpr::mul(std::move(kids[0]), std::move(kids[1]));
      case Combine::Div: return RExpr::div(std::move(kids[0]), std::move(kids[1]));
      case Combine::Pow: return RExpr::pow(std::move(kids[0]), std::move(kids[1]));
      case Combine::IfElse:
        return RExpr::if_else(std::move(kids[0]), std::move(kids[1]), std::move(kids[2]));
      case Combine::Call: return RExpr::call(std::move(f.name), rx::take_children(kids));
      case Combine::Der: return derivative(std::move(kids[0]));
      case Combine::InRange: {
        RExpr r = std::move(kids[0]);
        RExpr inner = RExpr::if_else(RExpr::call("<", {r, RExpr::constant(f.extent + 0.5)}),
                                     RExpr::constant(1.0), RExpr::constant(0.0));
        return RExpr::if_else(RExpr::call("<", {r, RExpr::constant(0.5)}), RExpr::constant(0.0),
                              std::move(inner));
      }
      case Combine::Field: {
        RExpr base = std::move(kids[0]);
        if (const auto* s = base.get_if<rx::Sym>()) {
          std::vector<std::string> path = flat_.symbols.path(s->sym);
          if (path.empty() || path.back() != f.name) path.push_back(f.name);
          return RExpr::sym(flat_.symbols.intern(std::move(path)));
        }
        RExpr field = RExpr::sym(flat_.symbols.intern(std::string_view(f.name)));
        return RExpr::call(".", {std::move(base), std::move(field)});
      }
      case Combine::Forward:
        if (f.inlined) stop_inlining(*f.inlined);
        return std::move(kids[0]);
    }
    return RExpr::constant(0.0);
  }

  RExpr derivative(RExpr r) {
    if (const auto* s = r.get_if<rx::Sym>()) return RExpr::der(s->sym, 1);
    if (const auto* d = r.get_if<rx::Der>()) return RExpr::der(d->sym, d->order + 1);
    if (const auto* o = r.get_if<rx::OpaqueDerivative>()) {
      return RExpr::opaque_derivative(o->name, o->args, o->sym, o->k + 1);
    }
    if (read_only_) return refuse();
    std::unordered_set<SymId> varying;
    r.for_each_sym([&](SymId s) {
      if (flat_.params.contains(s)) return;
      if (flat_.time && *flat_.time == s) return;
      varying.insert(s);
    });
    if (auto d = diff::differentiate(r, varying)) return std::move(*d);
    return RExpr::call("Der", {std::move(r)});
  }

  const kivo_hir::Hir& hir_;
  Flat& flat_;
  std::span<const std::string> scope_;
  const kivo_hir::Model& model_;
  std::unique_ptr<Scratch> own_;  // only while the thread's spare is in use
  SpareScratch* spare_ = nullptr;  // the thread's spare, when s_ is its scratch
  Scratch* s_ = nullptr;  // the thread's spare or own_
  size_t depth_ = 0;  // frames in use at the bottom of s().work
  bool read_only_ = false;
  bool refused_ = false;
  // The names of the functions whose bodies are being resolved, each once
  // (a few at a time: a short list needs no hash table).
  std::vector<const std::string*> active_inlines_;
};

}  // namespace

RExpr resolve(const kivo_hir::Hir& hir, Flat& flat, const Expr& expr,
              std::span<const std::string> scope, const kivo_hir::Model& model) {
  return Resolver(hir, flat, scope, model).run_expr(expr);
}

std::optional<RExpr> resolve_existing(const kivo_hir::Hir& hir, const Flat& flat, const Expr& expr,
                                      std::span<const std::string> scope, const kivo_hir::Model& model) {
  // The resolver holds the flat model as changeable, but in read-only mode
  // it refuses every step that would change it.
  Resolver resolver(hir, const_cast<Flat&>(flat), scope, model, true);
  RExpr out = resolver.run_expr(expr);
  if (resolver.refused()) return std::nullopt;
  return out;
}

RExpr resolve_call(const kivo_hir::Hir& hir, Flat& flat, std::string_view name,
                   std::span<const Expr> args, std::span<const std::string> scope,
                   const kivo_hir::Model& model) {
  return Resolver(hir, flat, scope, model).run_call(name, args);
}

}  // namespace kivo_flat::flat::resolve
