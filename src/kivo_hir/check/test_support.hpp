// Helpers shared by the tests of the rule checks: resolved documents from a
// body of elements, and findings as one comparable line each.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/diag.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check::test_support {

using Lines = std::vector<std::string>;

// The document `<kivo name="d">body</kivo>`, parsed; a body that does not
// parse fails the test and gives an empty document.
inline kivo_syntax::ast::Document parsed(std::string_view body) {
  auto doc = kivo_syntax::parser::parse_str(fmt::format(R"(<kivo name="d">{}</kivo>)", body));
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : fmt::format("{}", doc.error()));
  return doc.ok() ? std::move(doc).value() : kivo_syntax::ast::Document{};
}

// The same document resolved; a resolution failure fails the test.
inline Hir resolved(std::string_view body) {
  auto hir = resolve(parsed(body));
  EXPECT_TRUE(hir.ok()) << (hir.ok() ? "" : fmt::format("{}", hir.error()));
  return hir.ok() ? std::move(hir).value() : Hir{};
}

// One line per finding: severity, code, location, message, advice, count.
inline Lines lines(const kivo_core::diag::Findings& f) {
  Lines out;
  for (const kivo_core::diag::VerifyError& e : f.items())
    out.push_back(fmt::format("{} {} | {} | {} | {} | x{}", e.severity, e.code, e.location,
                              e.message, e.advice, e.count));
  return out;
}

inline std::string joined(const Lines& l) { return fmt::format("{}", fmt::join(l, "\n")); }

}  // namespace kivo_hir::check::test_support
