#include "kivo_syntax/ast/boxed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {
namespace {

// The boxed value reads and writes as the std::optional it replaces:
// presence and value survive every way in and out.
TEST(Boxed, KeepsPresenceAndValueThroughEveryConversion) {
  const std::optional<Value> cases[] = {std::nullopt, Value{Value::Num{-0.5}}, Value{Value::Text{std::string()}},
                                        Value{Value::Text{std::string(100, 'x')}}};
  for (const std::optional<Value>& c : cases) {
    const Boxed<Value> from_optional = c;
    EXPECT_EQ(from_optional.has_value(), c.has_value());
    EXPECT_TRUE(from_optional == c);
    const std::optional<Value> back = from_optional;
    EXPECT_EQ(back, c);

    std::optional<Value> moved_in = c;
    Boxed<Value> assigned = Value{Value::Bool{true}};
    assigned = std::move(moved_in);
    EXPECT_TRUE(assigned == c);
    const std::optional<Value> moved_out = std::move(assigned);
    EXPECT_EQ(moved_out, c);
  }
}

// Copies own their storage: changing one leaves the other as it was.
TEST(Boxed, CopiesAreIndependent) {
  Boxed<Value> a = Value{Value::Text{"left"}};
  Boxed<Value> b = a;
  std::get<Value::Text>(b->v).value = std::get<Value::Text>(b->v).value.str() + "-changed";
  EXPECT_EQ(std::get<Value::Text>(a->v).value, "left");
  EXPECT_EQ(std::get<Value::Text>(b->v).value, "left-changed");
  b = std::nullopt;
  EXPECT_TRUE(a.has_value());
  EXPECT_FALSE(b.has_value());

  TextList l = std::vector<std::string>{"1", "2"};
  TextList m = l;
  m.push_back("3");
  EXPECT_EQ(l, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m.size(), 3u);

  BoxedText t = "doc";
  BoxedText u = t;
  u = "other";
  EXPECT_EQ(t, "doc");
  EXPECT_EQ(u, "other");
}

// An empty list or text holds nothing, reads as empty and equals one never
// set; handing it over leaves it empty.
TEST(Boxed, EmptyListsAndTextsAreAbsent) {
  TextList absent;
  TextList emptied = std::vector<std::string>{};
  EXPECT_TRUE(absent.empty());
  EXPECT_TRUE(emptied.empty());
  EXPECT_EQ(absent, emptied);
  EXPECT_EQ(absent.begin(), absent.end());
  const std::vector<std::string>& as_vector = absent;
  EXPECT_TRUE(as_vector.empty());

  TextList dims = std::vector<std::string>{"n", "m"};
  std::vector<std::string> taken = dims.take();
  EXPECT_EQ(taken, (std::vector<std::string>{"n", "m"}));
  EXPECT_TRUE(dims.empty());

  // A braced list replaces the texts; an empty one leaves nothing held.
  TextList words = {"a"};
  words = {"b", "c"};
  EXPECT_EQ(words, (std::vector<std::string>{"b", "c"}));
  words = {};
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(words, absent);

  BoxedText none;
  BoxedText blank = std::string();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, blank);
  EXPECT_EQ(none.str(), "");
  EXPECT_EQ(fmt::format("[{}]", none), "[]");
  BoxedText desc = std::string("a description");
  const std::string copied = desc;
  EXPECT_EQ(copied, "a description");
  EXPECT_EQ(fmt::format("[{:>15}]", desc), "[  a description]");
  EXPECT_EQ(desc.take(), "a description");
  EXPECT_TRUE(desc.empty());
}

}  // namespace
}  // namespace kivo_syntax::ast
