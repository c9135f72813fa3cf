// Process-wide evaluator registries (run-time built-ins, external dispatch,
// external-function metadata, property provider) and the RuntimeContext snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_syntax/ast/functions.hpp"

namespace kivo_eval::registry {

using kivo_core::RExpr;
using kivo_syntax::ast::ForeignObject;

// What a run-time function answers: an error text, or a value; an absent
// value means "this source does not answer for this name / these arguments".
using CallAnswer = kivo_core::Result<std::optional<double>, std::string>;

// A run-time built-in: argument values in, answer out.
using RuntimeBuiltin = CallAnswer (*)(std::span<const double> args);
// The external-dispatch hook: (function name, argument values).
using ExternDispatch = CallAnswer (*)(std::string_view name, std::span<const double> args);

// Name -> run-time built-in; std::less<> allows lookup by string_view.
using BuiltinMap = std::map<std::string, RuntimeBuiltin, std::less<>>;

// Derivative declaration of one external function.
struct ExternDeriv {
  std::vector<std::string> inputs;
  std::vector<std::pair<std::string, RExpr>> partials;
  std::vector<std::string> zero_inputs;
  std::vector<uint32_t> symbol_orders;
  double fd_step = 1e-6;
  bool fd_relative = true;
  // 0 analytic, 1 finite differences, 2 opaque.
  uint8_t mode = 0;

  // True when the analytic declaration gives a derivative with respect to
  // `input`: declared zero, has a partial, or (with a first-order derivative
  // symbol) the function has exactly one input.
  bool covers(std::string_view input) const;
};

// Metadata of the document's external functions. Operations are called
// concurrently from any thread while the registry's read lock is held, so
// implementations must be safe for concurrent const use.
class ExternMetadata {
 public:
  virtual ~ExternMetadata() = default;
  virtual bool is_extern(std::string_view name) const = 0;
  virtual std::optional<ExternDeriv> deriv(std::string_view name) const = 0;
  // Name of the derivative function declared for that order; generated names
  // have the form "__kivo_extern_d{order}_{name}".
  virtual std::optional<std::string> deriv_symbol(std::string_view name, uint32_t order) const = 0;
  virtual std::vector<std::string> declared_names() const = 0;
  virtual bool all_deterministic() const = 0;
};

// The property provider. Same concurrency contract as ExternMetadata.
class PropertyProvider {
 public:
  virtual ~PropertyProvider() = default;
  virtual bool is_property(std::string_view name) const = 0;
  // Absent value: the name is not a property of this provider.
  virtual CallAnswer call(std::string_view name, std::span<const double> args) const = 0;
};

// Epoch counters (start at 0, +1 per registration or installation).
extern std::atomic<uint64_t> BUILTINS_EPOCH;
extern std::atomic<uint64_t> EXTERN_EPOCH;
extern std::atomic<uint64_t> PROPERTY_EPOCH;

// Presence flags: false at start, set under the registry's write lock, never
// cleared. Read without locking.
extern std::atomic<bool> HAS_CUSTOM_BUILTINS;
extern std::atomic<bool> HAS_EXTERN_DISPATCH;
extern std::atomic<bool> HAS_EXTERN_METADATA;
extern std::atomic<bool> HAS_PROPERTY_PROVIDER;
// Set when a run-time built-in is registered under a name the tapes run inline.
extern std::atomic<bool> HAS_BUILTIN_SHADOW;

// Registration. Each takes its registry's write lock; a broken registry
// (a failure was raised while its write lock was held) skips the update.
// Registering an existing name replaces its function.
void register_builtin(std::string_view name, RuntimeBuiltin f);
void set_extern_dispatch(ExternDispatch hook);
// The metadata and the provider must live for the rest of the process.
void set_extern_metadata(const ExternMetadata& metadata);
void set_property_provider(const PropertyProvider& provider);

// Queries; they never fail and answer their default when nothing is
// installed or the registry is broken.
bool has_property_provider();                       // false
bool is_property_function(std::string_view name);   // false
bool extern_is_extern(std::string_view name);       // false
std::optional<ExternDeriv> extern_deriv(std::string_view name);  // absent
std::optional<std::string> extern_deriv_symbol(std::string_view name, uint32_t order);  // absent
std::vector<std::string> extern_declared_names();   // empty
bool extern_all_deterministic();                    // true

// Snapshot of the registries for one batch of evaluations; copied into every
// Env of the batch. Owns one share of the built-in map.
struct RuntimeContext {
  std::span<const ForeignObject> foreign_objects;
  uint64_t builtins_epoch = 0;
  std::shared_ptr<const BuiltinMap> builtins;
  uint64_t property_epoch = 0;
  const PropertyProvider* property_provider = nullptr;
  uint64_t extern_epoch = 0;
  ExternDispatch extern_dispatch = nullptr;
  bool builtin_shadow = false;

  // Each epoch is read before its registry, so a racing registration can only
  // make the snapshot stale, never make a snapshot missing it look current.
  static RuntimeContext capture(std::span<const ForeignObject> foreign_objects = {});
};

// Lookups through a snapshot with the epoch rule: the snapshot's value while
// the registry's epoch still equals the recorded one, else the live value
// under the read lock. A null ctx reads the live registries.
std::optional<RuntimeBuiltin> find_builtin(const RuntimeContext* ctx, std::string_view name);
ExternDispatch current_extern_dispatch(const RuntimeContext* ctx);
// Looks `name` up in the live built-in registry and, when found, calls it
// while the read lock is held; absent when not found, never registered or
// broken.
std::optional<CallAnswer> call_live_builtin(std::string_view name, std::span<const double> args);

// Calls `call` of the provider chosen by the epoch rule (holding the slot's
// read lock when the live slot is used); no provider answers no value.
CallAnswer provider_call(const RuntimeContext* ctx, std::string_view name, std::span<const double> args);

namespace detail {
// Which registry a test breaks.
enum class Which { Builtins, ExternDispatch, ExternMetadata, Provider };
// Runs `f` under the registry's write lock, marking it broken when f throws
// (the exception is re-raised). For tests of the broken-registry behaviour.
void run_under_write_lock(Which which, void (*f)());
}  // namespace detail

}  // namespace kivo_eval::registry
