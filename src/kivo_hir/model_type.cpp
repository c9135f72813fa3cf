// Model-type resolution: bases through extends and extendsFrom, merging by
// name, redeclaration checks, overrides as set rows, and the remembered
// results that keep diamonds of bases linear.
#include "kivo_hir/model_type.hpp"

#include <type_traits>
#include <unordered_set>

#include "kivo_core/sink.hpp"
#include "kivo_hir/conditions.hpp"
#include "kivo_hir/partitions.hpp"
#include "kivo_syntax/expr.hpp"

namespace kivo_hir {

namespace ast = kivo_syntax::ast;
using kivo_core::err;

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits "name(inner)" when the text ends with ")" and holds a "(".
std::optional<std::pair<std::string_view, std::string_view>> split_call(std::string_view s) {
  if (s.empty() || s.back() != ')') return std::nullopt;
  const size_t open = s.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  return std::make_pair(trim(s.substr(0, open)), s.substr(open + 1, s.size() - open - 2));
}

// Folds a base's partitions: same id replaces the first such entry.
// `first_at` holds the position of the first entry of each id in `acc`.
void fold_partitions(std::vector<Partition>& acc, const std::vector<Partition>& incoming,
                     std::unordered_map<uint32_t, size_t>& first_at) {
  for (const Partition& p : incoming) {
    const auto [it, added] = first_at.try_emplace(p.id, acc.size());
    if (added)
      acc.push_back(p);
    else
      acc[it->second] = p;
  }
}

template <class T>
void append(std::vector<T>& acc, const std::vector<T>& more) {
  acc.insert(acc.end(), more.begin(), more.end());
}

// Appends one list of `model` to `acc`: moved out of the model when the
// caller handed it over (`own`, the same model), copied otherwise. A list
// taken whole keeps its buffer; the model's list is left empty.
template <class T>
void append_own(std::vector<T>& acc, const ast::Model& model, ast::Model* own,
                std::vector<T> ast::Model::*list) {
  if (!own) {
    append(acc, model.*list);
    return;
  }
  std::vector<T>& from = own->*list;
  if (acc.empty()) {
    acc = std::move(from);
  } else {
    acc.insert(acc.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  std::vector<T>().swap(from);
}

}  // namespace

Result<ExtendsFromEntry, HirError> parse_extends_from(std::string_view entry) {
  const std::string_view whole = trim(entry);
  ExtendsFromEntry out;
  const auto call = split_call(whole);
  if (!call) {
    out.base = std::string(whole);
    return out;
  }
  out.base = std::string(call->first);
  const auto bad = [&](std::string_view item) {
    return err(HirError(HirError::BadExtendsMod{std::string(entry), std::string(item)}));
  };
  for (const std::string& piece : split_top_commas(call->second)) {
    const auto member = split_call(piece);
    if (!member) return bad(piece);
    for (const std::string& pair : split_top_commas(member->second)) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos) return bad(pair);
      const std::string_view value = trim(std::string_view(pair).substr(eq + 1));
      auto parsed = kivo_syntax::expr::parse(value);
      if (!parsed.ok()) return bad(pair);
      out.overrides.push_back(ExtendsOverride{std::string(member->first),
                                              std::string(trim(std::string_view(pair).substr(0, eq))),
                                              std::move(parsed).value()});
    }
  }
  return out;
}

Result<void, HirError> check_redeclare(const ast::Model& model, const Model& base) {
  const auto names_of = [](const auto& list) {
    std::unordered_set<std::string_view> s;
    for (const auto& r : list) s.insert(r.name);
    return s;
  };
  const auto check = [&](const auto& decls, const auto& resolved) -> Result<void, HirError> {
    std::optional<std::unordered_set<std::string_view>> names;
    for (const auto& d : decls) {
      if (!d.redeclare) continue;
      if (!names) names = names_of(resolved);
      if (!names->count(d.name))
        return err(HirError(HirError::Redeclare{d.name, model.name, base.name}));
    }
    return {};
  };
  KIVO_TRY(check(model.parameters, base.params));
  KIVO_TRY(check(model.variables, base.vars));
  KIVO_TRY(check(model.instances, base.instances));
  return {};
}

