// The workbench's own JSON value, reader and writer, SHA-256 digest and UTC
// time stamp. The workbench links no other component, so these live here.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_vantle {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> items;
  // A repeated key replaces the earlier value; only lookups by key are used.
  std::map<std::string, JsonValue> members;

  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const { return kind == Kind::Number; }
  bool is_string() const { return kind == Kind::String; }
  bool is_bool() const { return kind == Kind::Bool; }
  // The member of an object, or nullptr (also for a value that is no object).
  const JsonValue* find(std::string_view key) const;
};

// Deepest nesting of arrays and objects the reader accepts; deeper input fails
// instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 256;

struct JsonReader {
  std::string_view text;
  size_t pos = 0;
  int depth = 0;
};

std::optional<JsonValue> parse_json(std::string_view text);
std::optional<JsonValue> parse_value(JsonReader& reader);
std::optional<std::string> parse_string(JsonReader& reader);
void skip_ws(JsonReader& reader);
std::optional<unsigned char> peek_byte(const JsonReader& reader);

std::optional<std::string> get_string(const JsonValue& object, std::string_view key);
std::optional<double> get_number(const JsonValue& object, std::string_view key);

// Whether the whole text is a decimal floating-point number: optional sign
// (when allow_plus, '+' too), digits with at most one point, optional exponent.
bool is_decimal_number(std::string_view text, bool allow_plus);

std::string json_string(std::string_view text);
std::string json_number(double value);

std::string sha256_hex(std::string_view bytes);
// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ"; negative counts as 0.
std::string utc_timestamp_at(long long seconds_since_epoch);
std::string utc_timestamp();

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
std::string decode_utf8_lossy(std::string&& bytes);  // moves valid text through

}  // namespace kivo_vantle
