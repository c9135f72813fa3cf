// Installation of declared external functions: notices, the declaration
// table, metadata answers, derived derivative functions and dispatch.
#include "kivo_extern/extern_ffi.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kivo_extern/test_support.hpp"

namespace kivo_extern::extern_ffi {
namespace {

namespace ast = kivo_syntax::ast;
namespace se = kivo_core::surface_expr;
namespace fs = std::filesystem;
using kivo_core::RExpr;

// Builds function definitions in memory, installs them and checks the notices, the metadata and
// real calls into a small test library. ext makes a bound external function whose inputs have no
// type text, so they count as Real, and deriv makes an empty derivative block that a test then
// fills. The declaration table is shared by the whole process, so each Install test installs its
// own definitions before its first check and depends on nothing an earlier test left behind.
ast::FunctionDef ext(std::string name, std::string symbol, std::vector<std::string> inputs,
                     std::optional<std::string> dir = KIVO_TEST_LIB_DIR) {
  ast::FunctionDef f;
  f.name = std::move(name);
  f.kind = ast::FunctionKind::External;
  for (auto& i : inputs) {
    f.input_names.push_back(i);
    f.inputs.push_back({i, std::nullopt, std::nullopt});
  }
  f.extern_decl = ast::ExternDecl{};
  f.extern_decl->library = "libkivo_test_extern_fns.so";
  f.extern_decl->symbol = std::move(symbol);
  f.source_dir = std::move(dir);
  return f;
}

ast::DerivDecl deriv(ast::DerivMode mode) {
  ast::DerivDecl d;
  d.mode = mode;
  return d;
}

TEST(Install, EmptyDocumentClearsTable) {
  // Gives the empty installation that follows something to clear.
  install(std::vector<ast::FunctionDef>{ext("a", "k_r", {"x"})}, {});
  install({}, {});
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(declared_names().empty());
  EXPECT_TRUE(all_deterministic());
  EXPECT_FALSE(BACKEND.is_extern("a"));
  auto r = call("a", std::vector<double>{1});
  // An undeclared name is no error: the result succeeds but holds no value, which tells it apart
  // from a call that failed.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

// Four bound functions give five notices, because "serial" earns one for its locking and one for
// its missing derivative. Notices follow definition order, whereas declared_names comes back
// sorted.
TEST(Install, NoticesInOrder) {
  std::vector<ast::FunctionDef> defs;
  defs.push_back(ext("serial", "k_r", {"x"}));
  defs.back().extern_decl->thread_safe = false;
  defs.push_back(ext("fd", "k_r", {"x"}));
  defs.back().derivative = deriv(ast::DerivMode::Fd);
  defs.push_back(ext("op", "k_r", {"x"}));
  defs.back().derivative = deriv(ast::DerivMode::Opaque);
  defs.push_back(ext("an", "k_rr", {"x", "y"}));
  defs.back().derivative = deriv(ast::DerivMode::Analytic);
  // Covers x only, so y is the input that must be reported as declining to FD.
  defs.back().derivative->partials.emplace_back("x", se::Expr::mul(se::Expr::num(10), se::Expr::ref({"y"})));
  // Skipped without a notice: a pure function, and an external one without binding.
  ast::FunctionDef pure;
  pure.name = "pure";
  defs.push_back(pure);
  ast::FunctionDef unbound = ext("unbound", "k_r", {"x"});
  // Without its binding the function is left out of the table, although its kind is still
  // External.
  unbound.extern_decl.reset();
  defs.push_back(unbound);
  install(defs, {});
  const std::vector<std::string> want = {
      "extern 'serial': threadSafe=\"false\" → calls serialised on symbol `k_r`",
      "extern 'serial': no <derivative> → opaque derivative (must not be used to build a parsed Jacobian)",
      "extern 'fd': derivative mode=\"fd\" → the engine finite-differences this function",
      "extern 'op': derivative mode=\"opaque\" → opaque derivative (reported)",
      "extern 'an': analytic derivative has no <partial>/<derivativeSymbol> for input 'y' → that input "
      "declines to FD",
  };
  EXPECT_EQ(notices(), want);
  EXPECT_EQ(declared_names(), (std::vector<std::string>{"an", "fd", "op", "serial"}));
  EXPECT_TRUE(all_deterministic());
  auto d = BACKEND.deriv("an");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, 0);
  ASSERT_EQ(d->partials.size(), 1u);
  // The partial is held over input positions: 10 * input 1.
  EXPECT_EQ(d->partials[0].second, RExpr::mul(RExpr::constant(10), RExpr::sym(kivo_core::SymId(1))));
  EXPECT_EQ(BACKEND.deriv("fd")->mode, 1);
  EXPECT_EQ(BACKEND.deriv("op")->mode, 2);
  // No derivative block means no entry at all, which differs from an opaque one with mode 2.
  EXPECT_FALSE(BACKEND.deriv("serial"));
  auto r = call("an", std::vector<double>{1, 2});
  ASSERT_TRUE(r) << r.error();
  // The fallback of -1 makes a missing answer fail the comparison too.
  EXPECT_EQ(r->value_or(-1), 12.0);
}

// "g" declares orders 2, 1, 1 and gets one derived function, for order 1. "h" declares order 2
// alone and gets none.
TEST(Install, DerivativeSymbolOrders) {
  std::vector<ast::FunctionDef> defs;
  defs.push_back(ext("g", "k_r", {"x"}));
  defs.back().derivative = deriv(ast::DerivMode::Analytic);
  defs.back().derivative->symbols.push_back({"k_i", 2, {}});
  // Names a symbol the library does not export, so the error text of a later call shows which
  // order-1 entry was picked.
  defs.back().derivative->symbols.push_back({"k_const_missing", 1, {}});
  defs.back().derivative->symbols.push_back({"k_other", 1, {}});
  defs.back().fd = ast::FdSettings{1e-4, false};
  defs.push_back(ext("h", "k_r", {"x"}));
  defs.back().derivative = deriv(ast::DerivMode::Analytic);
  defs.back().derivative->symbols.push_back({"k_r", 2, {}});
  install(defs, {});
  EXPECT_EQ(declared_names(), (std::vector<std::string>{"__kivo_extern_d1_g", "g", "h"}));
  // Both plain functions are deterministic; the derived one alone turns the answer to false.
  EXPECT_FALSE(all_deterministic());
  EXPECT_EQ(BACKEND.deriv_symbol("g", 1), std::optional<std::string>("__kivo_extern_d1_g"));
  EXPECT_EQ(BACKEND.deriv_symbol("g", 2), std::nullopt);
  // Order 2 is declared for "h" but has no function in the table, while order 1 in the next check
  // is not declared at all.
  EXPECT_EQ(BACKEND.deriv_symbol("h", 2), std::nullopt);
  EXPECT_EQ(BACKEND.deriv_symbol("h", 1), std::nullopt);
  auto d = BACKEND.deriv("g");
  ASSERT_TRUE(d);
  // Document order and the repeated 1 are both kept.
  EXPECT_EQ(d->symbol_orders, (std::vector<uint32_t>{2, 1, 1}));
  EXPECT_EQ(d->fd_step, 1e-4);
  EXPECT_FALSE(d->fd_relative);
  // The first order-1 symbol counts.
  auto r = call("__kivo_extern_d1_g", std::vector<double>{1});
  // install accepted the bad symbol without complaint; the failure shows up only when the function
  // is called.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("UnknownSymbol: `k_const_missing`"), std::string::npos) << r.error();
}

// The derived derivative function lives in the function's library and is
// found beside the declaring document, like the function itself.
TEST(Install, DerivedFunctionUsesTheDocumentFolder) {
  std::vector<ast::FunctionDef> defs;
  defs.push_back(ext("g", "k_r", {"x"}));
  defs.back().derivative = deriv(ast::DerivMode::Analytic);
  defs.back().derivative->symbols.push_back({"k_sleep", 1, {}});  // answers its argument
  install(defs, {});  // no search folders: only the document's folder finds the library
  auto f = call("g", std::vector<double>{1.5});
  ASSERT_TRUE(f) << f.error();
  // k_r doubles 1.5 to 3, while k_sleep hands 1.5 back, so the two results prove that each name
  // reached its own symbol.
  EXPECT_EQ(f->value_or(-1), 3.0);
  auto d = call("__kivo_extern_d1_g", std::vector<double>{1.5});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->value_or(-1), 1.5);
}

TEST(Install, LaterDefinitionWinsAndNoticesStay) {
  std::vector<ast::FunctionDef> defs;
  defs.push_back(ext("f", "k_r", {"x"}));
  defs.push_back(ext("f", "k_i", {"n"}));
  // With the integer type 2.9 reaches k_i as 2. Had the first definition won, k_r would have
  // answered 5.8.
  defs.back().inputs[0].type = "int";
  install(defs, {});
  // One "no <derivative>" notice from each definition, including the one that was replaced.
  EXPECT_EQ(notices().size(), 2u);
  auto r = call("f", std::vector<double>{2.9});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(-1), 2.0);
}

