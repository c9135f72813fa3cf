/*
 * Turns two fixed tables of name pairs, one for tags and one for attributes, into lists of Rule
 * values, and finds the rule that applies to a given name. The list builders walk their table in
 * order and grade each pair through a small risk function. Because lookup returns the first match,
 * table order decides whenever two entries could match the same name. The tag names view string
 * literals, so those views stay valid for the whole run.
 */
#include "kivo_migrate/rules.hpp"

#include <utility>

#include "kivo_syntax/parser/aliases.hpp"

namespace kivo_migrate::rules {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr Pair kTags[] = {
    {"variable-types", "variableTypes"},
    {"port-types", "portTypes"},
    {"record-types", "recordTypes"},
    {"model-types", "modelTypes"},
    {"ordered-set", "orderedSet"},
    {"model-instances", "modelInstances"},
    {"model-instance", "modelInstance"},
    {"connect-block", "connectBlock"},
    {"model-type", "modelType"},
    {"port-type", "portType"},
    {"port-variable", "portVariable"},
    {"record-type", "recordType"},
    {"state-machine", "stateMachine"},
    {"state-machines", "stateMachines"},
    {"connect-rule", "connectRules"},
    {"connectRule", "connectRules"},
    {"foreign-objects", "foreignObjects"},
    {"solution-parameters", "solutionParameters"},
    {"models", "modelTypes"},
    {"components", "modelTypes"},
    {"connectors", "portTypes"},
    {"interfaces", "portTypes"},
    {"component", "instance"},
    {"modelinstance", "instance"},
    {"topology", "connections"},
    {"connectport", "connection"},
    {"param", "parameter"},
    {"connect", "connection"},
    {"link", "crosslink"},
    {"types-generic", "typesGeneric"},
    {"types-thermal", "typesThermal"},
    {"types-dimensionless", "typesDimensionless"},
    {"types-water", "typesWater"},
    {"types-hydraulic", "typesHydraulic"},
    {"units-instance", "unitsInstance"},
    {"continue-for", "continueFor"},
    {"compute-tasks", "computeTasks"},
    {"connect-port", "connectPort"},
    {"connect-rules", "connectRules"},
    {"move-to", "moveTo"},
    {"jump-to", "jumpTo"},
    {"initializationProcedures", "initialisationProcedures"},
    {"continue", "continueFor"},
};
// Adding or removing a pair stops compilation until this count is changed too.
static_assert(std::size(kTags) == 43);

// The attribute renames are exactly the earlier names the canonical-only
// parser refuses, so migration reads the parser's own table.
constexpr const auto& kAttrs = kivo_syntax::parser::aliases::kLegacyAttrs;
static_assert(std::size(kAttrs) == 19);

// Both halves of the pair must match, so {"connectport", "connection"} stays Low although it
// shares its target with "connect". Editing either half of a graded table entry drops it to Low
// unless the pair here changes with it.
Risk tag_risk(const Pair& p) {
  if (p == Pair{"topology", "connections"} || p == Pair{"connect", "connection"}) return Risk::Medium;
  if (p == Pair{"link", "crosslink"}) return Risk::High;
  return Risk::Low;
}

Risk attr_risk(const Pair& p) { return p == Pair{"interface", "portType"} ? Risk::Medium : Risk::Low; }

// Only `name` is lower-cased, and `legacy` is indexed up to the length of `name`, so the caller
// must compare the sizes first, as lookup does.
bool ascii_lower_eq(std::string_view legacy, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != legacy[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view risk_name(Risk r) {
  switch (r) {
    case Risk::Low: return "Low";
    case Risk::Medium: return "Medium";
    case Risk::High: return "High";
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // integer.
  return "Low";
}

std::vector<Rule> tag_rules() {
  std::vector<Rule> out;
  out.reserve(std::size(kTags));
  for (const Pair& p : kTags) out.push_back(Rule{p.first, p.second, tag_risk(p), false});
  return out;
}

std::vector<Rule> attr_rules() {
  std::vector<Rule> out;
  out.reserve(std::size(kAttrs));
  for (const Pair& p : kAttrs) out.push_back(Rule{p.first, p.second, attr_risk(p), true});
  return out;
}

// The result points into `rules` and dangles once that vector is destroyed or reallocated.
const Rule* lookup(const std::vector<Rule>& rules, std::string_view name) {
  for (const Rule& r : rules) {
    if (r.legacy.size() != name.size()) continue;
    // The exact test serves legacy spellings that contain capitals: "connectRule" matches itself
    // here, while its lower-cased form "connectrule" would not.
    if (r.legacy == name || ascii_lower_eq(r.legacy, name)) return &r;
  }
  return nullptr;
}

}  // namespace kivo_migrate::rules
