#include "kivo_schema/folder_walk.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kivo_schema {
namespace {

// Every invalid byte becomes one U+FFFD in its place; valid runs around it,
// and a valid text as a whole, come through unchanged.
TEST(ValidUtf8, ReplacesEachInvalidByteInPlace) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\xB0\xB4", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\xB0\xB4"},
      {"\xFF", r},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xFF\xFE" "ab", r + r + "ab"},
      {"ab\xE2\x82", "ab" + r + r},              // cut short at the end
      {"\xC0\xAF" "x", r + r + "x"},             // overlong
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
      {"x\xC3\xA9\x80y", "x\xC3\xA9" + r + "y"},  // stray continuation after a valid pair
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kivo_schema
