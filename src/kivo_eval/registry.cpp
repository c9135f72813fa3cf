// Process-wide evaluator registries: each behind its own reader-writer lock,
// created on first use, with epoch counters that let snapshots skip locking.
#include "kivo_eval/registry.hpp"

#include <mutex>
#include <shared_mutex>

#include "kivo_eval/builtins.hpp"

namespace kivo_eval::registry {

// Keeps four process-wide slots and serves them either live or through a RuntimeContext. A setter
// stores its value, then raises the presence flag and, except for metadata, moves the epoch, all
// inside one Guarded::write. Readers test the flag first, without a lock, and then check the
// broken mark under the shared lock. Lookups that take a context use its copy while the epochs
// match and otherwise go to the live slot.
std::atomic<uint64_t> BUILTINS_EPOCH{0};
std::atomic<uint64_t> EXTERN_EPOCH{0};
std::atomic<uint64_t> PROPERTY_EPOCH{0};

// A true flag only says that a value was once installed. The registry may have broken since, so
// readers still check under the lock.
std::atomic<bool> HAS_CUSTOM_BUILTINS{false};
std::atomic<bool> HAS_EXTERN_DISPATCH{false};
std::atomic<bool> HAS_EXTERN_METADATA{false};
std::atomic<bool> HAS_PROPERTY_PROVIDER{false};
std::atomic<bool> HAS_BUILTIN_SHADOW{false};

namespace {

// One registry: its lock, its value and the broken mark. C++ locks are not
// poisoned by an exception, so `broken` records that a write failed half-way;
// readers then treat the value as unset and writers skip.
template <class T>
struct Guarded {
  std::shared_mutex mu;
  T value{};
  bool broken = false;

