// The two libraries built into the program, "qelvo.base:units:0.1" and
// "qelvo.base:common:0.1": their document texts, parsed once per process.
#include "kivo_hir/library/base.hpp"

#include <algorithm>
#include <cstdlib>

#include "kivo_core/sink.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::library {

namespace {

// SI base units and common derived units. Some scales are short decimal
// approximations (tph, kmol/h, L/min) and are kept exactly as written.
constexpr std::string_view kUnitsText = R"KIVOTEXT(<?xml version="1.0" encoding="UTF-8"?>
<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="BaseUnits" version="0.1">
  <units name="base-units">
    <unitsBase>
      <unit name="kg" base="kg" scale="1" offset="0" symbol="kg" description="mass"/>
      <unit name="m" base="m" scale="1" offset="0" symbol="m" description="length"/>
      <unit name="s" base="s" scale="1" offset="0" symbol="s" description="time"/>
      <unit name="K" base="K" scale="1" offset="0" symbol="K" description="thermodynamic temperature"/>
      <unit name="A" base="A" scale="1" offset="0" symbol="A" description="electric current"/>
      <unit name="mol" base="mol" scale="1" offset="0" symbol="mol" description="amount of substance"/>
      <unit name="cd" base="cd" scale="1" offset="0" symbol="cd" description="luminous intensity"/>
      <unit name="t" base="kg" scale="1000.0" offset="0" symbol="t" description="mass (tonne)"/>
      <unit name="1" base="1" scale="1" offset="0" symbol="1" description="dimensionless"/>
    </unitsBase>
    <unitsDerived>
      <unit name="W" base="W" scale="1" offset="0" symbol="W" description="power"/>
      <unit name="J" base="N*m" scale="1" offset="0" symbol="J" description="energy"/>
      <unit name="Pa" base="Pa" scale="1" offset="0" symbol="Pa" description="pressure"/>
      <unit name="V" base="V" scale="1" offset="0" symbol="V" description="voltage"/>
      <unit name="mV" base="V" scale="0.001" offset="0" symbol="mV" description="voltage"/>
      <unit name="kV" base="V" scale="1000.0" offset="0" symbol="kV" description="voltage"/>
      <unit name="mA" base="A" scale="0.001" offset="0" symbol="mA" description="electric current"/>
      <unit name="kA" base="A" scale="1000.0" offset="0" symbol="kA" description="electric current"/>
      <unit name="Hz" base="Hz" scale="1" offset="0" symbol="Hz" description="frequency"/>
      <unit name="N" base="kg*m*s^-2" scale="1" offset="0" symbol="N" description="force"/>
      <unit name="rad" base="rad" scale="1" offset="0" symbol="rad" description="plane angle"/>
      <unit name="sr" base="rad^2" scale="1" offset="0" symbol="sr" description="solid angle"/>
      <unit name="C" base="A*s" scale="1" offset="0" symbol="C" description="electric charge"/>
      <unit name="S" base="A/V" scale="1" offset="0" symbol="S" description="electric conductance"/>
      <unit name="Wb" base="V*s" scale="1" offset="0" symbol="Wb" description="magnetic flux"/>
      <unit name="H" base="Wb/A" scale="1" offset="0" symbol="H" description="inductance"/>
      <unit name="mJ" base="N*m" scale="1e-3" offset="0" symbol="mJ" description="energy"/>
      <unit name="kJ" base="N*m" scale="1e3" offset="0" symbol="kJ" description="energy"/>
      <unit name="MJ" base="N*m" scale="1e6" offset="0" symbol="MJ" description="energy"/>
      <unit name="GJ" base="N*m" scale="1000000000.0" offset="0" symbol="GJ" description="energy"/>
      <unit name="Wh" base="W*s" scale="3600" offset="0" symbol="Wh" description="energy"/>
      <unit name="kWh" base="N*m" scale="3.6e6" offset="0" symbol="kWh" description="energy"/>
      <unit name="MWh" base="N*m" scale="3.6e9" offset="0" symbol="MWh" description="energy"/>
      <unit name="kW" base="W" scale="1e3" offset="0" symbol="kW" description="power"/>
      <unit name="MW" base="W" scale="1e6" offset="0" symbol="MW" description="power"/>
      <unit name="bar" base="Pa" scale="1e5" offset="0" symbol="bar" description="pressure"/>
      <unit name="kPa" base="Pa" scale="1000.0" offset="0" symbol="kPa" description="pressure"/>
      <unit name="MPa" base="Pa" scale="1000000.0" offset="0" symbol="MPa" description="pressure"/>
      <unit name="degC" base="K" scale="1" offset="273.15" symbol="degC" description="temperature (Celsius)"/>
      <unit name="min" base="s" scale="60" offset="0" symbol="min" description="time"/>
      <unit name="h" base="s" scale="3600" offset="0" symbol="h" description="time"/>
      <unit name="ms" base="s" scale="1e-3" offset="0" symbol="ms" description="time"/>
      <unit name="kg/s" base="kg*s^-1" scale="1" offset="0" symbol="kg/s" description="mass flow"/>
      <unit name="kg/J" base="s^2*m^-2" scale="1" offset="0" symbol="kg/J" description="mass per energy"/>
      <unit name="tph" base="kg/s" scale="0.27778" offset="0" symbol="t/h" description="mass flow (tonne per hour)"/>
      <unit name="m/s" base="m*s^-1" scale="1" offset="0" symbol="m/s" description="velocity"/>
      <unit name="m/s2" base="m*s^-2" scale="1" offset="0" symbol="m/s²" description="acceleration"/>
      <unit name="m2" base="m^2" scale="1" offset="0" symbol="m2" description="area"/>
      <unit name="m3" base="m^3" scale="1" offset="0" symbol="m3" description="volume"/>
      <unit name="L" base="m3" scale="0.001" offset="0" symbol="L" description="volume (litre)"/>
      <unit name="J/kg" base="m^2*s^-2" scale="1" offset="0" symbol="J/kg" description="specific energy"/>
      <unit name="kJ/kg" base="J/kg" scale="1000.0" offset="0" symbol="kJ/kg" description="specific energy"/>
      <unit name="J/(kg·K)" base="m^2*s^-2*K^-1" scale="1" offset="0" symbol="J/(kg·K)" description="specific heat capacity"/>
      <unit name="W/K" base="kg*m^2*s^-3*K^-1" scale="1" offset="0" symbol="W/K" description="thermal conductance"/>
      <unit name="W/(m2·K)" base="kg*s^-3*K^-1" scale="1" offset="0" symbol="W/(m²·K)" description="heat transfer coefficient"/>
      <unit name="W/(m·K)" base="kg*m*s^-3*K^-1" scale="1" offset="0" symbol="W/(m·K)" description="thermal conductivity"/>
      <unit name="W/m2" base="kg*s^-3" scale="1" offset="0" symbol="W/m²" description="heat flux density"/>
      <unit name="A/m2" base="A*m^-2" scale="1" offset="0" symbol="A/m²" description="current density"/>
      <unit name="mol/s" base="mol*s^-1" scale="1" offset="0" symbol="mol/s" description="molar flow"/>
      <unit name="kmol/h" base="mol/s" scale="0.27778" offset="0" symbol="kmol/h" description="molar flow"/>
      <unit name="mW/cm2" base="W/m2" scale="10.0" offset="0" symbol="mW/cm²" description="power density"/>
      <unit name="A/cm2" base="A/m2" scale="10000.0" offset="0" symbol="A/cm²" description="current density"/>
      <unit name="rps" base="Hz" scale="1" offset="0" symbol="rps" description="rotational speed"/>
      <unit name="kW/(m2·K)" base="W/(m^2*K)" scale="1000.0" offset="0" symbol="kW/(m²·K)" description="heat transfer coefficient"/>
      <unit name="m3/kg" base="m^3*kg^-1" scale="1" offset="0" symbol="m³/kg" description="specific volume"/>
      <unit name="kWh/t" base="J/kg" scale="3600.0" offset="0" symbol="kWh/t" description="specific energy consumption"/>
      <unit name="kNm3/h" base="m3/s" scale="277.7777777777778" offset="0" symbol="kNm³/h" description="normal volume flow"/>
      <unit name="F" base="A*s/V" scale="1" offset="0" symbol="F" description="capacitance"/>
      <unit name="Ohm" base="V/A" scale="1" offset="0" symbol="Ω" description="resistance"/>
      <unit name="Ah" base="A*s" scale="3600" offset="0" symbol="Ah" description="electric charge"/>
      <unit name="kAh" base="A*s" scale="3600000.0" offset="0" symbol="kAh" description="electric charge"/>
      <unit name="L/s" base="m3/s" scale="0.001" offset="0" symbol="L/s" description="volume flow"/>
      <unit name="L/min" base="m3/s" scale="1.6667e-05" offset="0" symbol="L/min" description="volume flow"/>
      <unit name="Pa·s" base="kg/(m*s)" scale="1" offset="0" symbol="Pa·s" description="dynamic viscosity"/>
      <unit name="kg/m3" base="kg*m^-3" scale="1" offset="0" symbol="kg/m3" description="density"/>
      <unit name="mol/m3" base="mol*m^-3" scale="1" offset="0" symbol="mol/m3" description="molar concentration"/>
      <unit name="mol/L" base="mol/m3" scale="1000" offset="0" symbol="mol/L" description="molar concentration"/>
      <unit name="rad/s" base="s^-1" scale="1" offset="0" symbol="rad/s" description="angular velocity"/>
      <unit name="N.m" base="kg*m^2*s^-2" scale="1" offset="0" symbol="N.m" description="torque"/>
      <unit name="kgCO2e" base="kg" scale="1.0" offset="0" symbol="kgCO2e" description="carbon footprint"/>
      <unit name="gCO2e" base="kg" scale="1e-3" offset="0" symbol="gCO2e" description="carbon footprint"/>
      <unit name="tCO2e" base="kg" scale="1e3" offset="0" symbol="tCO2e" description="carbon footprint"/>
      <unit name="gCO2e_per_MJ" base="kg/J" scale="1e-9" offset="0" symbol="gCO2e/MJ" description="emission factor"/>
      <unit name="ppm" base="1" scale="1e-06" offset="0" symbol="ppm" description="fraction"/>
      <unit name="percent" base="1" scale="0.01" offset="0" symbol="%" description="fraction"/>
    </unitsDerived>
  </units>
</kivo>
)KIVOTEXT";

