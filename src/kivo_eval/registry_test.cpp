// Tests of the evaluator registries and RuntimeContext snapshots. The
// registries are process-wide and never shrink, so every test that installs
// something runs its body in a fresh child process.
#include "kivo_eval/registry.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_eval::registry {
namespace {

// Runs body in a freshly started copy of the test binary; the child's
// failures make it exit with 1.
template <class F>
void in_fresh_process(F body) {
  // Must be set before EXPECT_EXIT. The threadsafe style re-executes the binary, whereas the fast
  // style would fork this process along with whatever its registries already hold.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent judges the child by its exit status. A failed ASSERT in body returns from body
  // only, so the exit call still runs and reports 1.
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

CallAnswer answer_two(std::span<const double>) { return std::optional<double>(2.0); }
// Differs from answer_two so that a replaced function can be told from the one before it.
CallAnswer answer_three(std::span<const double>) { return std::optional<double>(3.0); }
CallAnswer hook_seven(std::string_view, std::span<const double>) { return std::optional<double>(7.0); }

// Knows only "rho". Other names get a successful result with no value, which is how a provider
// says it does not answer, as opposed to an error.
struct FixedProvider final : PropertyProvider {
  bool is_property(std::string_view name) const override { return name == "rho"; }
  CallAnswer call(std::string_view name, std::span<const double>) const override {
    if (name == "rho") return std::optional<double>(1000.0);
    return std::optional<double>{};
  }
};

// Declares one function, "f", and reports false for all_deterministic. The default is true, so the
// answer shows whether a query reached this object.
struct FixedMetadata final : ExternMetadata {
  bool is_extern(std::string_view name) const override { return name == "f"; }
  std::optional<ExternDeriv> deriv(std::string_view name) const override {
    if (name != "f") return std::nullopt;
    ExternDeriv d;
    d.inputs = {"x"};
    d.symbol_orders = {1};
    return d;
  }
  std::optional<std::string> deriv_symbol(std::string_view name, uint32_t order) const override {
    if (name == "f" && order == 1) return std::string("__kivo_extern_d1_f");
    return std::nullopt;
  }
  std::vector<std::string> declared_names() const override { return {"f"}; }
  bool all_deterministic() const override { return false; }
};

// A plain function, because run_under_write_lock takes a function pointer.
void throw_inside() { throw std::runtime_error("failure under the write lock"); }

TEST(Registry, DefaultsWithNothingInstalled) {
  in_fresh_process([] {
    EXPECT_TRUE(extern_all_deterministic());
    EXPECT_TRUE(extern_declared_names().empty());
    EXPECT_FALSE(extern_is_extern("f"));
    EXPECT_FALSE(extern_deriv("f").has_value());
    EXPECT_FALSE(extern_deriv_symbol("f", 1).has_value());
    EXPECT_FALSE(is_property_function("rho"));
    EXPECT_FALSE(has_property_provider());
    const RuntimeContext ctx = RuntimeContext::capture();
    EXPECT_EQ(ctx.builtins, nullptr);
    EXPECT_EQ(ctx.property_provider, nullptr);
    EXPECT_EQ(ctx.extern_dispatch, nullptr);
    EXPECT_FALSE(ctx.builtin_shadow);
    // find_builtin knows only functions registered at run time, so even the name of an ordinary
    // math function is absent here.
    EXPECT_FALSE(find_builtin(&ctx, "sin").has_value());
    const std::vector<double> args{1.0};
    auto r = provider_call(&ctx, "rho", args);
    // With no provider the call succeeds and carries no value; it is not an error.
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  });
}

TEST(Registry, ShadowFlagAndEpochRuleForBuiltins) {
  in_fresh_process([] {
    const RuntimeContext before = RuntimeContext::capture();
    register_builtin("my_fn", answer_two);
    EXPECT_FALSE(HAS_BUILTIN_SHADOW.load()) << "my_fn is not an inline name";
    register_builtin("sin", answer_two);
    EXPECT_TRUE(HAS_BUILTIN_SHADOW.load());
    // Each registration adds one, whether or not the name is inline.
    EXPECT_EQ(BUILTINS_EPOCH.load(), before.builtins_epoch + 2);
    // The old snapshot keeps its flag but sees the registration through the
    // moved epoch.
    EXPECT_FALSE(before.builtin_shadow);
    // The recorded epoch is two behind, so the lookup leaves the snapshot's null map alone and
    // reads the live one.
    auto f = find_builtin(&before, "sin");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, &answer_two);
    const RuntimeContext after = RuntimeContext::capture();
    EXPECT_TRUE(after.builtin_shadow);
    ASSERT_NE(after.builtins, nullptr);
    EXPECT_EQ(after.builtins->size(), 2u);
    // Re-registering replaces the function and moves the epoch again.
    register_builtin("sin", answer_three);
    // Replacing a function leaves the map at two entries, so only the epoch tells older snapshots
    // that something changed.
    EXPECT_EQ(BUILTINS_EPOCH.load(), after.builtins_epoch + 1);
    EXPECT_EQ(*find_builtin(&after, "sin"), &answer_three);
    // The snapshot's share raised the use count to 2, so the second "sin" went into a fresh copy
    // of the map.
    EXPECT_EQ(after.builtins->at("sin"), &answer_two) << "a snapshot keeps its map";
    const std::vector<double> args;
    auto live = call_live_builtin("sin", args);
    ASSERT_TRUE(live.has_value());
    // The first dereference opens the lookup's optional and the second the call result, leaving an
    // optional double to compare with 3.0.
    EXPECT_EQ(**live, 3.0);
    EXPECT_FALSE(call_live_builtin("cos", args).has_value());
  });
}

TEST(Registry, BuiltinMapIsCopiedOnlyWhileSharesAreHeld) {
  in_fresh_process([] {
    register_builtin("a", answer_two);
    const void* first = nullptr;
    {
      // This snapshot dies at the closing brace, which brings the map's use count back to 1 before
      // "b" is registered.
      const RuntimeContext ctx = RuntimeContext::capture();
      // Kept as a bare address for comparison only; a shared pointer here would hold a share and
      // force the copy.
      first = ctx.builtins.get();
    }
    register_builtin("b", answer_two);  // no snapshot alive: changed in place
    RuntimeContext held = RuntimeContext::capture();
    // The same address as before "b" was added shows that the map was changed in place.
    EXPECT_EQ(held.builtins.get(), first);
    register_builtin("c", answer_two);  // `held` shares the map: copied
    const RuntimeContext now = RuntimeContext::capture();
    EXPECT_NE(now.builtins.get(), held.builtins.get());
    // The older snapshot must not see "c", while the one taken afterwards must.
    EXPECT_EQ(held.builtins->count("c"), 0u);
    EXPECT_EQ(now.builtins->count("c"), 1u);
  });
}

TEST(Registry, ProviderAndHookSeenByOlderSnapshots) {
  in_fresh_process([] {
    // Static because the registry stores only the address, which has to stay valid after this body
    // returns.
    static const FixedProvider provider;
    const RuntimeContext before = RuntimeContext::capture();
    set_property_provider(provider);
    set_extern_dispatch(hook_seven);
    EXPECT_TRUE(has_property_provider());
    EXPECT_TRUE(is_property_function("rho"));
    EXPECT_FALSE(is_property_function("cp"));
    // The snapshot's own field never changes; the calls below reach the new provider and hook
    // because the epochs have moved on.
    EXPECT_EQ(before.property_provider, nullptr);
    const std::vector<double> args{1.0};
    auto r = provider_call(&before, "rho", args);
    ASSERT_TRUE(r.ok() && r->has_value());
    // Here the first dereference opens the result and the second the optional, giving the double
    // itself.
    EXPECT_EQ(**r, 1000.0);
    EXPECT_EQ(current_extern_dispatch(&before), &hook_seven);
    const RuntimeContext after = RuntimeContext::capture();
    EXPECT_EQ(after.property_provider, &provider);
    EXPECT_EQ(after.extern_dispatch, &hook_seven);
    EXPECT_EQ(after.property_epoch, before.property_epoch + 1);
    EXPECT_EQ(after.extern_epoch, before.extern_epoch + 1);
  });
}

TEST(Registry, MetadataQueriesPassThrough) {
  in_fresh_process([] {
    static const FixedMetadata metadata;
    set_extern_metadata(metadata);
    EXPECT_TRUE(extern_is_extern("f"));
    EXPECT_FALSE(extern_is_extern("g"));
    EXPECT_FALSE(extern_all_deterministic());
    EXPECT_EQ(extern_declared_names(), std::vector<std::string>{"f"});
    EXPECT_EQ(extern_deriv_symbol("f", 1), std::optional<std::string>("__kivo_extern_d1_f"));
    // The metadata is installed and gives this absent answer itself, unlike the default returned
    // when nothing is installed.
    EXPECT_FALSE(extern_deriv_symbol("f", 2).has_value());
    auto d = extern_deriv("f");
    ASSERT_TRUE(d.has_value());
    // FixedMetadata leaves the step fields alone, so these are the defaults of ExternDeriv carried
    // through the query.
    EXPECT_EQ(d->fd_step, 1e-6);
    EXPECT_TRUE(d->fd_relative);
  });
}

TEST(Registry, BrokenRegistriesReadAsEmptyAndSkipWrites) {
  in_fresh_process([] {
    static const FixedProvider provider;
    static const FixedMetadata metadata;
    register_builtin("a", answer_two);
    set_property_provider(provider);
    set_extern_metadata(metadata);
    // All four slots are filled before any is broken. The presence flags therefore stay true, and
    // the empty answers below come from the broken mark rather than from an unset flag.
    set_extern_dispatch(hook_seven);
    using detail::Which;
    for (Which w : {Which::Builtins, Which::Provider, Which::ExternMetadata, Which::ExternDispatch}) {
      // The exception has to come out of the write as well as leave the mark behind.
      EXPECT_THROW(detail::run_under_write_lock(w, throw_inside), std::runtime_error);
    }
    const uint64_t epoch = BUILTINS_EPOCH.load();
    register_builtin("b", answer_two);
    EXPECT_EQ(BUILTINS_EPOCH.load(), epoch) << "a write into a broken registry is skipped";
    const RuntimeContext ctx = RuntimeContext::capture();
    EXPECT_EQ(ctx.builtins, nullptr);
    EXPECT_EQ(ctx.property_provider, nullptr);
    EXPECT_EQ(ctx.extern_dispatch, nullptr);
    // A null context forces the live path, so this checks the broken test in the lookup itself and
    // not the one in capture.
    EXPECT_FALSE(find_builtin(nullptr, "a").has_value());
    EXPECT_FALSE(has_property_provider());
    EXPECT_FALSE(is_property_function("rho"));
    EXPECT_FALSE(extern_is_extern("f"));
    // The installed metadata would say false, so true proves that it is no longer consulted.
    EXPECT_TRUE(extern_all_deterministic());
    EXPECT_TRUE(extern_declared_names().empty());
    EXPECT_EQ(current_extern_dispatch(nullptr), nullptr);
  });
}

// Needs no child process, since covers works on a local value and touches no registry.
TEST(Registry, ExternDerivCovers) {
  struct Case {
    std::string label;
    ExternDeriv d;
    std::string input;
    bool want;
  };
  auto make = [](std::vector<std::string> inputs, std::vector<std::string> partial_names,
                 std::vector<std::string> zeros, std::vector<uint32_t> orders) {
    ExternDeriv d;
    d.inputs = std::move(inputs);
    // covers compares only the names of partials, so a constant serves as the expression for each.
    for (auto& n : partial_names) d.partials.emplace_back(n, kivo_core::RExpr::constant(1.0));
    d.zero_inputs = std::move(zeros);
    d.symbol_orders = std::move(orders);
    return d;
  };
  // With {x, y} and symbol order 1, x is not covered, because a first-order symbol counts only for
  // a single input. Adding a partial for y covers y, as partials are checked before symbols. A
  // partial named "Y" does nothing for "y".
  const std::vector<Case> cases = {
      {"one input, first-order symbol", make({"x"}, {}, {}, {1}), "x", true},
      {"two inputs, first-order symbol", make({"x", "y"}, {}, {}, {1}), "x", false},
      {"two inputs, second-order symbol only", make({"x"}, {}, {}, {2}), "x", false},
      {"partial given", make({"x", "y"}, {"y"}, {}, {1}), "y", true},
      {"declared zero", make({"x", "y"}, {}, {"x"}, {}), "x", true},
      {"byte-for-byte names", make({"x", "y"}, {"Y"}, {}, {}), "y", false},
      {"nothing declared", make({"x"}, {}, {}, {}), "x", false},
  };
  for (const Case& c : cases) {
    // Adds the label to a failure message; EXPECT lets the remaining cases run after one fails.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.d.covers(c.input), c.want);
  }
}

}  // namespace
}  // namespace kivo_eval::registry