ResolveStack::ResolveStack(const std::vector<std::string>& names) {
  for (const std::string& n : names) push(n);
}

bool ResolveStack::contains(std::string_view name) const {
  const auto it = count_.find(name);
  return it != count_.end() && it->second > 0;
}

void ResolveStack::push(const std::string& name) {
  names_.push_back(name);
  ++count_[name];
}

void ResolveStack::pop() {
  --count_.find(names_.back())->second;
  names_.pop_back();
}

// What one finished resolution of a document position leaves behind.
struct ModelResolver::Memo {
  struct Entry {
    std::shared_ptr<const Model> full;
    std::shared_ptr<const Model> members;
    // Repeated model names met along the bases, itself included: a fresh
    // resolution re-enters the stack through one of them only.
    std::optional<std::vector<std::string>> repeated;
    std::string notes;  // notes the full resolution wrote
  };
  std::vector<Entry> at;
};

// The name-merged lists of one model under resolution, each indexed once for
// all its bases.
struct ModelResolver::Merging {
  explicit Merging(DeclAccumulators& acc)
      : params(acc.params), vars(acc.vars), ports(acc.ports), instances(acc.instances) {
    for (size_t i = 0; i < acc.partitions.size(); ++i)
      partition_at.try_emplace(acc.partitions[i].id, i);
  }
  MergeList<Var> params;
  MergeList<Var> vars;
  MergeList<Port> ports;
  MergeList<Instance> instances;
  std::unordered_map<uint32_t, size_t> partition_at;  // first position of each partition id
};

ModelResolver::ModelResolver(const Hir& hir, ast::Document& owned) : ModelResolver(hir, owned, true) {
  owned_ = &owned;
}

ModelResolver::ModelResolver(const Hir& hir, const ast::Document& doc, bool reuse_set)
    : hir_(hir), doc_(doc), reuse_set_(reuse_set), memo_(std::make_unique<Memo>()) {
  NameMap<std::string, size_t> count;
  for (size_t i = 0; i < doc.models.size(); ++i) {
    first_by_name_.try_emplace(doc.models[i].name, i);
    const size_t* c = count.find(doc.models[i].name);
    count.insert_or_assign(doc.models[i].name, c ? *c + 1 : 1);
  }
  name_repeated_.resize(doc.models.size());
  for (size_t i = 0; i < doc.models.size(); ++i) {
    name_repeated_[i] = *count.find(doc.models[i].name) > 1;
    may_take_ = may_take_ && !name_repeated_[i] && doc.models[i].partitions.empty();
  }
  memo_->at.resize(doc.models.size());
}

ModelResolver::~ModelResolver() = default;

std::optional<size_t> ModelResolver::position_of(const ast::Model& model) const {
  const ast::Model* first = doc_.models.data();
  if (doc_.models.empty() || &model < first || &model >= first + doc_.models.size())
    return std::nullopt;
  return static_cast<size_t>(&model - first);
}

Result<Model, HirError> ModelResolver::resolve_model(const ast::Model& model, ResolveStack& stack) {
  std::string notes;
  auto r = [&]() -> Result<Model, HirError> {
    const std::optional<size_t> pos = position_of(model);
    if (!pos) return resolve_in(model, stack, Mode::Full, notes);
    auto b = base(*pos, stack, Mode::Full, notes);
    if (!b.ok()) return err(std::move(b).error());
    // The driver keeps this result in the set from now on.
    if (reuse_set_ && stack.empty()) memo_->at[*pos].full.reset();
    // A result no one else holds was built here and is not const: moved out
    // rather than copied.
    if (b->use_count() == 1) return Model(std::move(const_cast<Model&>(**b)));
    return Model(**b);
  }();
  // Notes written before a failure stay written.
  kivo_core::sink::write(notes);
  return r;
}