TEST(Install, SearchDirsAndErrors) {
  std::vector<ast::FunctionDef> defs;
  // No document folder here, so the library can be found only through the search folders.
  defs.push_back(ext("f", "k_r", {"x"}, std::nullopt));
  defs.push_back(ext("nan", "k_nan", {}, std::nullopt));
  // The first folder does not exist, which checks that the search moves on to the second.
  install(defs, std::vector<std::string>{"/nonexistent", KIVO_TEST_LIB_DIR});
  auto r = call("f", std::vector<double>{4});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(-1), 8.0);
  EXPECT_TRUE(detail::thread_has_registry());
  // Installed functions treat non-finite results as failures.
  auto n = call("nan", std::vector<double>{});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(),
            "[KIVO-F016] extern function 'nan' (symbol `k_nan`) returned NaN — non-finite output is a "
            "failure for an external object, never a silent value");
  auto a = call("f", std::vector<double>{});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "extern function 'f' takes 1 argument(s), got 0");
  // A new installation drops this thread's registry.
  install({}, {});
  EXPECT_FALSE(detail::thread_has_registry());
  // Through the evaluator's registry.
  install(defs, std::vector<std::string>{KIVO_TEST_LIB_DIR});
  EXPECT_TRUE(kivo_eval::registry::extern_is_extern("f"));
  auto hook = kivo_eval::registry::current_extern_dispatch(nullptr);
  ASSERT_NE(hook, nullptr);
  auto h = hook("f", std::vector<double>{1});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->value_or(-1), 2.0);
}

// Input "b" is second in the list and so becomes symbol 1. An unknown name, a two-part reference
// or a string literal anywhere in the expression makes the whole conversion come back empty.
TEST(PartialOverPositions, Conversions) {
  const std::vector<std::string> inputs = {"a", "b"};
  EXPECT_EQ(partial_over_positions(se::Expr::call("sin", {se::Expr::ref({"b"})}), inputs),
            std::optional<RExpr>(RExpr::call("sin", {RExpr::sym(kivo_core::SymId(1))})));
  EXPECT_EQ(partial_over_positions(se::Expr::ref({"c"}), inputs), std::nullopt);
  EXPECT_EQ(partial_over_positions(se::Expr::ref({"a", "b"}), inputs), std::nullopt);
  EXPECT_EQ(partial_over_positions(se::Expr::add(se::Expr::num(1), se::Expr::str("s")), inputs), std::nullopt);
}

}  // namespace
}  // namespace kivo_extern::extern_ffi
