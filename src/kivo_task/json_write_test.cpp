/*
 * Checks the exact text that float_text, dump and dump_pretty return. The first test covers single
 * floats, and the second puts one object through both dump forms, so member order, empty
 * containers, escapes and nulls are compared together.
 */
#include "kivo_task/json_write.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo_task::json_write {
namespace {

TEST(JsonWrite, FloatForms) {
  struct Case {
    double v;
    std::string want;
  };
  // The comparison is on text, which keeps 0.0 and -0.0 apart; as doubles they would compare
  // equal.
  const std::vector<Case> cases = {
      {1.0, "1.0"},       {1234.5, "1234.5"},           {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},             {1.5e-6, "1.5e-6"},           {0.1, "0.1"},
      {0.0, "0.0"},       {-0.0, "-0.0"},               {-2.5, "-2.5"},               {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456789012345.6, "123456789012345.6"},        {0.000123, "0.000123"},       {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const Case& c : cases) EXPECT_EQ(float_text(c.v), c.want) << c.v;
}

TEST(JsonWrite, CompactAndPrettyForms) {
  nlohmann::json o = nlohmann::json::object();
  o["z"] = number(std::numeric_limits<double>::quiet_NaN());
  o["a"] = nlohmann::json::array({number(1e-6), number(-std::numeric_limits<double>::infinity()), 3u});
  o["m"] = nlohmann::json::object();
  o["s"] = "q\"\n\x01é";
  o["e"] = nlohmann::json::array();
  EXPECT_EQ(dump(o), R"({"a":[1e-6,null,3],"e":[],"m":{},"s":"q\"\n\u0001é","z":null})");
  EXPECT_EQ(dump_pretty(o), "{\n  \"a\": [\n    1e-6,\n    null,\n    3\n  ],\n  \"e\": [],\n  \"m\": {},\n  \"s\": "
                            "\"q\\\"\\n\\u0001é\",\n  \"z\": null\n}");
  // The byte 0xFF cannot occur in UTF-8, so the writer must replace it with U+FFFD (EF BF BD)
  // instead of throwing.
  EXPECT_EQ(dump(nlohmann::json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace kivo_task::json_write