Result<std::shared_ptr<const Model>, HirError> ModelResolver::base(size_t pos, ResolveStack& stack,
                                                                   Mode mode, std::string& notes) {
  Memo::Entry& e = memo_->at[pos];
  bool reusable = !stack.contains(doc_.models[pos].name);
  if (reusable && e.repeated)
    for (const std::string& n : *e.repeated)
      if (stack.contains(n)) reusable = false;
  // The driver appends each model to the set in document order, so an
  // earlier position is read from there.
  const bool in_set = reuse_set_ && pos < hir_.models.size() && e.repeated;
  if (reusable && mode == Mode::Full && (e.full || in_set)) notes += e.notes;
  if (reusable) {
    if (mode == Mode::Full && in_set)
      return std::shared_ptr<const Model>(std::shared_ptr<const Model>{}, &hir_.models[pos]);
    if (mode == Mode::Full && e.full) return e.full;
    if (mode == Mode::Members && (e.members || e.full)) return e.members ? e.members : e.full;
  }
  std::string own;
  auto r = resolve_in(doc_.models[pos], stack, mode, own);
  notes += own;
  if (!r.ok()) return err(std::move(r).error());
  std::shared_ptr<const Model> shared = std::make_shared<Model>(std::move(r).value());
  if (reusable) {
    (mode == Mode::Full ? e.full : e.members) = shared;
    if (mode == Mode::Full) e.notes = std::move(own);
  }
  return shared;
}

Result<const Model*, HirError> ModelResolver::member_view(ModelId id) {
  if (id.index() < hir_.models.size()) return &hir_.models[id.index()];
  if (id.index() >= doc_.models.size())
    return err(HirError(HirError::Internal{
        fmt::format("an instance names model #{}, which the document does not hold", id.index())}));
  // A type declared later in the document: its members come from its own
  // syntax tree, resolved without instances, so containment is not followed.
  ResolveStack fresh;
  std::string none;
  auto r = base(id.index(), fresh, Mode::Members, none);
  if (!r.ok()) return err(std::move(r).error());
  return r->get();
}