// A few base units, the common variable types and the common port types.
// FluidPort's temperature is a stream variable so that joining fluid ports
// does not force equal temperatures at a junction.
constexpr std::string_view kCommonText = R"KIVOTEXT(<?xml version="1.0" encoding="UTF-8"?>
<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="BaseCommon" version="0.1">
  <units name="common.comp-units">
    <unitsBase>
      <unit name="m" base="m" scale="1" offset="0" description="metre"/>
      <unit name="kg" base="kg" scale="1" offset="0" description="kilogram"/>
      <unit name="s" base="s" scale="1" offset="0" description="second"/>
      <unit name="K" base="K" scale="1" offset="0" description="kelvin"/>
      <unit name="A" base="A" scale="1" offset="0" description="ampere"/>
    </unitsBase>
  </units>
  <variableTypes name="base-types">
    <type name="real" unit="1" default="0.0" description="real number (basic scalar)"/>
    <type name="dimensionless" unit="1" default="0.0" description="dimensionless quantity"/>
    <type name="Temperature" unit="K" default="0.0" description="temperature"/>
    <type name="HeatFlux" unit="W" default="0.0" description="heat flow, heat load"/>
    <type name="Pressure" unit="Pa" default="0.0" description="pressure"/>
    <type name="MassFlow" unit="kg/s" default="0.0" description="mass flow"/>
    <type name="Velocity" unit="m/s" default="0.0" description="velocity"/>
    <type name="Density" unit="kg/m3" default="0.0" description="density"/>
    <type name="Power" unit="W" default="0.0" description="power"/>
    <type name="Energy" unit="J" default="0.0" description="energy"/>
    <type name="Efficiency" unit="1" default="0.0" description="efficiency (dimensionless, 0 to 1)"/>
    <type name="Voltage" unit="V" default="0.0" description="voltage"/>
    <type name="Current" unit="A" default="0.0" description="electric current"/>
    <type name="Frequency" unit="Hz" default="0.0" description="frequency"/>
    <type name="Area" unit="m2" default="0.0" description="area"/>
    <type name="Volume" unit="m3" default="0.0" description="volume"/>
    <type name="AngularVelocity" unit="rad/s" default="0.0" description="angular velocity"/>
    <type name="Torque" unit="N.m" default="0.0" description="torque"/>
  </variableTypes>
  <portTypes name="base-port-types">
    <portType name="FluidPort" description="fluid interface: pressure, temperature, mass flow">
      <variables>
        <portVariable name="P" type="Pressure" portRole="potential"/>
        <portVariable name="T" type="Temperature" portRole="stream"/>
        <portVariable name="mFlow" type="MassFlow" portRole="flow"/>
      </variables>
    </portType>
    <portType name="ThermalPort" description="thermal interface: heat flow, temperature">
      <variables>
        <portVariable name="Q" type="HeatFlux" portRole="flow"/>
        <portVariable name="T" type="Temperature" portRole="potential"/>
      </variables>
    </portType>
    <portType name="ElectricPort" description="electrical interface: voltage, current, power">
      <variables>
        <portVariable name="V" type="Voltage" portRole="potential"/>
        <portVariable name="I" type="Current" portRole="flow"/>
        <portVariable name="P" type="Power"/>
      </variables>
    </portType>
    <portType name="SignalPort" description="signal interface: a general real signal">
      <variables>
        <portVariable name="value" type="real"/>
      </variables>
    </portType>
    <portType name="MechanicalPort" description="mechanical shaft interface: angular velocity, torque">
      <variables>
        <portVariable name="omega" type="AngularVelocity" portRole="potential"/>
        <portVariable name="T" type="Torque" portRole="flow"/>
      </variables>
    </portType>
  </portTypes>
