// The messages of FlatError, one per variant, and its debug form.
#include "kivo_flat/flat/flat_error.hpp"

#include <iterator>

#include "kivo_core/num_text.hpp"
#include "kivo_core/text.hpp"

namespace kivo_flat::flat::types {

namespace {

// Turns a FlatError into text in two forms: append_text and to_text give the message for the user,
// debug_text gives the variant name followed by its fields. Both forms visit the variant with an
// Overload, which merges one lambda per alternative into a single callable. There is no catch-all
// lambda, so a new alternative has to be added to both visits and to the name table in
// variant_name. The debug form writes its fields through DebugOut, which remembers whether the
// opening brace is already out.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Lets `Overload{...}` deduce its base types from the lambdas, whose closure types have no name
// that could be written out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Adds the items with ", " between them and no brackets: {"a", "b"} adds "a, b", an empty list
// adds nothing.
void append_joined(std::string& out, const std::vector<std::string>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
}

// For lists that stand in the middle of a format string and so must be passed as an argument; a
// list at the end of a piece of text goes straight through append_joined, without a temporary.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  append_joined(out, items);
  return out;
}

// The part of a dotted path after its last ".", the whole path without one.
std::string_view last_segment(std::string_view path) {
  // The result is a view into `path`, so the string behind it must outlive the use. "a.b.K" gives
  // "K".
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// Formats directly onto the end of `out`. The format string is checked against the argument types
// at compile time, so it has to be a literal, and a placeholder without an argument does not
// build. The order of arguments of the same type is not checked.
template <class... Args>
void put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

}  // namespace

// Appends and leaves what `out` already holds, so a caller can put a prefix or other messages
// before this one.
void append_text(std::string& out, const FlatError& e) {
  using E = FlatError;
  std::visit(
      Overload{
          [&](const E::Unit& x) { out += kivo_core::units::registry::to_text(x.error); },
          [&](const E::Units& x) {
            // The newline goes before each error except the first, so the text has no trailing
            // newline. Each line repeats the "<units>: " prefix; an empty list adds nothing at
            // all.
            for (size_t i = 0; i < x.errors.size(); ++i) {
              if (i) out += '\n';
              out += "<units>: ";
              out += kivo_core::units::registry::to_text(x.errors[i]);
            }
          },
          [&](const E::NoDeclaredUnit& x) {
            put(out,
                "no declared unit for `{0}`: a `<set unit=\"…\">` override cannot convert into this "
                "parameter's unit because neither the parameter nor any of its `<type>` ancestors "
                "declares one. Declare a unit on the parameter (e.g. `<parameter name=\"{1}\" "
                "unit=\"…\">`) or on the enclosing `<type unit=\"…\">` so the conversion has a target",
                x.path, last_segment(x.path));
          },
          [&](const E::Dimension& x) { out += kivo_core::units::residual::to_text(x.error); },
          [&](const E::Dimensions& x) {
            // The count comes from the same list as the lines below it. Each problem starts with
            // its own newline and two spaces, so the text ends without a newline, and an empty
            // list leaves just the header with 0.
            put(out, "{} dimensional problem(s):", x.problems.size());
            for (const auto& line : x.problems) {
              out += "\n  ";
              out += line;
            }
          },
          [&](const E::PortBundleMismatch& x) {
            // The placeholders are filled in order, so each arity must directly follow its own
            // endpoint. Swapping the two arities would still compile and blame the wrong side.
            put(out,
                "port-bundle mismatch: arity mismatch between `{}` ({} port-variable(s)) and `{}` "
                "({} port-variable(s)) — silently zipping the two port-variable lists would drop "
                "equations; the engine refuses the connection rather than emit an under-determined "
                "residual system (G55)",
                x.from, x.from_arity, x.to, x.to_arity);
          },
          [&](const E::PortVarNameMismatch& x) {
            // Numbered placeholders, because both endpoint names occur twice. The strings made by
            // joined() are temporaries that live until put returns, which is long enough for the
            // formatting.
            put(out,
                "port-bundle mismatch: `{0}` and `{1}` have the same arity but different "
                "port-variable names — `{0}` has [{2}], `{1}` has [{3}]. These are two different "
                "port types; connecting them would only equate the names they happen to share and "
                "leave the rest of the bundle equation-less (surfacing later as an under-determined "
                "structure). Use one port-type family end-to-end (e.g. all `…_reversible`)",
                x.from, x.to, joined(x.from_names), joined(x.to_names));
          },
          [&](const E::PortTypeMismatch& x) {
            // Each type follows its endpoint here, whereas the debug form lists both endpoints
            // first. All four arguments are texts, so the compiler would not notice a mix-up.
            put(out,
                "port-type mismatch: `{}` is a `{}` port but `{}` is a `{}` port — same "
                "port-variable names, **different protocol**. Connect one port-type family "
                "end-to-end (e.g. all `…_reversible`); a mixed chain silently equates only the "
                "names that happen to coincide",
                x.from, x.from_type, x.to, x.to_type);
          },
          [&](const E::MixedPvarRoles& x) {
            // The endpoints come first, then the shared variable name, then the two roles in the
            // same from/to order as the endpoints.
            put(out,
                "mixed port-variable roles at `{}` ↔ `{}`: `{}` is `{}` on one side and `{}` on "
                "the other. The connection node picks its equation form from the role (flow → "
                "Σ=0, potential → equality, stream → flow-weighted), so a mismatch would make the "
                "equations depend on the connection order. Declare the same role on both sides "
                "(Zimmer triplet: one flow + one potential + ≥1 stream), or keep both sides untyped",
                x.from, x.to, x.pvar, x.from_role, x.to_role);
          },
          [&](const E::SignalPairing& x) {
            // `detail` is set in mid-sentence, after a colon and before a full stop that the
            // format string adds, so it should be a clause without its own closing punctuation.
            put(out,
                "causal signal `{}` at connection node `{}` cannot be paired: {}. A mixed-port "
                "signal needs exactly one `causality=\"output\"` endpoint driving at least one "
                "`causality=\"input\"` endpoint; the pairing row is `input = output`. Adding the "
                "missing side (or removing the signal variable) is required — the engine never "
                "drops a dangling signal silently",
                x.pvar, x.at, x.detail);
          },
          [&](const E::BadEvent& x) { put(out, "event condition `{}` is not a comparison", x.condition); },
          [&](const E::BadSet& x) { put(out, "system-level <set> value `{}` is not a constant", x.value); },
          [&](const E::BadPreset& x) {
            // {0} is used twice, so the target is passed once and the advice about `<set>` names
            // the same target as the complaint.
            put(out,
                "PRESET target `{0}` does not resolve to a variable: a preset seeds the initial "
                "value of an unknown, so its target must be a declared variable (state or "
                "algebraic). If `{0}` is meant to be a parameter, use `<set>` instead — a preset "
                "on a parameter is a silent no-op (G-D3). Otherwise check the path and the "
                "declaration of the instance or member on the surrounding model",
                x.target);
          },
          [&](const E::BadSetTarget& x) {
            // The message is built in three pieces because the middle one, the list of settable
            // names, is optional.
            put(out, "`<set path=\"{}\">` on `{}` does not resolve to a declaration", x.name, x.inst);
            // Without this test an empty list would leave a heading with no names after it.
            if (!x.available.empty()) {
              put(out, " — settable names on `{}`: ", x.inst);
              append_joined(out, x.available);
            }
            // Begins with the full stop that ends whatever came before, be it the list of names or
            // the first sentence, so both paths read correctly.
            out +=
                ". A `<set>` that names nothing is a silent no-op (the declaration default "
                "applies) — check the spelling (and note that to *fix a variable's value* you "
                "must use `<system><equations>` instead; `<set>` is for parameters)";
          },
          [&](const E::SetOnVariable& x) {
            // The placeholders are numbered because the suggested equation needs them in reverse,
            // instance before name: inst "p" and name "T" give `<equation>p.T = …</equation>`.
            put(out,
                "`<set path=\"{0}\">` on `{1}` targets a **continuous variable** — `<set>` is for "
                "parameters. On a variable it only seeds the initial guess, so the variable still "
                "needs an equation and the structure ends up under-determined (a loud error far "
                "from here). Fix the value with "
                "`<system><equations><equation>{1}.{0} = …</equation></…>` (fixed-value "
                "specifications belong in the system's equations, not in `<set>`). Variables with "
                "`role=state` or `role=discrete` are exempt: seeding their initial guess is "
                "legitimate",
                x.name, x.inst);
          },
          [&](const E::BadDefault& x) { put(out, "default/initial `{}`: {}", x.target, x.detail); },
          [&](const E::SignalCausality& x) {
            // Both endpoints are named just once, at the start; the rest is fixed text, so the
            // message does not say which of the two faulty pairings, input with input or output
            // with output, was met.
            put(out,
                "signal connection {} ↔ {} violates causality at flatten time — signal direction "
                "comes from each port-variable's `role=output`/`role=input`, not from a port-level "
                "`dir`. The rule is `output → input`; an input↔input pair has no driver and an "
                "output↔output pair is doubly driven. Fix: swap the `<signal from=… to=…>` "
                "endpoints, or change one port's `role=output` / `role=input` assignment, or pick "
                "a port type whose variables already line up output→input",
                x.from, x.to);
          },
          [&](const E::ConnectionParamConflict& x) {
            // Written in steps so that both values go through append_number_text; a placeholder in
            // the format string would use fmt's own number format instead.
            put(out, "connected port parameter `{}` conflicts: ", x.name);
            kivo_core::append_number_text(out, x.a);
            out += " vs ";
            kivo_core::append_number_text(out, x.b);
          },
          [&](const E::ConnectionParamStrict& x) { out += x.message; },
          [&](const E::UndecidableCondition& x) {
            put(out,
                "instance condition `{}` is not statically decidable: an `<instance "
                "condition=\"…\">` is evaluated at flatten time to decide whether the instance "
                "(and all its connections) is kept, so it must be a constant expression over the "
                "shell's declared parameters, constants, or ordered-set members — references into "
                "other models, variables, or expressions that depend on an unknown cannot be "
                "folded at build time. Simplify the condition to a comparison between two "
                "shell-side constants (e.g. `shell.K > 0.0`) or pull it onto the system level via "
                "a `<set>` of a shell parameter that the condition then reads",
                x.condition);
          },
          [&](const E::Link& x) { put(out, "link endpoint `{}` does not resolve", x.endpoints); },
          [&](const E::CrossClock& x) {
            // `clocks` is a number of clocks, not a list, so the message can tell how many are
            // mixed but not which ones.
            put(out,
                "[KIVO-C087] cross-clock mixing: `{}` references {} distinct clocks in one "
                "expression without an explicit hold/sample boundary",
                x.instance, x.clocks);
          },
          [&](const E::BadForRange& x) { put(out, "<for in=…>: {}", x.detail); },
          [&](const E::Undeclared& x) {
            // The list has no fixed length and the closing text has no placeholders, so plain
            // appends do the work and no format string is needed.
            out += "undeclared symbol(s) referenced during flatten: ";
            append_joined(out, x.names);
            out +=
                " — these names do not resolve in the bound scope. Common causes: (a) typo / "
                "wrong case in the path; (b) the model that declares them was not brought in via "
                "`<use>` / `<instance>`; (c) the member is not actually declared on the "
                "surrounding model. Check the spelling of each name and that the declaring model "
                "is reachable from the system under compilation";
          },
          [&](const E::Verify& x) { out += kivo_core::diag::render_all(x.findings); },
          [&](const E::ArrayDefault& x) { put(out, "array default for `{}`: {}", x.param, x.detail); },
          [&](const E::Structure& x) { out += x.message; },
      },
      e.v);
}

// Starts from an empty string, so the result is exactly the text that append_text adds.
std::string to_text(const FlatError& e) {
  std::string out;
  append_text(out, e);
  return out;
}

// The view points to a string literal, so it stays valid after the error itself is gone.
std::string_view FlatError::variant_name() const {
  // Looked up by the index of the active alternative, so the names must stand in the same order as
  // the alternatives of Variant: index 0 is "Unit", index 10 is "BadEvent".
  static constexpr std::string_view kNames[] = {
      "Unit",          "Units",           "NoDeclaredUnit",          "Dimension",
      "Dimensions",    "PortBundleMismatch", "PortVarNameMismatch",  "PortTypeMismatch",
      "MixedPvarRoles", "SignalPairing",  "BadEvent",                "BadSet",
      "BadPreset",     "BadSetTarget",    "SetOnVariable",           "BadDefault",
      "SignalCausality", "ConnectionParamConflict", "ConnectionParamStrict",
      "UndecidableCondition", "Link",     "CrossClock",              "BadForRange",
      "Undeclared",    "Verify",          "ArrayDefault",            "Structure"};
  // Stops the build when an alternative is added or removed without its name. It compares the
  // counts alone; two swapped names would still compile and give the wrong variant in the debug
  // form.
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  return kNames[v.index()];
}

namespace {

// Field writers of the debug form: `name: value`.
struct DebugOut {
  // A reference to the caller's string, which must outlive this object; there is no buffer of its
  // own.
  std::string& out;
  // True until a field has been written. sep uses it to choose between the opening brace and a
  // comma, close to decide whether there is a brace to shut.
  bool first = true;

