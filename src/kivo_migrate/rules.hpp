// The legacy-to-canonical rename tables of element and attribute names, the
// risk of every rule and the lookup that the rewrite engine applies.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo_migrate::rules {

enum class Risk : uint8_t { Low = 0, Medium = 1, High = 2 };

// "Low", "Medium" or "High".
std::string_view risk_name(Risk r);

struct Rule {
  std::string_view legacy;
  std::string_view canonical;
  Risk risk = Risk::Low;
  bool attribute = false;
};

// The 43 element-name rules in table order.
std::vector<Rule> tag_rules();
// The 19 attribute-name rules in table order.
std::vector<Rule> attr_rules();

// The first rule whose legacy spelling equals the name, or the name with
// ASCII A-Z lower-cased; nullptr when none matches.
const Rule* lookup(const std::vector<Rule>& rules, std::string_view name);

}  // namespace kivo_migrate::rules