Result<Model, HirError> ModelResolver::resolve_in(const ast::Model& model, ResolveStack& stack,
                                                  Mode mode, std::string& notes) {
  if (stack.contains(model.name)) return err(HirError(HirError::Cycle{model.name}));
  const std::optional<size_t> pos = position_of(model);
  const bool top = stack.empty();
  // The stack holds the model and the bases above this one.
  if (stack.names().size() > kMaxBaseDepth)
    return err(HirError(HirError::BaseChainTooDeep{stack.names().front(), model.name,
                                                   stack.names().size(), kMaxBaseDepth}));
  stack.push(model.name);
  const bool full = mode == Mode::Full;
  std::vector<std::string> repeated;
  if (pos && name_repeated_[*pos]) repeated.push_back(model.name);
  const auto note_base = [&](size_t b) {
    const Memo::Entry& e = memo_->at[b];
    if (e.repeated) append(repeated, *e.repeated);
  };

  DeclAccumulators acc;
  Merging merging(acc);
  for (const std::string& ext : model.extends) {
    const size_t* b = first_by_name_.find(ext);
    if (!b) return err(HirError(HirError::UnknownExtends{ext}));
    auto r = base(*b, stack, mode, notes);
    if (!r.ok()) return err(std::move(r).error());
    note_base(*b);
    const Model& m = **r;
    KIVO_TRY(check_redeclare(model, m));
    merging.params.merge(m.params);
    merging.vars.merge(m.vars);
    merging.ports.merge(m.ports);
    append(acc.equations, m.equations);
    merging.instances.merge(m.instances);
    append(acc.connections, m.connections);
    append(acc.conn_loops, m.for_connections);
    append(acc.events, m.events);
    append(acc.sets, m.sets);
    fold_partitions(acc.partitions, m.partitions, merging.partition_at);
  }

  // The driver's own full resolution of a model of a handed-over document
  // moves the model's records instead of copying them: once the model is in
  // the set, every later read finds it there. That holds where no model is
  // resolved afresh after it joined the set: no two models share a name (a
  // base is then always reused) and no model declares partitions (only
  // their checks resolve the members of types from their syntax trees).
  // Other models read only its name and selectors, which stay. A model with
  // extendsFrom bases is copied: their redeclaration checks read its
  // declarations after its own records are resolved.
  ast::Model* own = owned_ != nullptr && full && top && pos && may_take_ && model.extends_from.empty()
                        ? &owned_->models[*pos]
                        : nullptr;
  // The model's own lists repeat no name when the driver checked them.
  const bool unique = unique_members_;
  auto params = own ? take_vars(hir_, own->parameters) : resolve_vars(hir_, model.parameters);
  if (!params.ok()) return err(std::move(params).error());
  merging.params.merge(std::move(params).value(), unique);
  auto vars = own ? take_vars(hir_, own->variables) : resolve_vars(hir_, model.variables);
  if (!vars.ok()) return err(std::move(vars).error());
  merging.vars.merge(std::move(vars).value(), unique);
  std::vector<Port> ports;
  ports.reserve(model.ports.size());
  for (const ast::PortDecl& p : model.ports) {
    auto r = resolve_port(hir_, p);
    if (!r.ok()) return err(std::move(r).error());
    ports.push_back(std::move(r).value());
  }
  merging.ports.merge(std::move(ports), unique);
  if (full) {
    append_own(acc.equations, model, own, &ast::Model::equations);
    auto instances = own ? take_instances(hir_, own->instances) : resolve_instances(hir_, model.instances);
    if (!instances.ok()) return err(std::move(instances).error());
    merging.instances.merge(std::move(instances).value(), unique);
    auto connections = own ? take_connections(hir_, own->connections) : resolve_connections(hir_, model.connections);
    if (!connections.ok()) return err(std::move(connections).error());
    if (acc.connections.empty()) {
      acc.connections = std::move(connections).value();
    } else {
      acc.connections.insert(acc.connections.end(), std::make_move_iterator(connections->begin()),
                             std::make_move_iterator(connections->end()));
    }
    append_own(acc.conn_loops, model, own, &ast::Model::conn_loops);
  }

  std::vector<size_t> from_bases;
  KIVO_TRY(fold_extends_from(model, stack, mode, acc, merging, notes, from_bases));
  for (size_t b : from_bases) note_base(b);

  Model out;
  if (full) {
    KIVO_TRY(apply_own_partitions(hir_, model.partitions, acc));
    const ModelSource source = [this](ModelId id) { return member_view(id); };
    KIVO_TRY(stamp_partition_links(acc, hir_, source, &notes));
    append_own(acc.sets, model, own, &ast::Model::sets);
    out.initial = copied_or_taken(model, own, &ast::Model::initial);
    append_own(acc.events, model, own, &ast::Model::events);
  }
  stack.pop();

  // The rows that name instances find them through one index, built only
  // when the model has such rows.
  if (full && (!model.fixed.empty() || !model.freed.empty() || !model.initial_selectors.empty() ||
               !model.crosslinks.empty())) {
    const InstanceIndex index(acc.instances);
    auto fixed = resolve_fixed_rows(hir_, index, model);
    if (!fixed.ok()) return err(std::move(fixed).error());
    out.fixed = std::move(fixed).value();
    auto freed = resolve_free_rows(hir_, index, model);
    if (!freed.ok()) return err(std::move(freed).error());
    out.free = std::move(freed).value();
    auto selectors = resolve_initial_selectors(hir_, doc_, acc.instances, index, model);
    if (!selectors.ok()) return err(std::move(selectors).error());
    out.initial_selectors = std::move(selectors).value();
    auto links = resolve_link_rows(hir_, index, model);
    if (!links.ok()) return err(std::move(links).error());
    out.links = std::move(links).value();
  }
  if (full) {
    out.clocks = resolve_clocks(model);
    out.state_machines = copied_or_taken(model, own, &ast::Model::state_machines);
    out.schedule = copied_or_taken(model, own, &ast::Model::schedule);
    out.observes = copied_or_taken(model, own, &ast::Model::observes);
    out.methods = copied_or_taken(model, own, &ast::Model::methods);
    out.equation_loops = copied_or_taken(model, own, &ast::Model::eq_loops);
    out.selectors = model.selectors;
    out.cases = copied_or_taken(model, own, &ast::Model::cases);
    out.if_blocks = copied_or_taken(model, own, &ast::Model::if_blocks);
    out.presets = copied_or_taken(model, own, &ast::Model::presets);
    out.init_procedures = copied_or_taken(model, own, &ast::Model::init_procedures);
    out.functions = copied_or_taken(model, own, &ast::Model::functions);
    out.annotations = copied_or_taken(model, own, &ast::Model::annotations);
  }
  out.name = model.name;
  out.kind = model.kind;
  out.params = std::move(acc.params);
  out.vars = std::move(acc.vars);
  out.ports = std::move(acc.ports);
  out.equations = std::move(acc.equations);
  out.instances = std::move(acc.instances);
  out.connections = std::move(acc.connections);
  out.for_connections = std::move(acc.conn_loops);
  out.sets = std::move(acc.sets);
  out.events = std::move(acc.events);
  out.partitions = std::move(acc.partitions);

  if (pos) {
    Memo::Entry& e = memo_->at[*pos];
    if (!e.repeated) e.repeated = std::move(repeated);
  }
  return out;
}

