// JSON reading and writing, SHA-256 and UTC time stamps of the workbench.
#include "json.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivo_vantle {

// Reads and writes JSON text, computes SHA-256 digests, formats UTC times and repairs UTF-8.
// Reading is recursive descent: parse_json sets up a JsonReader, and parse_value, parse_string and
// skip_ws advance its shared position while parse_value also tracks depth. Failure is an empty
// optional and does not restore the position, so a reader should not be used again after one.
// get_string and get_number look up members of the result through find. The digest, time and UTF-8
// functions keep no state between calls.
const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = members.find(std::string(key));
  return it == members.end() ? nullptr : &it->second;
}

void skip_ws(JsonReader& r) {
  while (r.pos < r.text.size()) {
    char c = r.text[r.pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++r.pos;
  }
}

// An empty optional marks the end of the text. Comparing it with a character yields false, which
// lets parse_value test for a bracket or comma without a separate end check.
std::optional<unsigned char> peek_byte(const JsonReader& r) {
  if (r.pos >= r.text.size()) return std::nullopt;
  return static_cast<unsigned char>(r.text[r.pos]);
}

bool is_decimal_number(std::string_view s, bool allow_plus) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || (allow_plus && s[i] == '+'))) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    // An exponent mark needs at least one digit after it: 1e and 1e+ fail, 1e+5 passes.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