  // Each field writer calls this before it writes its value. With two fields the calls build up
  // `CrossClock { instance: …, clocks: …`, and close adds the final brace. Field names are written
  // unquoted.
  void sep(std::string_view name) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
  }
  // Values pass through the quoting helper, so an empty text still shows up as a field.
  void text(std::string_view name, std::string_view v) {
    sep(name);
    kivo_core::text::append_debug_quoted(out, v);
  }
  // Separate from number so that a size is printed as a whole number and is not converted to
  // double on the way.
  void count(std::string_view name, size_t v) {
    sep(name);
    put(out, "{}", v);
  }
  void number(std::string_view name, double v) {
    sep(name);
    kivo_core::text::append_debug_number(out, v);
  }
  // Each element is quoted on its own, so a comma inside one can be told from the comma between
  // two. An empty list gives [].
  void texts(std::string_view name, const std::vector<std::string>& v) {
    sep(name);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      kivo_core::text::append_debug_quoted(out, v[i]);
    }
    out += ']';
  }
  // A nested error or finding list, by its message.
  template <class T, class F>
  void items(std::string_view name, const std::vector<T>& v, F&& render) {
    // `render` turns an element into its text, which is then quoted like any other; this serves
    // element types that have no field-by-field form here.
    sep(name);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      kivo_core::text::append_debug_quoted(out, render(v[i]));
    }
    out += ']';
  }
  // Adds the brace only if sep has opened one; a variant that writes no field would keep its bare
  // name.
  void close() {
    if (!first) out += " }";
  }
};

}  // namespace