</kivo>
)KIVOTEXT";

// Ties a built-in id to its document text. The lookups below scan the table of these pairs, and
// the parsed cache is built from the same table, so a library added there is at once listed, found
// by id, parsed and open to merging. Both members are views onto string literals, which live as
// long as the program, so copies of an entry or of its views never dangle.
struct BaseLibrary {
  // The whole id, version part included. Lookups compare it in full, so "qelvo.base:units:0.2"
  // does not match the units entry although only the last digit differs.
  std::string_view id;
  // Must not be empty: callers of engine_base_text take an empty result to mean that the id is not
  // built in, so an entry with an empty text would never be merged.
  std::string_view text;
};

// Table order is the order of engine_base_names.
constexpr BaseLibrary kTable[] = {
    {"qelvo.base:units:0.1", kUnitsText},
    {"qelvo.base:common:0.1", kCommonText},
};

// Parses each table entry into a map that owns its keys and documents. It runs inside the
// initialiser of the static in engine_base_parsed, so its cost falls on the first caller, and that
// caller gets either a complete cache or no return at all.
EngineBaseCache build_cache() {
  EngineBaseCache cache;
  // Entries are parsed in table order, but the map sorts by id. Walking the cache therefore gives
  // the common library before the units library, the reverse of engine_base_names; code that needs
  // table order must take it from the names, not from the map.
  for (const BaseLibrary& lib : kTable) {
    auto parsed = kivo_syntax::parser::parse_str(lib.text);
    // The result has to be checked before value() is taken further down, because on failure it
    // holds an error and no document.
    if (!parsed.ok()) {
      // The shipped texts always parse; failing here is a broken build.
      const std::string why = kivo_syntax::parser::errors::to_text(parsed.error());
      // The id is part of the message because the parser is handed only the text and cannot tell
      // which library it came from. The line has to go out before the abort, which ends the
      // process without running destructors or exit handlers.
      kivo_core::sink::linef("engine base library `{}` failed to parse: {}", lib.id, why);
      // Neither this function nor engine_base_parsed has a way to report an error to its caller.
      // Stopping here also keeps a cache that lacks a library from ever becoming visible; with
      // one, merge_engine_base_libraries would pass over the missing id as if it belonged to
      // someone else.
      std::abort();
    }
    // The cast to an rvalue lets the parsed document be moved into the map instead of copied.
    // emplace keeps an entry that is already there, so if two table rows shared an id the first
    // would win, which agrees with the first-match scan in engine_base_text.
    cache.emplace(std::string(lib.id), std::move(parsed).value());
  }
  return cache;
}

}  // namespace

