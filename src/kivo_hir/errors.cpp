// Messages and diagnostic forms of the resolution errors; every message of
// HirError is written here and nowhere else.
#include "kivo_hir/errors.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/text.hpp"

namespace kivo_hir {
namespace {

// One message per variant; placeholders are filled in the order the message
// names them, a field used twice written twice.
struct MessageOf {
  // std::visit needs an overload for each alternative of HirError::Variant, so adding a variant
  // without a message here, or without its counterpart in DebugOf, stops the build.
  std::string operator()(const HirError::UnknownModel& x) const {
    // The raw string ends only at )m", so quotes and backslashes in a message need no escaping.
    // Braces still belong to fmt: each {} takes the next argument, and a literal brace would have
    // to be doubled.
    return fmt::format(
        R"m(unknown model-type '{}' (during HIR resolve): no `<modelType name="{}">` is declared in the bound scope. Common causes: (a) typo / wrong case in the name; (b) the model is declared in a library that was not brought in via `<use lib="…">`; (c) the model is declared in another file that `<include>` / `-L` did not load. Fix: add a `<modelType name="{}">` definition in `<modelTypes>`, or `<use lib="…">` the library that declares it, or check the spelling of '{}')m",
        x.name, x.name, x.name, x.name);
  }
  std::string operator()(const HirError::DomainDiscretization& x) const {
    return fmt::format(
        R"m(domain discretization error: {})m",
        x.message);
  }
  std::string operator()(const HirError::UnknownPortType& x) const {
    return fmt::format(
        R"m(unknown port-type '{}' (during HIR resolve): no `<portType name="{}">` is declared in the bound scope. Common causes: (a) typo / wrong case; (b) the port-type lives in a library that was not brought in via `<use lib="…">`; (c) the `<port ref="{}">` was meant to be a `<type ref="…">`. Fix: declare a `<portType name="{}">`, or `<use lib="…">` the library that declares it, or fix the spelling)m",
        x.name, x.name, x.name, x.name);
  }
  // The message names the carrier first and then the port type twice, the reverse of the field
  // order in the struct. Both are strings, so swapping them would compile and merely print a
  // misleading text.
  std::string operator()(const HirError::UnknownCarrier& x) const {
    return fmt::format(
        R"m(carrier '{}' on port-type '{}' (during HIR resolve) names no `portRole="flow"` variable of that port type. `carrier=` is only valid on a `portRole="stream"` variable and must name a flow variable declared in the same `<portType>`. Fix: point it at a flow variable of '{}', or drop the attribute (only allowed when the port type has a single flow variable))m",
        x.carrier, x.port_type, x.port_type);
  }
  std::string operator()(const HirError::UnknownType& x) const {
    return fmt::format(
        R"m(unknown variable-type '{}' (during HIR resolve): no `<type name="{}">` is declared in the bound scope (built-in types are: real, integer, boolean, string, complex). Common causes: (a) typo / wrong case in the name; (b) the type is declared in a library that was not brought in via `<use lib="…">`; (c) the user meant one of the built-in scalars. Fix: add a `<type name="{}">` definition in `<types>`, or `<use lib="…">` the library, or use a built-in)m",
        x.name, x.name, x.name);
  }
  // Unlike the neighbouring lookup errors, this one signals that the earlier scan of model ports
  // missed a name, which is why its text asks for a report instead of suggesting an edit to the
  // document.
  std::string operator()(const HirError::UnknownPortSet& x) const {
    return fmt::format(
        R"m(unknown port-set '{}' (during HIR resolve): the name was not registered by the pre-scan over model ports. This is an internal invariant (every `<port port-set="{}">` is scanned before models are resolved); report it with the document that triggered it)m",
        x.name, x.name);
  }
  std::string operator()(const HirError::UnknownInstance& x) const {
    return fmt::format(
        R"m(unknown instance '{}' (during HIR resolve): a `<fixed>`, `<free>`, or `<initial-selectors>` row names an instance the model does not declare. Fix: use the instance's `name=` as written in `<instances>`, or add the `<instance>`)m",
        x.name);
  }
  std::string operator()(const HirError::UnknownPath& x) const {
    return fmt::format(
        R"m(unknown member path '{}' (during HIR resolve): the path was not registered by the pre-scan over fixed/free/set/selector rows. This is an internal invariant; report it with the triggering document)m",
        x.path);
  }
  // Five placeholders draw on three fields in the order selector, instance, ty, selector, ty. For
  // selector "s" on instance "a" of type "T", the text says that 'a' of type 'T' declares no
  // selector named "s" and then points to the selectors of 'T'.
  std::string operator()(const HirError::UnknownSelector& x) const {
    return fmt::format(
        R"m(unknown selector '{}' (during HIR resolve): `<initial-selectors>` targets instance '{}' of type '{}', which declares no `<selector name="{}">`. Fix: use a selector declared in `<selectors>` of '{}', or check the spelling)m",
        x.selector, x.instance, x.ty, x.selector, x.ty);
  }
  // The label fills the first, fourth and fifth placeholders, the last one inside a `<value>`
  // element that the user can copy. The selector and instance fill the two between.
  std::string operator()(const HirError::UnknownSelectorLabel& x) const {
    return fmt::format(
        R"m(unknown selector label '{}' (during HIR resolve): `<initial-selectors>` sets selector '{}' on instance '{}', but '{}' is not one of its `<value>`s. Fix: use a label listed in `<values>` of that selector, or add `<value>{}</value>`)m",
        x.label, x.selector, x.instance, x.label, x.label);
  }
  // `what` is set between a colon and a dash in the middle of a sentence, so it reads best as a
  // short phrase without closing punctuation.
  std::string operator()(const HirError::Unsupported& x) const {
    return fmt::format(
        R"m(unsupported HIR construct: {} — this construct is recognised by the parser but is not yet wired into HIR resolve. Fix: replace with a supported equivalent (see the spec index `kivo_syntax::Spec`), or open an issue quoting the message above)m",
        x.what);
  }
  std::string operator()(const HirError::UnknownExtends& x) const {
    return fmt::format(
        R"m(extends base '{}' (during HIR resolve): no `<modelType name="{}">` is declared in the bound scope. Common causes: (a) typo / wrong case in the extends name; (b) the base lives in a library that was not brought in via `<use lib="…">`; (c) the base was declared further down in the document and forward-reference is not permitted. Fix: declare `<modelType name="{}">` before the derived model, or `<use lib="…">` the library, or fix the spelling)m",
        x.base, x.base, x.base);
  }
  // Both the whole entry and the faulty piece of it are quoted, since one entry can hold several
  // overrides and the user has to find the bad one.
  std::string operator()(const HirError::BadExtendsMod& x) const {
    return fmt::format(
        R"m(extendsFrom entry `{}` (during HIR resolve): override `{}` is malformed — want `member(key = <expr>)` pairs. A malformed override used to be silently dropped, so the base's default would quietly win — fix the spelling or remove the override)m",
        x.entry, x.item);
  }
  // Concerns inheritance through `extends`; a type that contains an instance of itself is reported
  // by TypeCycle instead. Only one model on the loop is named.
  std::string operator()(const HirError::Cycle& x) const {
    return fmt::format(
        R"m(extends cycle at '{}' (during HIR resolve): the chain of `<extends base="…">` references forms a cycle and can never close. Common causes: (a) `A extends B` and `B extends A`; (b) `A extends A` (self-extension); (c) a transitive cycle through a library. Fix: remove one of the `<extends>` edges to break the cycle, or rename one of the bases so the references no longer loop)m",
        x.model);
  }
  // The path is printed as stored, so whoever builds the error must already have repeated the
  // first model at the end: {"A", "B", "A"} becomes "A -> B -> A", while {"A", "B"} would not show
  // the loop closing.
  std::string operator()(const HirError::TypeCycle& x) const {
    // fmt::join returns a view over x.models rather than a string, so it has to be formatted
    // within this same expression while x is alive.
    return fmt::format(
        R"m(type containment cycle: {} (during HIR resolve): a <modelType> contains an <instance> of itself, directly or through other types, so expansion can never terminate. Fix: break the cycle by giving the member a different type, or make it a sibling instance instead of a member)m",
        fmt::join(x.models, " -> "));
  }
  std::string operator()(const HirError::Redeclare& x) const {
    return fmt::format(
        R"m(redeclare '{}' in '{}' has no matching declaration in base '{}')m",
        x.name, x.model, x.base);
  }
  std::string operator()(const HirError::DuplicateFunction& x) const {
    return fmt::format(
        R"m(duplicate function '{}' (during HIR resolve): two `<function name="{}">` declarations resolve to the same identity. Common causes: (a) the same `<function>` block was pasted twice; (b) a base model and a derived model both declare '<n>' and the derived one forgot to use `redeclare`. Fix: remove one of the duplicates, or set `redeclare="true"` on the derived `<function name="{}">` to override the base)m",
        x.name, x.name, x.name);
  }
  // The expected count comes before the received one, although the struct stores `got` first. Both
  // are size_t, so a swap would go unnoticed by the compiler. With got = 1 and want = 2 the text
  // reads "takes 2 argument(s), got 1".
  std::string operator()(const HirError::BadArity& x) const {
    return fmt::format(
        R"m(function '{}' takes {} argument(s), got {})m",
        x.func, x.want, x.got);
  }
  // Calls are inlined, so a loop in the call graph has no finite expansion. The function is named
  // twice, once as the place of detection and once as a member of the loop.
  std::string operator()(const HirError::FunctionCycle& x) const {
    return fmt::format(
        R"m(function call cycle at '{}' (during HIR resolve): the call graph of `<function>`s contains a cycle through '{}' and inlining would never terminate. Common causes: (a) mutual recursion that was intended to be iterative but forgot a `state` variable; (b) a call-back to itself via a typo. Fix: introduce a `<state>` / `<parameter>` to carry the iteration, or remove one of the call edges to break the cycle)m",
        x.func, x.func);
  }
  std::string operator()(const HirError::ExternalMissingExtern& x) const {
    return fmt::format(
        R"m(function '{}' is kind="external" but has no `<extern>` (spec §14.1: an external function must bind a C ABI symbol))m",
        x.func);
  }
  std::string operator()(const HirError::ExternalBadFfi& x) const {
    return fmt::format(
        R"m(function '{}': `<extern ffi="{}">` — only `ffi="c"` is supported)m",
        x.func, x.ffi);
  }
  // `attr` is printed as an attribute name inside backticks, so it must hold the name as the user
  // writes it in the document, not a description.
  std::string operator()(const HirError::ExternalMissingAttr& x) const {
    return fmt::format(
        R"m(function '{}': `<extern>` requires a non-empty `{}`)m",
        x.func, x.attr);
  }
  std::string operator()(const HirError::DerivativeUnknownWrt& x) const {
    return fmt::format(
        R"m(function '{}': derivative `wrt="{}"` is not an input)m",
        x.func, x.wrt);
  }
  // The variant has no fields, so the parameter stays unnamed and the literal is returned without
  // going through fmt. Braces added to this text would print as they are, unlike in the other
  // messages.
  std::string operator()(const HirError::PartitionReservedZero&) const {
    return R"m([KIVO-P110] partition id 0 is reserved for unpartitioned systems; declared partitions must be 1-based)m";
  }
  // The partition id appears a second time inside the suggested `<partition id="...">` element, so
  // the fix can be copied straight from the message.
  std::string operator()(const HirError::PartitionUndeclared& x) const {
    return fmt::format(
        R"m([KIVO-P110] instance `{}` references undeclared partition {}; declare `<partition id="{}" .../>` or assign a declared partition id)m",
        x.instance, x.partition, x.partition);
  }
  // The two endpoints share one partition, so a single id is enough for the text; `from` and `to`
  // keep the direction of the link.
  std::string operator()(const HirError::LinkSamePartition& x) const {
    return fmt::format(
        R"m([KIVO-P110] link `{}` -> `{}` joins the same partition {}; use `<connection>` within a partition and reserve `<crosslink>` for cross-partition boundaries)m",
        x.from, x.to, x.partition);
  }
  // The two ends identify the link, while `endpoint` names the interface variable that failed. The
  // argument order from, to, endpoint must hold because all three are strings.
  std::string operator()(const HirError::LinkEndpointNotAnUnknown& x) const {
    return fmt::format(
        R"m([KIVO-P110] link `{}` -> `{}` interface variable `{}` is not an unknown of the system; bind the crosslink to a solved system variable)m",
        x.from, x.to, x.endpoint);
  }
  // The accepted spellings are written out by hand in the text, so a change to the set of
  // connection kinds or aliases has to be repeated here.
  std::string operator()(const HirError::BadConnKind& x) const {
    return fmt::format(
        R"m(connection kind `{}` is not one of: connection (alias: connect), crosslink (alias: link))m",
        x.kind);
  }
  // `depth` counts the bases down to and including the one named, and `limit` is the number
  // resolution follows. With depth 5 and limit 4 the text says the chain is "5 levels deep, more
  // than the 4 levels resolution follows".
  std::string operator()(const HirError::BaseChainTooDeep& x) const {
    return fmt::format(
        R"m(base chain of '{}' too deep (during HIR resolve): reaching base '{}' makes the chain of `extends` / `extendsFrom` bases {} levels deep, more than the {} levels resolution follows. Fix: shorten the chain, for instance by merging intermediate model types into one)m",
        x.model, x.base, x.depth, x.limit);
  }
  // The placeholders are numbered, and fmt does not allow numbered and automatic ones in one
  // string, so any addition must carry an index too. Kind "port", name "p", model "M" and offsets
  // 10 and 42 begin "port 'p' declared twice in model 'M'" and then cite bytes 10 and 42.
  std::string operator()(const HirError::DuplicateMember& x) const {
    return fmt::format(
        R"m({0} '{1}' declared twice in model '{2}' (during HIR resolve): the declarations at byte offsets {3} and {4} of the document give two members one name, and they would become one. Fix: rename or remove one of them)m",
        x.kind, x.name, x.model, x.first, x.second);
  }
  // Blames the resolver explicitly, so that users do not search their document for a mistake. It
  // should be raised only for broken internal assumptions, not for bad input.
  std::string operator()(const HirError::Internal& x) const {
    return fmt::format(
        R"m(internal error during HIR resolve: {} — this is a fault of the resolver, not of the document; report it with the document that triggered it)m",
        x.what);
  }
};

// Builds `Name("a")`, `Name { f: "a", g: 2 }` or a bare `Name`.
class DebugWriter {
 public:
  // Copies the variant name into the output, so the view passed in need not outlive the
  // constructor.
  explicit DebugWriter(std::string_view variant) : out_(variant) {}