namespace {

double to_double(std::string_view s) {
  // The text is a short validated number; strtod gives the nearest double
  // (and an infinity past the range, which the writer turns into 0).
  std::string copy(s);
  // strtod needs a terminated string, which a view into a longer text is not.
  return std::strtod(copy.c_str(), nullptr);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at pos, or -1.
int read_hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[pos + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes one code point as one to four bytes, the leading byte carrying the top bits and each
// later byte six more. Callers must pass no surrogate: parse_string drops lone halves and joins
// pairs first. For example 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_high(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Reads from the opening quote to just past the closing one and returns the unescaped text. Bytes
// other than quote and backslash are copied unchanged, so multi-byte characters pass through. Text
// that ends first, an unknown escape or bad hex digits fail.
std::optional<std::string> parse_string(JsonReader& r) {
  const std::string_view s = r.text;
  if (r.pos >= s.size() || s[r.pos] != '"') return std::nullopt;
  ++r.pos;
  std::string out;
  while (true) {
    if (r.pos >= s.size()) return std::nullopt;
    char c = s[r.pos];
    if (c == '"') {
      ++r.pos;
      return out;
    }
    if (c != '\\') {
      out += c;
      ++r.pos;
      continue;
    }
    if (r.pos + 1 >= s.size()) return std::nullopt;
    char e = s[r.pos + 1];
    r.pos += 2;
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      default: return std::nullopt;
    }
    // A \u escape; a high surrogate looks ahead for its low half.
    int unit = read_hex4(s, r.pos);
    if (unit < 0) return std::nullopt;
    r.pos += 4;
    // Runs again only when a high surrogate is followed by an escape that is not its low half;
    // that escape then becomes the unit to judge.
    while (true) {
      if (is_high(unit)) {
        if (r.pos + 1 < s.size() && s[r.pos] == '\\' && s[r.pos + 1] == 'u') {
          int next = read_hex4(s, r.pos + 2);
          if (next < 0) return std::nullopt;
          r.pos += 6;
          if (is_low(next)) {
            // Each half holds ten bits: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 =
            // 0x1F600.
            append_utf8(out, 0x10000u + static_cast<uint32_t>(unit - 0xD800) * 0x400u +
                                 static_cast<uint32_t>(next - 0xDC00));
            break;
          }
          unit = next;  // the high surrogate is dropped; read the second one as usual
          continue;
        }
        break;  // a high surrogate on its own is dropped
      }
      if (!is_low(unit)) append_utf8(out, static_cast<uint32_t>(unit));
      break;
    }
  }
}

// Reads one value after optional blanks and leaves pos just behind it; the first byte picks the
// kind. Text after the value is not examined here, which the array and object loops rely on to
// find their comma or closing bracket.
std::optional<JsonValue> parse_value(JsonReader& r) {
  skip_ws(r);
  auto b = peek_byte(r);
  if (!b) return std::nullopt;
  const char c = static_cast<char>(*b);
  JsonValue v;
  if (c == '"') {
    auto s = parse_string(r);
    if (!s) return std::nullopt;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(*s);
    return v;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    size_t end = r.pos;
    while (end < r.text.size()) {
      char d = r.text[end];
      if ((d >= '0' && d <= '9') || d == '+' || d == '-' || d == '.' || d == 'e' || d == 'E') {
        ++end;
      } else {
        break;
      }
    }
    // The whole run of number characters must be one number, so 1-2 fails instead of yielding 1
    // with a rest. Leading zeros are accepted: 007 reads as 7.
    std::string_view run = r.text.substr(r.pos, end - r.pos);
    if (!is_decimal_number(run, false)) return std::nullopt;
    v.kind = JsonValue::Kind::Number;
    v.number = to_double(run);
    r.pos = end;
    return v;
  }
  if (c == '[' || c == '{') {
    // depth counts the containers already open, so 256 nested ones pass and the next fails before
    // recursing.
    if (r.depth >= kMaxJsonDepth) return std::nullopt;
    ++r.depth;
    ++r.pos;
    skip_ws(r);
    // Stays empty unless the closing bracket is reached; breaking out of a loop instead of
    // returning lets depth be lowered on failure as well.
    std::optional<JsonValue> result;
    if (c == '[') {
      v.kind = JsonValue::Kind::Array;
      if (peek_byte(r) == ']') {
        ++r.pos;
        result = std::move(v);
      } else {
        while (true) {
          auto item = parse_value(r);
          if (!item) break;
          v.items.push_back(std::move(*item));
          skip_ws(r);
          auto n = peek_byte(r);
          if (n == ',') {
            ++r.pos;
            continue;
          }
          if (n == ']') {
            ++r.pos;
            result = std::move(v);
          }
          break;
        }
      }
    } else {
      v.kind = JsonValue::Kind::Object;
      if (peek_byte(r) == '}') {
        ++r.pos;
        result = std::move(v);
      } else {
        while (true) {
          skip_ws(r);
          if (peek_byte(r) != '"') break;
          auto key = parse_string(r);
          if (!key) break;
          skip_ws(r);
          if (peek_byte(r) != ':') break;
          ++r.pos;
          auto item = parse_value(r);
          if (!item) break;
          v.members.insert_or_assign(std::move(*key), std::move(*item));
          skip_ws(r);
          auto n = peek_byte(r);
          if (n == ',') {
            ++r.pos;
            continue;
          }
          if (n == '}') {
            ++r.pos;
            result = std::move(v);
          }
          break;
        }
      }
    }
    --r.depth;
    return result;
  }
  static constexpr std::string_view words[] = {"true", "false", "null"};
  for (auto w : words) {
    if (w[0] == c) {
      // substr shortens at the end of the text, so a cut-off word such as nul compares unequal
      // instead of reading past the end.
      if (r.text.substr(r.pos, w.size()) != w) return std::nullopt;
      r.pos += w.size();
      if (c == 'n') {
        v.kind = JsonValue::Kind::Null;
      } else {
        v.kind = JsonValue::Kind::Bool;
        v.boolean = (c == 't');
      }
      return v;
    }
  }
  return std::nullopt;
}

// Returns the first value and ignores whatever follows it, so program output with trailing text
// can still be read.
std::optional<JsonValue> parse_json(std::string_view text) {
  JsonReader r{text, 0, 0};
  return parse_value(r);
}

std::optional<std::string> get_string(const JsonValue& object, std::string_view key) {
  const JsonValue* m = object.find(key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->text;
}

// Takes a number, or a string that is wholly a decimal number, where a leading plus is allowed:
// "+3" gives 3. Blanks are not trimmed, so " 1" gives nothing.
std::optional<double> get_number(const JsonValue& object, std::string_view key) {
  const JsonValue* m = object.find(key);
  if (!m) return std::nullopt;
  if (m->is_number()) return m->number;
  if (m->is_string() && is_decimal_number(m->text, true)) return to_double(m->text);
  return std::nullopt;
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative; the unsigned copy keeps them out of
    // the control-character test below.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Writes without an exponent by splitting the scientific form into digits and a point position.
// 1234.5678 comes as 1.2345678e+03, giving digits 12345678 and point 4; 2.5e-7 gives digits 25 and
// point -6, hence six zeros after the point.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "0";
  // The shortest digits that read back exactly, then laid out positionally.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // value = 0.d1d2d3... * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // Zero keeps its sign, so -0.0 becomes -0.
  if (digits == "0") return out + "0";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

// ---- SHA-256 (FIPS 180-4) ----

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31; at 0 the left shift would be by the full word width, which is
// undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the running state h; blocks must come in message order because each
// starts from the state the last one left.
void compress(std::array<uint32_t, 8>& h, const unsigned char* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
           (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = k + S1 + ch + kRound[static_cast<size_t>(i)] + w[i];
    uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    // Shifts the eight working words down by one; the order matters, as each is overwritten only
    // after its value has moved on.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
  h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t full = n / 64;
  for (size_t i = 0; i < full; ++i) compress(h, data + 64 * i);
  unsigned char tail[128] = {};
  size_t rest = n - 64 * full;
  if (rest) std::memcpy(tail, data + 64 * full, rest);
  tail[rest] = 0x80;
  // The marker byte and the eight-byte length must follow the rest: 55 left-over bytes still fit
  // one block, 56 need a second.
  size_t tail_len = (rest + 1 + 8 <= 64) ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(n) * 8;
  // The length in bits goes into the last eight bytes, highest byte first.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(h, tail);
  if (tail_len == 128) compress(h, tail + 64);
  std::string out;
  char buf[9];
  for (uint32_t word : h) {
    std::snprintf(buf, sizeof buf, "%08x", word);
    out += buf;
  }
  return out;
}

// Years are counted from March so that the leap day falls at the end of a year. For example
// 951868799 gives day 11016 and second 86399; then era 4, doe 146096, yoe 399, doy 365, mp 11, d
// 29 and m 2, and the year moves from 1999 to 2000.
std::string utc_timestamp_at(long long seconds) {
  if (seconds < 0) seconds = 0;
  long long days = seconds / 86400;
  long long sod = seconds % 86400;
  // Days to civil date: eras of 146097 days starting on 0000-03-01.
  long long z = days + 719468;
  long long era = z / 146097;
  long long doe = z - era * 146097;
  // The last term matters on the final day of an era: without it doe 146096 would give 400 instead
  // of 399.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", y, m, d, sod / 3600,
                (sod / 60) % 60, sod % 60);
  return buf;
}

std::string utc_timestamp() {
  auto now = std::chrono::system_clock::now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return utc_timestamp_at(secs);
}

namespace {

// The length of the sequence at `i` when it is one valid UTF-8 character,
// else 0 with `skip` set to the bytes that one replacement stands for.
size_t utf8_char_at(std::string_view s, size_t i, size_t& skip) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  skip = 1;
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0, min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; cp = c & 0x07; min = 0x10000;
  }
  // k counts the bytes accepted so far, the leading one included, and becomes skip when the
  // sequence breaks off.
  size_t k = 1;
  if (len) {
    for (; k < len && i + k < s.size(); ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
      // Reject overlong forms, surrogates and values past U+10FFFF as soon
      // as the second byte shows them, so the next byte is read afresh.
      if (k == 1) {
        // Fills the missing low bits with zeros to judge the range early: ED A0 gives 0xD800, so
        // the sequence stops with one byte to skip.
        uint32_t partial = cp << (6 * (len - 2));
        if ((len == 3 && (partial < 0x800 || (partial >= 0xD800 && partial <= 0xDFFF))) ||
            (len == 4 && (partial < 0x10000 || partial > 0x10FFFF))) {
          break;
        }
      }
    }
  }
  if (len && k == len && cp >= min) return len;
  skip = k > 1 ? k : 1;
  return 0;
}

// Index of the first invalid sequence, or the size when there is none.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0, skip = 0;
  while (i < s.size()) {
    size_t len = utf8_char_at(s, i, skip);
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

}  // namespace

// Appends the valid start in one piece, then goes on character by character. A cut-off E2 82
// becomes one replacement, while ED A0 80 becomes three.
std::string decode_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = first_invalid_utf8(s);
  std::string out;
  out.reserve(s.size());
  out.append(s.substr(0, i));
  size_t skip = 0;
  while (i < s.size()) {
    size_t len = utf8_char_at(s, i, skip);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += skip;
    }
  }
  return out;
}

std::string decode_utf8_lossy(std::string&& bytes) {
  // Valid text (the usual case) is kept as it is, without a second copy.
  if (first_invalid_utf8(bytes) == bytes.size()) return std::move(bytes);
  return decode_utf8_lossy(std::string_view(bytes));
}

}  // namespace kivo_vantle