// Reads only the table, so asking for the names never triggers a parse. The caller gets its own
// strings and may change or keep them freely.
std::vector<std::string> engine_base_names() {
  std::vector<std::string> out;
  // emplace_back builds the string in place from the view. push_back would not compile here, since
  // the conversion from string_view to string is explicit.
  for (const BaseLibrary& lib : kTable) out.emplace_back(lib.id);
  return out;
}

// A plain scan with exact comparison, which is enough for a table this small. Besides giving the
// text, it is the cheap test for whether an id is built in: merge_engine_base_libraries uses it to
// avoid parsing, and merge_libroots uses it to tell a built-in id from an unknown one. The
// returned view stays valid for the whole run.
std::string_view engine_base_text(std::string_view id) {
  for (const BaseLibrary& lib : kTable)
    if (lib.id == id) return lib.text;
  // A default view has size zero, so callers can test the result with empty() and need no separate
  // found flag.
  return {};
}

// Hands out a reference to one shared object, so repeated calls cost no copy and return the same
// address. Threads may read it together without a lock only because nothing writes to it after
// construction. A caller that wants to alter a library must copy the document first, as the merge
// below does.
const EngineBaseCache& engine_base_parsed() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers wait for it to finish; it is read-only afterwards.
  static const EngineBaseCache cache = build_cache();
  return cache;
}