Result<void, HirError> ModelResolver::apply_extends_from(const ast::Model& model,
                                                         ResolveStack& stack,
                                                         DeclAccumulators& acc) {
  std::string notes;
  std::vector<size_t> bases;
  Merging merging(acc);
  auto r = fold_extends_from(model, stack, Mode::Full, acc, merging, notes, bases);
  kivo_core::sink::write(notes);
  return r;
}

Result<void, HirError> ModelResolver::fold_extends_from(const ast::Model& model,
                                                        ResolveStack& stack, Mode mode,
                                                        DeclAccumulators& acc, Merging& merging,
                                                        std::string& notes,
                                                        std::vector<size_t>& bases) {
  for (const std::string& entry : model.extends_from) {
    // Overrides are parsed before the base is looked up.
    auto parsed = parse_extends_from(entry);
    if (!parsed.ok()) return err(std::move(parsed).error());
    const size_t* b = first_by_name_.find(parsed->base);
    if (!b) return err(HirError(HirError::UnknownExtends{parsed->base}));
    auto r = base(*b, stack, mode, notes);
    if (!r.ok()) return err(std::move(r).error());
    bases.push_back(*b);
    const Model& m = **r;
    KIVO_TRY(check_redeclare(model, m));
    merging.params.merge_yield(m.params);
    merging.vars.merge_yield(m.vars);
    merging.ports.merge_yield(m.ports);
    merging.instances.merge_yield(m.instances);
    append(acc.equations, m.equations);
    append(acc.connections, m.connections);
    append(acc.conn_loops, m.for_connections);
    append(acc.events, m.events);
    append(acc.sets, m.sets);
    fold_partitions(acc.partitions, m.partitions, merging.partition_at);
    for (ExtendsOverride& o : parsed->overrides)
      acc.sets.push_back(SetAssign{std::move(o.member), std::move(o.key), std::nullopt,
                                   std::move(o.value)});
  }
  return {};
}

Result<Model, HirError> resolve_model(const Hir& hir, const ast::Document& doc,
                                      const ast::Model& model, std::vector<std::string>& stack) {
  ModelResolver resolver(hir, doc, /*reuse_set=*/false);
  ResolveStack s(stack);
  return resolver.resolve_model(model, s);
}

}  // namespace kivo_hir
