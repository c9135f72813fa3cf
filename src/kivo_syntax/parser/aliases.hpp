// The legacy-name walk: refuses every earlier spelling of an element or
// attribute and names the one canonical spelling instead.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "kivo_core/result.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::aliases {

using kivo_core::Result;
using xml::Node;

// Earlier element names and their canonical names, matched exactly (letter
// case included).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 51> kLegacyElements{{
    {"variable-types", "variableTypes"},
    {"port-types", "portTypes"},
    {"record-types", "recordTypes"},
    {"model-types", "modelTypes"},
    {"ordered-sets", "orderedSet"},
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
    {"extends-from", "extendsFrom"},
    {"control-vars", "controlVars"},
    {"design-vars", "designVars"},
    {"hyper-params", "hyperParams"},
    {"initialisation-procedures", "initialisationProcedures"},
    {"initialisation-procedure", "initialisationProcedure"},
    {"test-data", "testData"},
    {"units-base", "unitsBase"},
    {"units-derived", "unitsDerived"},
    {"types-generic", "typesGeneric"},
    {"types-thermal", "typesThermal"},
    {"types-dimensionless", "typesDimensionless"},
    {"types-water", "typesWater"},
    {"types-hydraulic", "typesHydraulic"},
    {"units-instance", "unitsInstance"},
    {"continue-for", "continueFor"},
    {"compute-tasks", "computeTasks"},
    {"system-ref", "systemRef"},
    {"scenario-chain", "scenarioChain"},
    {"connect-port", "connectPort"},
    {"connect-rules", "connectRules"},
    {"move-to", "moveTo"},
    {"jump-to", "jumpTo"},
    {"connectRule", "connectRules"},
}};

// Earlier attribute names on any element and their canonical names, matched
// exactly (letter case included).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kLegacyAttrs{{
    {"dir", "category"},
    {"porttype", "portType"},
    {"interface", "portType"},
    {"desc", "description"},
    {"time-layer", "timeLayer"},
    {"time_layer", "timeLayer"},
    {"port-set", "portSet"},
    {"control-horizon", "controlHorizon"},
    {"sample-time", "sampleTime"},
    {"from_state", "fromState"},
    {"to_state", "toState"},
    {"out_state", "outState"},
    {"out_kind", "outKind"},
    {"out_system", "outSystem"},
    {"lower-bound", "lowerBound"},
    {"upper-bound", "upperBound"},
    {"lower_bound", "lowerBound"},
    {"upper_bound", "upperBound"},
    {"tolerance_pct", "tolerancePct"},
}};

// An attribute that an element of one kind no longer carries under that
// name. Element and attribute match by comparison form; `canonical` is the
// text shown in the refusal (with or without a trailing '=').
struct LegacyPair {
  std::string_view element;
  std::string_view attr;
  std::string_view canonical;
};

inline constexpr std::array<LegacyPair, 8> kLegacyPairs{{
    {"port", "direction", "category"},
    {"port", "dir", "category"},
    {"type", "role", "variable role="},
    {"port", "type", "portType="},
    {"port", "set", "portSet="},
    {"portType", "domain", "connectorFamily="},
    {"partition", "domain", "discipline="},
    {"continueUntil", "max-time", "maxTime="},
}};

// Attributes whose values are dotted names; "__" in them is the flat-name
// separator of an earlier form.
inline constexpr std::array<std::string_view, 6> kIdentifierAttrs{
    "on", "name", "path", "base", "target", "instance"};

// The canonical text of the first kLegacyPairs row whose element and
// attribute have the comparison forms of `element` and `attr`.
std::optional<std::string_view> legacy_element_attr(std::string_view element,
                                                    std::string_view attr);

namespace reject_aliases {

// Checks `element` and all its element descendants in document order
// (pre-order) and returns the first refusal. Nesting depth costs no stack.
Result<void, ParseError> walk(Node element);
// The same on up to `threads` threads, for a large subtree of `tree`.
Result<void, ParseError> walk(const xml::Tree& tree, Node element, unsigned threads);

}  // namespace reject_aliases

}  // namespace kivo_syntax::parser::aliases