// Adds the built-in libraries to a document that may already hold its own items. An item already
// in the document wins over a library item of the same name, and an earlier use wins over a later
// one. With uses of units then common, the first merge brings 84 units; the second brings 18 types
// and 5 port types, while its five units are already present by name. The result is 2.
unsigned merge_engine_base_libraries(kivo_syntax::ast::Document& doc) {
  // The base libraries are parsed on the first document that uses one; a
  // document that uses none (most do) costs no parse.
  if (std::none_of(doc.uses.begin(), doc.uses.end(),
                   [](const std::string& id) { return !engine_base_text(id).empty(); }))
    return 0;
  // Reached only when at least one id is built in, so the loop below makes at least one merge and
  // the parse is never wasted. Both libraries are parsed even if the document names just one.
  const EngineBaseCache& cache = engine_base_parsed();
  // The loop walks a copy of the ids, so it holds no iterator into the document while
  // merge_library changes it.
  const std::vector<std::string> uses = doc.uses;
  // Counts merges, not items added. A document that names the units library twice gets 2, although
  // the second pass finds every unit name taken and the total stays at 84.
  unsigned count = 0;
  for (const std::string& id : uses) {
    // The cache keys come from the same table as the check above, so an id that passed that check
    // is certain to be found here.
    const auto it = cache.find(id);
    // Ids of other libraries are not an error at this point. They are passed over without being
    // counted: uses of "grp:other:1" and the units id give a result of 1.
    if (it == cache.end()) continue;
    // The cached document is const, so it can only be copied into the by-value parameter.
    // merge_library then moves items out of that private copy, which leaves the cache whole for
    // the next document.
    merge_library(doc, it->second);  // merge_library takes a deep copy
    ++count;
  }
  // At least 1 here; 0 comes only from the early return, which leaves the document untouched.
  return count;
}

}  // namespace kivo_hir::library
