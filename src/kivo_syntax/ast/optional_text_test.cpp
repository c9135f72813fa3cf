#include "kivo_syntax/ast/optional_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace kivo_syntax::ast {
namespace {

// The record field reads and writes as the std::optional<std::string> it
// replaces: presence and value survive every way in and out.
TEST(OptionalText, KeepsPresenceAndValueThroughEveryConversion) {
  const std::optional<std::string> cases[] = {std::nullopt, std::string(), std::string("a.b"),
                                              std::string(100, 'x')};
  for (const std::optional<std::string>& c : cases) {
    const OptionalText from_optional = c;
    EXPECT_EQ(from_optional.has_value(), c.has_value());
    EXPECT_TRUE(from_optional == c);
    const std::optional<std::string> back = from_optional;
    EXPECT_EQ(back, c);
    EXPECT_EQ(from_optional.value_or("-"), c.value_or("-"));

    std::optional<std::string> moved_in = c;
    OptionalText assigned = "old";
    assigned = std::move(moved_in);
    EXPECT_TRUE(assigned == c);
    const std::optional<std::string> moved_out = std::move(assigned);
    EXPECT_EQ(moved_out, c);
  }
}

// Copies own their text: changing one leaves the other as it was.
TEST(OptionalText, CopiesAreIndependent) {
  OptionalText a = std::string("left");
  OptionalText b = a;
  *b += "-changed";
  EXPECT_EQ(*a, "left");
  EXPECT_EQ(*b, "left-changed");
  b = a;
  EXPECT_TRUE(a == b);
  a.reset();
  EXPECT_FALSE(a);
  EXPECT_TRUE(a == std::nullopt);
  EXPECT_EQ(*b, "left");
  a = b;
  b = std::nullopt;
  EXPECT_EQ(a.value(), "left");
  EXPECT_THROW((void)b.value(), std::bad_optional_access);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace kivo_syntax::ast