  // Writes a complete parenthesised value at once and leaves has_fields_ untouched, so done() adds
  // no closing brace. It suits variants with a single value and is not meant to be mixed with
  // field().
  DebugWriter& pos(std::string_view text) {
    out_ += '(';
    kivo_core::text::append_debug_quoted(out_, text);
    out_ += ')';
    return *this;
  }
  // Puts the list in brackets inside the parentheses, so three models give `TypeCycle(["A", "B",
  // "A"])` and an empty list gives `([])`.
  DebugWriter& pos_list(const std::vector<std::string>& items) {
    out_ += "([";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ", ";
      kivo_core::text::append_debug_quoted(out_, items[i]);
    }
    out_ += "])";
    return *this;
  }
  // Text values are quoted and numbers are not, so a reader can tell the string "2" from the
  // number 2. The type of the argument picks the overload.
  DebugWriter& field(std::string_view name, std::string_view text) {
    open_field(name);
    kivo_core::text::append_debug_quoted(out_, text);
    return *this;
  }
  // Takes the widest unsigned type used, so both the size_t counts and the uint32_t ids and
  // offsets in HirError convert to it without loss.
  DebugWriter& field(std::string_view name, uint64_t n) {
    open_field(name);
    out_ += std::to_string(n);
    return *this;
  }
  // Closes the brace only if a field opened one, which is what leaves a bare variant name as it
  // is. The text is moved out of the writer, so this must be the last call in a chain.
  std::string done() {
    if (has_fields_) out_ += " }";
    return std::move(out_);
  }