  // Runs f(value) under the write lock; an exception marks the registry
  // broken and propagates. Skipped on a broken registry.
  template <class F>
  void write(F&& f) {
    std::unique_lock lock(mu);
    // Returning here also skips the flag and epoch updates, since they are part of f.
    if (broken) return;
    try {
      f(value);
    } catch (...) {
      // Set while the lock is still held, so no reader can see the half-written value without the
      // mark.
      broken = true;
      throw;
    }
  }
};

namespace builtins {
// The function-local static is built on the first call, so a registration made during another
// file's static initialization still finds a constructed registry. The other three slots work the
// same way.
Guarded<std::shared_ptr<BuiltinMap>>& REG() {
  static Guarded<std::shared_ptr<BuiltinMap>> reg;
  return reg;
}
}  // namespace builtins

namespace extern_dispatch {
Guarded<ExternDispatch>& HOOK() {
  static Guarded<ExternDispatch> hook;
  return hook;
}
}  // namespace extern_dispatch

namespace extern_metadata {
Guarded<const ExternMetadata*>& HOOK() {
  static Guarded<const ExternMetadata*> hook;
  return hook;
}
}  // namespace extern_metadata

namespace provider_slot {
Guarded<const PropertyProvider*>& SLOT() {
  static Guarded<const PropertyProvider*> slot;
  return slot;
}
}  // namespace provider_slot

// The installed metadata with the read lock held for as long as the value
// lives; `m` is null when none is installed or the registry is broken.
struct MetadataRead {
  std::shared_lock<std::shared_mutex> lock;
  const ExternMetadata* m = nullptr;
};
MetadataRead read_metadata() {
  if (!HAS_EXTERN_METADATA.load()) return {};
  auto& reg = extern_metadata::HOOK();
  std::shared_lock lock(reg.mu);
  const ExternMetadata* m = reg.broken ? nullptr : reg.value;
  // Moving the lock into the result hands the unlocking to the caller. Callers keep the result in
  // a named local, so the lock outlasts their call on the metadata.
  return {std::move(lock), m};
}

}  // namespace

// Goes by the declarations alone; mode is not consulted. Zeros and partials are tried first, so
// with inputs {x, y}, a partial for y and symbol order 1, y is covered although the symbol alone
// would not cover it.
bool ExternDeriv::covers(std::string_view input) const {
  for (const auto& z : zero_inputs)
    if (z == input) return true;
  for (const auto& [name, expr] : partials)
    if (name == input) return true;
  for (uint32_t order : symbol_orders)
    if (order == 1) return inputs.size() == 1;
  return false;
}

void register_builtin(std::string_view name, RuntimeBuiltin f) {
  builtins::REG().write([&](std::shared_ptr<BuiltinMap>& map) {
    // Copy-on-write: snapshots holding a share keep the old map.
    if (!map) {
      map = std::make_shared<BuiltinMap>();
    } else if (map.use_count() != 1) {
      // Captures need the read lock to take a share from the registry, so a count of 1 cannot grow
      // while this write runs. A larger count means a snapshot still reads this map, and changing
      // it in place would alter that snapshot.
      map = std::make_shared<BuiltinMap>(*map);
    }
    map->insert_or_assign(std::string(name), f);
    if (kivo_eval::builtins::is_inline_builtin_name(name)) HAS_BUILTIN_SHADOW.store(true);
    HAS_CUSTOM_BUILTINS.store(true);
    // Moved last: if an allocation above throws, the epoch stays put and existing snapshots go on
    // answering from their own maps.
    BUILTINS_EPOCH.fetch_add(1);
  });
}

void set_extern_dispatch(ExternDispatch hook) {
  extern_dispatch::HOOK().write([&](ExternDispatch& slot) {
    slot = hook;
    HAS_EXTERN_DISPATCH.store(true);
    EXTERN_EPOCH.fetch_add(1);
  });
}

void set_extern_metadata(const ExternMetadata& metadata) {
  extern_metadata::HOOK().write([&](const ExternMetadata*& slot) {
    // Metadata has no epoch because no snapshot carries it; each query reads this slot live.
    slot = &metadata;
    HAS_EXTERN_METADATA.store(true);
  });
}

void set_property_provider(const PropertyProvider& provider) {
  provider_slot::SLOT().write([&](const PropertyProvider*& slot) {
    slot = &provider;
    HAS_PROPERTY_PROVIDER.store(true);
    PROPERTY_EPOCH.fetch_add(1);
  });
}

bool has_property_provider() {
  if (!HAS_PROPERTY_PROVIDER.load()) return false;
  auto& reg = provider_slot::SLOT();
  std::shared_lock lock(reg.mu);
  return !reg.broken && reg.value != nullptr;
}

bool is_property_function(std::string_view name) {
  if (!HAS_PROPERTY_PROVIDER.load()) return false;
  auto& reg = provider_slot::SLOT();
  std::shared_lock lock(reg.mu);
  if (reg.broken || reg.value == nullptr) return false;
  // Runs with the read lock held, so an implementation must not install a provider from here: the
  // write lock would be requested by a thread that already holds the shared one.
  return reg.value->is_property(name);
}

bool extern_is_extern(std::string_view name) {
  MetadataRead r = read_metadata();
  return r.m != nullptr && r.m->is_extern(name);
}

std::optional<ExternDeriv> extern_deriv(std::string_view name) {
  MetadataRead r = read_metadata();
  if (r.m == nullptr) return std::nullopt;
  return r.m->deriv(name);
}

std::optional<std::string> extern_deriv_symbol(std::string_view name, uint32_t order) {
  MetadataRead r = read_metadata();
  if (r.m == nullptr) return std::nullopt;
  return r.m->deriv_symbol(name, order);
}

std::vector<std::string> extern_declared_names() {
  MetadataRead r = read_metadata();
  if (r.m == nullptr) return {};
  return r.m->declared_names();
}

bool extern_all_deterministic() {
  MetadataRead r = read_metadata();
  return r.m == nullptr || r.m->all_deterministic();
}

RuntimeContext RuntimeContext::capture(std::span<const ForeignObject> foreign_objects) {
  RuntimeContext ctx;
  ctx.foreign_objects = foreign_objects;
  // Suppose epoch 4 is read and a registration then moves it to 5 before the map is copied. The
  // snapshot pairs the new map with 4, and lookups merely take the slower live path. Read the
  // other way round, an old map could be paired with 5 and pass as current.
  ctx.builtins_epoch = BUILTINS_EPOCH.load();
  if (HAS_CUSTOM_BUILTINS.load()) {
    auto& reg = builtins::REG();
    std::shared_lock lock(reg.mu);
    if (!reg.broken) ctx.builtins = reg.value;
  }
  // Read after the map, so if the captured map holds an inline name, the flag set by that
  // registration is already visible.
  ctx.builtin_shadow = HAS_BUILTIN_SHADOW.load();
  ctx.property_epoch = PROPERTY_EPOCH.load();
  if (HAS_PROPERTY_PROVIDER.load()) {
    auto& reg = provider_slot::SLOT();
    std::shared_lock lock(reg.mu);
    if (!reg.broken) ctx.property_provider = reg.value;
  }
  ctx.extern_epoch = EXTERN_EPOCH.load();
  if (HAS_EXTERN_DISPATCH.load()) {
    auto& reg = extern_dispatch::HOOK();
    std::shared_lock lock(reg.mu);
    if (!reg.broken) ctx.extern_dispatch = reg.value;
  }
  return ctx;
}

std::optional<RuntimeBuiltin> find_builtin(const RuntimeContext* ctx, std::string_view name) {
  if (ctx != nullptr && BUILTINS_EPOCH.load() == ctx->builtins_epoch) {
    // A current snapshot gives the final answer without locking; a miss here does not fall through
    // to the live map.
    if (!ctx->builtins || ctx->builtins->empty()) return std::nullopt;
    auto it = ctx->builtins->find(name);
    if (it == ctx->builtins->end()) return std::nullopt;
    return it->second;
  }
  if (!HAS_CUSTOM_BUILTINS.load()) return std::nullopt;
  auto& reg = builtins::REG();
  std::shared_lock lock(reg.mu);
  if (reg.broken || !reg.value) return std::nullopt;
  auto it = reg.value->find(name);
  if (it == reg.value->end()) return std::nullopt;
  return it->second;
}

std::optional<CallAnswer> call_live_builtin(std::string_view name, std::span<const double> args) {
  if (!HAS_CUSTOM_BUILTINS.load()) return std::nullopt;
  auto& reg = builtins::REG();
  std::shared_lock lock(reg.mu);
  if (reg.broken || !reg.value) return std::nullopt;
  auto it = reg.value->find(name);
  if (it == reg.value->end()) return std::nullopt;
  // The function runs under the read lock, so it must not register a built-in itself. find_builtin
  // instead returns a copied pointer, which its caller invokes after the lock is gone.
  return it->second(args);
}

ExternDispatch current_extern_dispatch(const RuntimeContext* ctx) {
  if (ctx != nullptr && EXTERN_EPOCH.load() == ctx->extern_epoch) return ctx->extern_dispatch;
  if (!HAS_EXTERN_DISPATCH.load()) return nullptr;
  auto& reg = extern_dispatch::HOOK();
  std::shared_lock lock(reg.mu);
  return reg.broken ? nullptr : reg.value;
}

CallAnswer provider_call(const RuntimeContext* ctx, std::string_view name, std::span<const double> args) {
  if (ctx != nullptr && PROPERTY_EPOCH.load() == ctx->property_epoch) {
    if (ctx->property_provider == nullptr) return std::optional<double>{};
    // No lock is needed to reach this pointer, as an installed provider must live as long as the
    // process.
    return ctx->property_provider->call(name, args);
  }
  if (!HAS_PROPERTY_PROVIDER.load()) return std::optional<double>{};
  auto& reg = provider_slot::SLOT();
  std::shared_lock lock(reg.mu);
  if (reg.broken || reg.value == nullptr) return std::optional<double>{};
  return reg.value->call(name, args);
}

namespace detail {
void run_under_write_lock(Which which, void (*f)()) {
  // The generic parameter lets one lambda fit all four value types. The value is left untouched,
  // and neither flag nor epoch moves.
  auto run = [f](auto&) { f(); };
  switch (which) {
    case Which::Builtins: builtins::REG().write(run); break;
    case Which::ExternDispatch: extern_dispatch::HOOK().write(run); break;
    case Which::ExternMetadata: extern_metadata::HOOK().write(run); break;
    case Which::Provider: provider_slot::SLOT().write(run); break;
  }
}
}  // namespace detail

}  // namespace kivo_eval::registry
