/*
 * Runs tables of JSON texts through the scan, first over whole documents and then limited to the
 * object of one top-level member, and compares the name returned, if any.
 */
#include "kivo_core/json_keys.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_core::json_keys {
namespace {

TEST(JsonKeys, TheFirstRepeatOfAnyObject) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // The last text breaks off inside an array with no name read, so the parse error has to end in
  // no result.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"({"a":1,"a":2})", "a"},
      {R"({"x":{"k":1,"k":2}})", "k"},
      // The same name in sibling objects, and again after an inner object closed.
      {R"([{"a":1},{"a":2}])", std::nullopt},
      {R"({"a":{"b":1},"b":2})", std::nullopt},
      {R"({"a":[{"b":1,"c":[{"b":0}]}],"b":2})", std::nullopt},
      // Names compare decoded.
      {R"({"a":1,"\u0061":2})", "a"},
      // Reading order decides which repeat is named.
      {R"({"x":{"q":1,"q":2},"x":0})", "q"},
      {R"({"x":0,"x":{"q":1,"q":2}})", "x"},
      {"[1,2", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing text, as the cases share one expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repeated_member(c.text), c.want);
  }
}

TEST(JsonKeys, OnlyTheObjectOfOneTopLevelMember) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // All but the first text keep the repeat out of reach: beside the member, one object deeper,
  // under another name, inside an array, or below a "snapshot" that is not at the top level.
  const std::vector<Case> cases = {
      {R"({"snapshot":{"a":1,"a":2}})", "a"},
      {R"({"op":"x","op":"y","snapshot":{"a":1}})", std::nullopt},
      {R"({"snapshot":{"a":{"b":1,"b":1}}})", std::nullopt},
      {R"({"other":{"a":1,"a":2}})", std::nullopt},
      {R"({"snapshot":[{"a":1,"a":2}]})", std::nullopt},
      {R"({"x":{"snapshot":{"a":1,"a":2}}})", std::nullopt},
      {R"([{"snapshot":{"a":1,"a":2}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(repeated_member(c.text, "snapshot"), c.want);
  }
}

}  // namespace
}  // namespace kivo_core::json_keys
