/*
 * Drives a SAX parse over the text with a stack that grows and shrinks with the open containers. A
 * member name is compared only with those in the innermost entry, and a repeat is handed back once
 * the parse has stopped.
 */
#include "kivo_core/json_keys.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo_core::json_keys {

namespace {

using Json = nlohmann::json;

// A SAX reader that builds nothing: it keeps the names of each open object
// and stops at the first repeat.
class KeyScan {
 public:
  explicit KeyScan(std::optional<std::string_view> within) : within_(within) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (open_.size() == 1) top_key_ = name;
    // With `within` "snapshot", in {"snapshot":{"a":{"b":1}}} the name "a" arrives with two
    // containers open and is checked, while "b" arrives with three and is not.
    const bool watched = !within_ || (open_.size() == 2 && open_[1].object && top_key_ == *within_);
    if (!watched) return true;
    if (open_.back().names.insert(name).second) return true;
    repeated_ = name;
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  std::optional<std::string> repeated() && { return std::move(repeated_); }

 private:
  struct Open {
    bool object = false;
    std::unordered_set<std::string> names;
  };

  bool open(bool object) {
    // Arrays get an entry too, since key() tells levels apart by the size of the stack.
    open_.push_back(Open{object, {}});
    return true;
  }
  bool close() {
    if (!open_.empty()) open_.pop_back();
    return true;
  }

  // A view of the caller's characters, which have to outlive the scan.
  std::optional<std::string_view> within_;
  std::vector<Open> open_;
  std::string top_key_;
  std::optional<std::string> repeated_;
};

}  // namespace

std::optional<std::string> repeated_member(std::string_view text, std::optional<std::string_view> within) {
  KeyScan scan(within);
  (void)Json::sax_parse(text.begin(), text.end(), &scan);
  // The parse result is false for a repeat and for malformed text alike, so the answer comes from
  // the scan.
  return std::move(scan).repeated();
}

}  // namespace kivo_core::json_keys