 private:
  void open_field(std::string_view name) {
    // The first field opens the brace and later ones add a comma. Writing f = "a" and then g = 2
    // onto `Name` builds ` { f: "a"`, then `, g: 2`, and done() appends ` }`.
    out_ += has_fields_ ? ", " : " { ";
    has_fields_ = true;
    out_ += name;
    out_ += ": ";
  }

  std::string out_;
  // Serves two purposes: it selects the separator before the next field and tells done() whether a
  // brace is waiting to be closed.
  bool has_fields_ = false;
};

// Variant and field names are string literals, so renaming something in HirError does not update
// this output and both places must be changed together. Fields are written in the order the struct
// declares them.
struct DebugOf {
  using E = HirError;
  std::string operator()(const E::UnknownModel& x) const { return W("UnknownModel").pos(x.name).done(); }
  std::string operator()(const E::DomainDiscretization& x) const {
    return W("DomainDiscretization").pos(x.message).done();
  }
  std::string operator()(const E::UnknownPortType& x) const { return W("UnknownPortType").pos(x.name).done(); }
  std::string operator()(const E::UnknownCarrier& x) const {
    return W("UnknownCarrier").field("port_type", x.port_type).field("carrier", x.carrier).done();
  }
  std::string operator()(const E::UnknownType& x) const { return W("UnknownType").pos(x.name).done(); }
  std::string operator()(const E::UnknownPortSet& x) const { return W("UnknownPortSet").pos(x.name).done(); }
  std::string operator()(const E::UnknownInstance& x) const { return W("UnknownInstance").pos(x.name).done(); }
  std::string operator()(const E::UnknownPath& x) const { return W("UnknownPath").pos(x.path).done(); }
  std::string operator()(const E::UnknownSelector& x) const {
    return W("UnknownSelector").field("instance", x.instance).field("selector", x.selector).field("ty", x.ty).done();
  }
  std::string operator()(const E::UnknownSelectorLabel& x) const {
    return W("UnknownSelectorLabel")
        .field("instance", x.instance)
        .field("selector", x.selector)
        .field("label", x.label)
        .done();
  }
  std::string operator()(const E::Unsupported& x) const { return W("Unsupported").pos(x.what).done(); }
  std::string operator()(const E::UnknownExtends& x) const { return W("UnknownExtends").pos(x.base).done(); }
  std::string operator()(const E::BadExtendsMod& x) const {
    return W("BadExtendsMod").field("entry", x.entry).field("item", x.item).done();
  }
  std::string operator()(const E::Cycle& x) const { return W("Cycle").pos(x.model).done(); }
  // The only variant whose value is a list, and so the only user of pos_list.
  std::string operator()(const E::TypeCycle& x) const { return W("TypeCycle").pos_list(x.models).done(); }
  std::string operator()(const E::Redeclare& x) const {
    return W("Redeclare").field("name", x.name).field("model", x.model).field("base", x.base).done();
  }
  std::string operator()(const E::DuplicateFunction& x) const {
    return W("DuplicateFunction").pos(x.name).done();
  }
  // Prints `got` before `want`, following the struct, whereas the user-facing message gives them
  // the other way round. With got = 1 and want = 2 the counts appear as `got: 1, want: 2`.
  std::string operator()(const E::BadArity& x) const {
    return W("BadArity").field("func", x.func).field("got", x.got).field("want", x.want).done();
  }
  std::string operator()(const E::FunctionCycle& x) const { return W("FunctionCycle").pos(x.func).done(); }
  std::string operator()(const E::ExternalMissingExtern& x) const {
    return W("ExternalMissingExtern").pos(x.func).done();
  }
  std::string operator()(const E::ExternalBadFfi& x) const {
    return W("ExternalBadFfi").field("func", x.func).field("ffi", x.ffi).done();
  }
  std::string operator()(const E::ExternalMissingAttr& x) const {
    return W("ExternalMissingAttr").field("func", x.func).field("attr", x.attr).done();
  }
  std::string operator()(const E::DerivativeUnknownWrt& x) const {
    return W("DerivativeUnknownWrt").field("func", x.func).field("wrt", x.wrt).done();
  }
  // With neither a value nor a field added, done() returns just the name, without parentheses or
  // braces.
  std::string operator()(const E::PartitionReservedZero&) const { return W("PartitionReservedZero").done(); }
  std::string operator()(const E::PartitionUndeclared& x) const {
    return W("PartitionUndeclared").field("instance", x.instance).field("partition", x.partition).done();
  }
  std::string operator()(const E::LinkSamePartition& x) const {
    return W("LinkSamePartition")
        .field("from", x.from)
        .field("to", x.to)
        .field("partition", x.partition)
        .done();
  }
  std::string operator()(const E::LinkEndpointNotAnUnknown& x) const {
    return W("LinkEndpointNotAnUnknown")
        .field("from", x.from)
        .field("to", x.to)
        .field("endpoint", x.endpoint)
        .done();
  }
  std::string operator()(const E::BadConnKind& x) const { return W("BadConnKind").pos(x.kind).done(); }
  // The two byte offsets go through the numeric overload, so they appear unquoted after the three
  // quoted strings.
  std::string operator()(const E::DuplicateMember& x) const {
    return W("DuplicateMember")
        .field("model", x.model)
        .field("kind", x.kind)
        .field("name", x.name)
        .field("first", x.first)
        .field("second", x.second)
        .done();
  }
  std::string operator()(const E::BaseChainTooDeep& x) const {
    return W("BaseChainTooDeep")
        .field("model", x.model)
        .field("base", x.base)
        .field("depth", x.depth)
        .field("limit", x.limit)
        .done();
  }
  std::string operator()(const E::Internal& x) const { return W("Internal").pos(x.what).done(); }

 private:
  // Returns the writer by value, giving each chain its own temporary. pos() and field() return
  // references to that temporary, which lives until the end of the full expression, and done()
  // moves the string out before then; a reference kept beyond the statement would dangle.
  static DebugWriter W(std::string_view name) { return DebugWriter(name); }
};

}  // namespace

// Picks the overload by the alternative currently held. The fmt formatter for HirError also calls
// this function, so formatting an error with {} yields the same text.
std::string to_text(const HirError& e) { return std::visit(MessageOf{}, e.v); }

// Goes through the same dispatch with the other visitor, so an error's two forms are built
// independently and a change of wording in a message leaves the diagnostic form untouched.
std::string debug_text(const HirError& e) { return std::visit(DebugOf{}, e.v); }

}  // namespace kivo_hir
