// The vocabulary of the language, as the unknown-name walk accepts it.
#pragma once

#include <string_view>

namespace kivo_schema::validate::unknown::vocab {

// Element names. Variant spellings are entries of their own, such as extendsFrom and extendsfrom
// or moveTo and moveto, so under an exact comparison a further variant needs its own entry. The
// order is not sorted (solutionParameters stands before connect), so a binary search would miss
// names; scan the table or build a set from it. The names kivo and project are absent here and
// stand only in kKnownRoots.
constexpr std::string_view kKnownSubTags[] = {
    "connectBlock", "foreignObjects", "modelInstance", "modelInstances", "solutionParameters",
    "connect", "sets", "continueFor", "continueUntil", "reset", "stop", "discrete", "var",
    "math", "foreignObject", "task", "tspan", "solver", "perturb", "estimate", "initialState",
    "decision", "objective", "mpc", "controller", "gains", "controlVars", "surrogate",
    "sampling", "samples", "sample", "metrics", "metric", "constraints", "constraint", "data",
    "mrow", "mi", "mo", "mn", "units", "unit", "unitsBase", "unitsDerived", "group",
    "variableTypes", "portTypes", "modelTypes", "systems", "functions", "function",
    "recordTypes", "domains", "clock", "clocks", "use", "extends", "extendsFrom", "extendsfrom",
    "computeTasks", "modelType", "system", "parameters", "parameter", "variables", "variable",
    "ports", "port", "equations", "equation", "instances", "instance", "members", "connections",
    "connection", "connectPort", "links", "crosslink", "connectRules", "rule", "initial",
    "scope", "set", "fixed", "free", "observe", "observes", "presets", "preset",
    "initialisationProcedures", "initialSelector", "initialSelectors", "method", "methods",
    "command", "fix", "vary", "run", "schedule", "sequence", "call", "partitions", "partition",
    "binding", "selectors", "selector", "values", "value", "default", "case", "branch", "if",
    "condition", "then", "else", "events", "when", "elsewhen", "assign", "reinit",
    "stateMachine", "stateMachines", "state", "transition", "portType", "portVariable", "flow",
    "potential", "stream", "constant", "recordType", "field", "input", "inputs", "output",
    "outputs", "local", "locals", "body", "return", "extern", "derivative", "derivativeSymbol",
    "fd", "partial", "zeroDerivative", "noDerivative", "algorithm", "while", "domain",
    "discretization", "orderedSet", "element", "for", "within", "start", "next", "replace",
    "initialisationProcedure", "moveTo", "moveto", "jumpTo", "jumpto", "advance", "complete",
    "component", "modeltype", "type", "literal", "typesGeneric", "typesThermal",
    "typesDimensionless", "typesWater", "typesHydraulic", "unitsInstance", "event", "desc",
    "description", "benchmark", "verdict", "status", "tolerance", "dataset", "testData",
    "reference", "target", "targets", "features", "feature", "checks", "check", "hyperParams",
    "benchmarks", "setpoint", "actuator", "sensor", "controlled", "designVars", "annotation",
    "icon", "placement", "label", "outputList", "expr", "param", "onLoad", "metadata", "doc",
    "systemRef", "scenarioChain", "scenario", "point",
};

// Attribute names, kept apart from element names even where a word serves as both: type, unit,
// value and reset are in both tables, causality only in this one, so an addition to one table does
// not extend the other. The list is flat and does not record which element may carry which
// attribute. Three spellings of timeLayer are listed, with a capital, a dash and an underscore.
// This table is unsorted too.
constexpr std::string_view kKnownAttrs[] = {
    "name", "xmlns", "schema", "library", "version", "type", "role", "portRole", "causality",
    "carrier", "conservation", "category", "flow-reference", "array", "distribution", "initial",
    "default", "base", "static", "description", "values", "unit", "kind", "offset", "scale",
    "connectorFamily", "family", "size", "direction", "dir", "connectClass", "provenance",
    "license", "referenceTable", "validationPolicy", "portType", "interface", "portSet", "from",
    "to", "instance", "path", "value", "condition", "count", "partition", "discipline",
    "domain", "timeLayer", "time-layer", "time_layer", "id", "intervals", "interval",
    "immediate", "priority", "reset", "synchronize", "initialState", "on", "toState",
    "fromState", "guard", "method", "evaluator", "symbol", "threadSafe", "ffi", "order", "wrt",
    "step", "relative", "target", "tspan", "steps", "out", "outState", "outSystem", "outKind",
    "lower", "upper", "rate", "sync", "advance", "complete", "returns", "mode", "class", "time",
    "rho", "wOver", "wUnder", "solver", "maxTime", "var", "in", "raw", "N", "dt", "fraction",
    "degree", "source", "x", "y", "y2", "y3", "y4", "y5", "y6", "y7", "y8", "weight", "cols",
    "format", "expected", "tol", "tolerance", "setpoint", "horizon", "sampleTime",
    "controlHorizon", "Kp", "Ki", "Kd", "tauD", "setpointWeight", "derivativeOn", "antiWindup",
    "bumpless", "trackingTime", "samples", "timestep", "generations", "population", "abstol",
    "reltol", "saveat", "maxsteps", "a", "b", "c", "x0", "xref", "umin", "umax", "q", "r",
    "model", "tolerancePct", "expr", "desc", "procedure", "porttype", "ref", "title", "summary",
    "lowerBound", "upperBound", "steady", "identifiability", "range", "redeclare", "extends",
    "scope", "note", "coord", "coordinate", "src", "w", "h", "side", "rot", "equipmentClass",
    "variant", "nozzle", "mirrorX", "mirrorY", "text", "system", "libroot", "param", "t",
    "tasks",
};

// Names for the outermost element. Apart from kivo and project, each of them is also in
// kKnownSubTags, so system, for example, is listed both as a root and as a nested element. The
// reverse does not hold: typesThermal and typesWater are nested names only. A new section that may
// also stand alone as a document therefore needs an entry in both tables.
constexpr std::string_view kKnownRoots[] = {
    "kivo", "project", "use", "unit", "type", "units", "clock", "system", "domain", "systems",
    "domains", "portType", "portTypes", "functions", "modelType", "modelTypes", "orderedSet",
    "recordType", "recordTypes", "computeTasks", "typesGeneric", "variableTypes",
    "typesDimensionless",
};

// None of these names occurs in the three tables above; keep it so, or a name would be both
// current and legacy. Many differ only slightly from a current name: move-to and moveTo,
// connectRule and connectRules, initializationProcedures and initialisationProcedures. No spelling
// rule can replace the list, since bind and link have no dash, while time-layer and flow-reference
// have one and are current attributes.
constexpr std::string_view kLegacyNames[] = {
    "bind", "link", "move-to", "jump-to", "continue", "components", "connectRule",
    "orderedSets", "types-water", "continue-for", "connect-port", "connect-rules",
    "port-variable", "types-generic", "types-thermal", "compute-tasks", "variable-types",
    "units-instance", "continue-until", "types-hydraulic", "types-dimensionless",
    "initializationProcedures",
};

}  // namespace kivo_schema::validate::unknown::vocab
