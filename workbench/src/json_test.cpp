// The workbench's JSON reader and writer, SHA-256 and time stamps.
#include "json.hpp"

#include <gtest/gtest.h>

namespace kivo_vantle {
namespace {

// Compact rendering of a parsed value, to compare whole results.
std::string show(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.boolean ? "true" : "false";
    // Numbers and strings print through the module's own writers, so the cases below depend on
    // json_number and json_string as well as on the reader.
    case JsonValue::Kind::Number: return json_number(v.number);
    case JsonValue::Kind::String: return json_string(v.text);
    case JsonValue::Kind::Array: {
      std::string s = "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + show(v.items[i]);
      return s + "]";
    }
    case JsonValue::Kind::Object: {
      std::string s = "{";
      bool first = true;
      // members is an ordered map, so keys print sorted and not in input order; expected texts
      // must list them that way.
      for (const auto& [k, m] : v.members) {
        s += (first ? "" : ",") + json_string(k) + ":" + show(m);
        first = false;
      }
      return s + "}";
    }
  }
  return "?";
}

TEST(ParseJson, AcceptsAndRejects) {
  struct Case {
    std::string input;
    std::string expected;  // "FAIL" for a failure
  };
  // The inputs mark the limits of the reader: text after the first value is ignored, the last of
  // two equal keys wins, 007 and 5. count as numbers but +1 and .5 do not, and surrogate halves
  // without a partner vanish.
  const Case cases[] = {
      {"  \n{\"a\":1} xyz", "{\"a\":1}"},
      {"", "FAIL"},
      {"   ", "FAIL"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"[1,2,]", "FAIL"},
      {"{\"a\":1,}", "FAIL"},
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"-0.5e3", "-500"},
      {"1-2", "FAIL"},
      {"1e", "FAIL"},
      {"007", "7"},
      {"+1", "FAIL"},
      {".5", "FAIL"},
      {"-.5", "-0.5"},
      {"5.", "5"},
      {"truex", "true"},
      {"nul", "FAIL"},
      {"[true,false,null,\"x\"]", "[true,false,null,\"x\"]"},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud83dx\"", "\"x\""},
      {"\"\\ud83d\\u00e9\"", "\"\xC3\xA9\""},
      {"\"\\ud83d\\uZZZZ\"", "FAIL"},
      {"\"\\ude00a\"", "\"a\""},
      {"\"\\q\"", "FAIL"},
      {"\"\\u12\"", "FAIL"},
      {"\"abc", "FAIL"},
      {"\"a\\/b\\n\\t\"", "\"a/b\\n\\t\""},
      {"{\"a\" : [1, {\"b\":null}] }", "{\"a\":[1,{\"b\":null}]}"},
      {"{1:2}", "FAIL"},
      {"{\"a\" 1}", "FAIL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto v = parse_json(c.input);
    EXPECT_EQ(v ? show(*v) : "FAIL", c.expected);
  }
}

TEST(ParseJson, NestingDepthIsBounded) {
  // One depth on each side of the bound: at 256 the last bracket opens with depth 255, at 257 the
  // last one meets depth 256 and fails.
  for (int depth : {256, 257}) {
    SCOPED_TRACE(depth);
    std::string text = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    EXPECT_EQ(parse_json(text).has_value(), depth <= kMaxJsonDepth);
  }
  // Far past the bound fails instead of overflowing the stack.
  EXPECT_FALSE(parse_json(std::string(1000000, '{')).has_value());
}

TEST(GetMembers, NumbersFromNumbersAndNumericStrings) {
  // The key sp holds a blank before its digit and bad a letter after it; both must fail because
  // the whole string has to be a number.
  auto v = parse_json(R"({"n":2.5,"s":"2.5","bad":"2.5s","b":true,"t":"x","p":"+3","sp":" 1"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(get_number(*v, "n"), 2.5);
  EXPECT_EQ(get_number(*v, "s"), 2.5);
  EXPECT_EQ(get_number(*v, "p"), 3.0);
  EXPECT_FALSE(get_number(*v, "bad"));
  EXPECT_FALSE(get_number(*v, "b"));
  EXPECT_FALSE(get_number(*v, "sp"));
  EXPECT_FALSE(get_number(*v, "missing"));
  EXPECT_EQ(get_string(*v, "t"), "x");
  EXPECT_FALSE(get_string(*v, "n"));
}

TEST(JsonWriter, StringsAndNumbers) {
  EXPECT_EQ(json_string("a\tb\"c\\d\x01" "e/\xC3\xA9\n\r\b\f"), "\"a\\tb\\\"c\\\\d\\u0001e/\xC3\xA9\\n\\r\\u0008\\u000c\"");
  struct Case {
    double value;
    const char* text;
  };
  // Covers the three layouts: zeros after the point (2.5e-7), zeros before it (1e21) and a point
  // among the digits (-1234.5678). Infinities and not-a-number become 0.
  const Case cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {100.0, "100"}, {2.5e-7, "0.00000025"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"}, {-0.0, "-0"}, {-1234.5678, "-1234.5678"},
      {1.0 / 0.0, "0"}, {-1.0 / 0.0, "0"}, {0.0 / 0.0, "0"}, {123456789012345680.0, "123456789012345680"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number(c.value), c.text);
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes leave no room for the length in the first block, so the padding spills into a
  // second.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // This makes 15625 full blocks and no rest, so the last block holds padding only.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(UtcTimestamp, CivilDates) {
  struct Case {
    long long seconds;
    const char* text;
  };
  // Includes the leap day of 2000, the skipped one of 2100 and a negative input, which counts as
  // 0.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},         {-5, "1970-01-01T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"}, {1741338300, "2025-03-07T09:05:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(utc_timestamp_at(c.seconds), c.text);
  }
  EXPECT_EQ(utc_timestamp().size(), 20u);
}

TEST(DecodeUtf8Lossy, ReplacesInvalidSequences) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // E2 82 is a cut-off sequence and gives one mark; ED A0 80 would encode a surrogate and gives
  // one per byte, as C0 and AF do.
  const Case cases[] = {
      {"abc", "abc"}, {"\xC3\xA9", "\xC3\xA9"}, {"a\xFF" "b", "a" + r + "b"}, {"\xC3", r},
      {"\xE2\x82", r}, {"\xC0\xAF", r + r}, {"\xED\xA0\x80", r + r + r}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace kivo_vantle
