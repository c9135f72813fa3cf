#include "kivo_cli/json_out.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::json_out {
namespace {

// The row writers' numbers are the document writer's, byte for byte: on the
// values where the short form changes shape and on random bit patterns.
TEST(JsonOut, AppendNumberIsTheDumpOfNumber) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, -0.00225, 1e-4, 1e-5, 1e12, 1e15, 1e16, 1e17,
                                123456789012345678.0, 1e21, 1e22, 1e-7, 5e-324, -5e-324,
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                9.999999995e9, 1.0 / 3.0, 2.0 / 3.0, 100.0, 1e100, inf, -inf,
                                std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 bits(38);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t b = bits();
    double v = 0.0;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  for (const double v : values) {
    SCOPED_TRACE(testing::Message() << v);
    std::string out = "[";
    append_number(out, v);
    EXPECT_EQ(out, "[" + dump(number(v)));
    // Written in place, the text stays inside its room.
    char room[kNumberRoom + 8];
    std::memset(room, '#', sizeof room);
    const char* end = write_number(room, v);
    EXPECT_EQ(std::string(static_cast<const char*>(room), end), out.substr(1));
    EXPECT_EQ(std::string(room + kNumberRoom, 8), "########");
  }
}

// Strings written without a document are the document writer's, byte for
// byte: plain text, every escape, UTF-8 and invalid bytes.
TEST(JsonOut, AppendStringIsTheDumpOfString) {
  const std::vector<std::string> texts = {"",          "a.b[3].c",         "quote \" inside", "back\\slash",
                                          "tab\tline\nfeed\r", std::string("nul\0byte", 8), "\x01\x1f\x7f",
                                          "Wärme 热",   "bad \xff\xfe utf8", "cut \xe7\x83",   "/slash/"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::Message() << t);
    std::string out = "[";
    append_string(out, t);
    EXPECT_EQ(out, "[" + dump(nlohmann::json(t)));
  }
}

}  // namespace
}  // namespace kivo::json_out