// The fields appear in the order of the calls inside each lambda, so reordering those calls
// changes the output.
std::string debug_text(const FlatError& e) {
  using E = FlatError;
  // The variant name comes first, and DebugOut then appends to this same string, so `out` has to
  // exist before `d` is made.
  std::string out(e.variant_name());
  DebugOut d{out};
  std::visit(
      Overload{
          [&](const E::Unit& x) { d.text("error", kivo_core::units::registry::to_text(x.error)); },
          [&](const E::Units& x) {
            // Each error becomes a separate quoted element, without the "<units>: " prefix that
            // the message puts before it.
            d.items("errors", x.errors, [](const auto& u) { return kivo_core::units::registry::to_text(u); });
          },
          [&](const E::NoDeclaredUnit& x) { d.text("path", x.path); },
          [&](const E::Dimension& x) { d.text("error", kivo_core::units::residual::to_text(x.error)); },
          [&](const E::Dimensions& x) { d.texts("problems", x.problems); },
          [&](const E::PortBundleMismatch& x) {
            // Both endpoints come before both arities here, unlike in the message, where each
            // arity stands beside its endpoint.
            d.text("from", x.from);
            d.text("to", x.to);
            d.count("from_arity", x.from_arity);
            d.count("to_arity", x.to_arity);
          },
          [&](const E::PortVarNameMismatch& x) {
            d.text("from", x.from);
            d.text("to", x.to);
            d.texts("from_names", x.from_names);
            d.texts("to_names", x.to_names);
          },
          [&](const E::PortTypeMismatch& x) {
            d.text("from", x.from);
            d.text("to", x.to);
            d.text("from_type", x.from_type);
            d.text("to_type", x.to_type);
          },
          [&](const E::MixedPvarRoles& x) {
            d.text("from", x.from);
            d.text("to", x.to);
            d.text("pvar", x.pvar);
            d.text("from_role", x.from_role);
            d.text("to_role", x.to_role);
          },
          [&](const E::SignalPairing& x) {
            d.text("at", x.at);
            d.text("pvar", x.pvar);
            d.text("detail", x.detail);
          },
          [&](const E::BadEvent& x) { d.text("condition", x.condition); },
          [&](const E::BadSet& x) { d.text("value", x.value); },
          [&](const E::BadPreset& x) { d.text("target", x.target); },
          [&](const E::BadSetTarget& x) {
            d.text("inst", x.inst);
            d.text("name", x.name);
            // Written even when the list is empty, as [], whereas the message leaves the list out
            // in that case.
            d.texts("available", x.available);
          },
          [&](const E::SetOnVariable& x) {
            d.text("inst", x.inst);
            d.text("name", x.name);
          },
          [&](const E::BadDefault& x) {
            d.text("target", x.target);
            d.text("detail", x.detail);
          },
          [&](const E::SignalCausality& x) {
            d.text("from", x.from);
            d.text("to", x.to);
          },
          [&](const E::ConnectionParamConflict& x) {
            d.text("name", x.name);
            // Goes through the debug number writer, not the append_number_text used for the
            // message.
            d.number("a", x.a);
            d.number("b", x.b);
          },
          [&](const E::ConnectionParamStrict& x) { d.text("message", x.message); },
          [&](const E::UndecidableCondition& x) { d.text("condition", x.condition); },
          [&](const E::Link& x) { d.text("endpoints", x.endpoints); },
          [&](const E::CrossClock& x) {
            d.text("instance", x.instance);
            d.count("clocks", x.clocks);
          },
          [&](const E::BadForRange& x) { d.text("detail", x.detail); },
          [&](const E::Undeclared& x) { d.texts("names", x.names); },
          [&](const E::Verify& x) {
            // Renders the findings one at a time to get one list element per finding; the message
            // passes the whole list to render_all instead.
            d.items("findings", x.findings, [](const auto& f) { return kivo_core::diag::to_text(f); });
          },
          [&](const E::ArrayDefault& x) {
            d.text("param", x.param);
            d.text("detail", x.detail);
          },
          [&](const E::Structure& x) { d.text("message", x.message); },
      },
      e.v);
  // Has to follow the visit, because only then is it known whether a field was written, and a
  // field added later would land behind the closing brace.
  d.close();
  return out;
}

}  // namespace kivo_flat::flat::types
