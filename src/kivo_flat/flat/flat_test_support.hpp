// Shared fixtures of the flattening-rewrite tests: a resolved model set from
// a small document, parsed expressions and rendered rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include "kivo_core/sink.hpp"
#include <stdexcept>
#include <gtest/gtest.h>

#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_flat::flat::test_support {

inline kivo_hir::Hir hir_of(std::string_view text) {
  auto doc = kivo_syntax::parser::parse_str(text);
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : fmt::format("{}", doc.error()));
  if (!doc.ok()) return kivo_hir::Hir{};
  kivo_core::sink::Capture quiet;  // resolution notes are not under test
  auto hir = kivo_hir::resolve(*doc);
  EXPECT_TRUE(hir.ok()) << (hir.ok() ? "" : fmt::format("{}", hir.error()));
  return hir.ok() ? std::move(hir).value() : kivo_hir::Hir{};
}

inline kivo_core::Expr expr_of(std::string_view text) {
  auto r = kivo_syntax::expr::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : kivo_core::Expr::num(0);
}

inline const kivo_hir::Model& model_named(const kivo_hir::Hir& hir, std::string_view name) {
  for (const auto& m : hir.models) {
    if (m.name == name) return m;
  }
  throw std::logic_error("no model of that name in the test document");
}

// The resolved set of a small document, its model "M" and an empty flat
// model, seen from the instance "m".
struct ModelFixture {
  kivo_hir::Hir hir;
  const kivo_hir::Model& model;
  Flat flat;
  std::vector<std::string> scope{"m"};
  explicit ModelFixture(std::string_view doc) : hir(hir_of(doc)), model(model_named(hir, "M")) {}
};

// Registers an array variable with element symbols path_1 .. path_n.
inline void add_array(Flat& flat, std::vector<std::string> path, size_t n) {
  std::vector<kivo_core::SymId> elems;
  for (size_t i = 1; i <= n; ++i) {
    std::vector<std::string> p = path;
    p.back() += fmt::format("_{}", i);
    elems.push_back(flat.symbols.intern(std::move(p)));
  }
  flat.array_dims.insert_or_assign(path, std::vector<size_t>{n});
  flat.arrays.insert_or_assign(std::move(path), std::move(elems));
}

inline std::string rows_text(const Flat& flat) {
  std::vector<std::string> out;
  for (const auto& r : flat.eqs) out.push_back(r.render(flat.symbols));
  return fmt::format("{}", fmt::join(out, "\n"));
}

}  // namespace kivo_flat::flat::test_support
