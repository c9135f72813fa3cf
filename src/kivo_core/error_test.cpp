// Result values and the context chain of Error.
#include "kivo_core/error.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace kivo_core {
namespace {

// Zero counts as a failure too, which `check(0)` relies on below.
Result<int, Error> parse_positive(int v) {
  if (v <= 0) return err(Error("value must be positive"));
  return v;
}

Result<int, Error> doubled(int v) {
  // A failure leaves the function here, already carrying the context line; only a success reaches
  // the doubling.
  KIVO_TRY_ASSIGN(int x, with_context(parse_positive(v), "while doubling"));
  return 2 * x;
}

Result<void, Error> check(int v) {
  // The doubled number is dropped; only the failure matters, and it is passed on to a result that
  // holds no value.
  KIVO_TRY(doubled(v));
  return Ok{};
}

TEST(Result, ValueAndErrorPaths) {
  auto good = doubled(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 8);

  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().render(), "while doubling: value must be positive");
  // Asking a failed result for its value throws instead of returning something unusable.
  EXPECT_THROW((void)bad.value(), std::logic_error);

  EXPECT_TRUE(check(1).ok());
  auto failed = check(0);
  ASSERT_FALSE(failed.ok());
  // `message()` gives the innermost text alone, so the "while doubling" line does not appear in
  // it.
  EXPECT_EQ(failed.error().message(), "value must be positive");
}

TEST(Result, SameValueAndErrorTypeAndMoveOnlyValues) {
  Result<std::string, std::string> a = std::string("v");
  // With one type on both sides the type cannot tell the outcomes apart; wrapping in `err` marks
  // the failure.
  Result<std::string, std::string> b = err(std::string("e"));
  EXPECT_TRUE(a.ok());
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "e");

  Result<std::unique_ptr<int>, Error> p = std::make_unique<int>(3);
  // The result is moved from because a `unique_ptr` cannot be copied out.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 3);
}

TEST(Error, ChainIsOutermostFirst) {
  Error e("no such file");
  // On a named error each call returns a reference to `e` itself, so the chained calls both extend
  // it, and the line added last comes out first.
  e.add_context("read model.kivo").add_context("load document");
  EXPECT_EQ(e.render(), "load document: read model.kivo: no such file");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"load document", "read model.kivo", "no such file"}));
  EXPECT_EQ(Error("plain").render(), "plain");
}

}  // namespace
}  // namespace kivo_core
