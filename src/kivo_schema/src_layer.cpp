// Source checks over the text as written; locations come from one line index
// of the text, built once per call.
#include "kivo_schema/src_layer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kivo_hir/library/patch.hpp"
#include "kivo_hir/library/text.hpp"
#include "kivo_schema/line_index.hpp"
#include "kivo_schema/structure/refs.hpp"
#include "kivo_schema/text.hpp"
#include "kivo_schema/xmlscan.hpp"
#include "kivo_syntax/ast/document.hpp"

namespace kivo_schema::src_layer {

namespace {

using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
using kivo_core::diag::VerifyError;

constexpr std::string_view kPass = "verify_src";

// Spelled in lower case because the root's name is lowered before the search; an entry with a
// capital letter would not match.
constexpr std::array<std::string_view, 12> kRoots = {
    "kivo",      "project",   "units",      "variabletypes", "porttypes",   "modeltypes",
    "systems",   "functions", "orderedset", "domains",       "recordtypes", "clock"};

struct Alias {
  std::string_view alias;
  std::string_view canonical;
};

// The order matters: an alias's position is its bit in the index below, its slot in `alias_seen`,
// and its place in the order of the I3 findings. Aliases match with their exact case, as in
// `initializationProcedures`.
constexpr std::array<Alias, 39> kAliases = {{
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
    {"connect-rule", "connectRule"},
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
    {"initializationProcedures", "initialisationProcedures"},
    {"link", "crosslink"},
    {"continue", "continueFor"},
}};

// The aliases by length and by first byte, as bit sets over `kAliases`: a
// tag's name is compared only with the aliases that share both, most names
// with none. Aliases longer than the table are never matched by length.
constexpr size_t kMaxAliasLen = 32;
// Each alias owns one bit of a 64-bit word; a 65th would shift past its width.
static_assert(kAliases.size() <= 64);

// Bit i of `by_len[n]` is set when alias i has n bytes, and bit i of `by_first[c]` when it starts
// with byte c. The AND of two entries gives the aliases that share both.
struct AliasIndex {
  std::array<uint64_t, kMaxAliasLen + 1> by_len{};
  std::array<uint64_t, 256> by_first{};
};

// Runs at compile time, so the lookup needs no set-up at run time and does not depend on the order
// of static initialisation.
constexpr AliasIndex make_alias_index() {
  AliasIndex ix;
  for (size_t i = 0; i < kAliases.size(); ++i) {
    const std::string_view a = kAliases[i].alias;
    ix.by_len[a.size()] |= uint64_t{1} << i;
    // Through unsigned char, since a plain char may be signed and a byte from 0x80 up would then
    // give a negative index. The lookup must cast in the same way.
    ix.by_first[static_cast<unsigned char>(a[0])] |= uint64_t{1} << i;
  }
  return ix;
}

constexpr AliasIndex kAliasIndex = make_alias_index();
// Building the index reads `a[0]` and writes `by_len[a.size()]`, so an empty or overlong alias
// would reach outside the string or the array.
static_assert([] {
  for (const Alias& a : kAliases)
    if (a.alias.empty() || a.alias.size() > kMaxAliasLen) return false;
  return true;
}());

// The position in `kAliases` of the alias spelled exactly `name`.
std::optional<size_t> alias_index(std::string_view name) {
  // Must come before the table reads: `by_len` ends at kMaxAliasLen, and an empty name has no
  // first byte.
  if (name.empty() || name.size() > kMaxAliasLen) return std::nullopt;
  // For `control-vars`, 12 bytes starting with c, two bits remain: 15 (`connect-rule`) and 28
  // (`control-vars`). The first fails the full comparison and is cleared, the second matches.
  uint64_t cand = kAliasIndex.by_len[name.size()] & kAliasIndex.by_first[static_cast<unsigned char>(name[0])];
  while (cand != 0) {
    const auto i = static_cast<size_t>(std::countr_zero(cand));
    if (kAliases[i].alias == name) return i;
    // Clears the lowest set bit, so the loop ends after at most one turn per candidate.
    cand &= cand - 1;
  }
  return std::nullopt;
}

// Locations of byte offsets through one index of the text.
struct Locator {
  std::string_view text;
  std::string_view file;
  std::optional<LineIndex> index;
  std::string at(size_t offset) {
    // Built on the first request, so a text without located findings costs no index. Copying a
    // Locator before that would let each copy build its own.
    if (!index) index = LineIndex::build(text);
    // An offset beyond the text is taken as its end, so `pos` is not asked about anything past it.
    auto [line, col] = index->pos(text, std::min(offset, text.size()));
    return fmt::format("{}:{}:{}", file, line, col);
  }
};

// `is_kivo` must be true only when `root` holds a tag, because the attribute checks read through
// it. A text without any tag arrives as an empty `root`, gets the I1 finding with the name `<>`,
// and returns before them.
void check_root(std::string_view text, const std::optional<xmlscan::RawTag>& root, bool is_kivo,
                Locator& where, Findings& f) {
  std::string name = root ? std::string(root->name) : std::string();
  std::string l = ascii_lower(name);
  // The search uses the lowered name, so `<KIVO>` is accepted, while the message shows the name as
  // written.
  if (std::find(kRoots.begin(), kRoots.end(), l) == kRoots.end()) {
    f.add(Severity::Error, "I1", where.at(0),
          fmt::format("root element `<{}>` is not a recognised KIVO root", name),
          "wrap the document in `<kivo>` (canonical) or a known section root");
  }
  // Section roots such as `<units>` stop here; a name and a namespace are asked of `<kivo>` alone.
  if (!is_kivo) return;
  // `end` is the index of the tag's last byte, hence the + 1.
  std::string_view tag = text.substr(root->start, root->end - root->start + 1);
  auto nm = xmlscan::attr_value(tag, "name");
  if (!nm || nm->empty())
    f.add(Severity::Error, "I1", where.at(0), "`<kivo>` is missing a non-empty `name` attribute",
          "add `name=\"…\"` to the root element");
  constexpr std::string_view ns = kivo_hir::library::kLanguageNamespace;
  auto xmlns = xmlscan::attr_value(tag, "xmlns");
  if (!xmlns)
    f.add(Severity::Error, "I2", where.at(0), "root `<kivo>` declares no `xmlns` namespace",
          fmt::format("add `xmlns=\"{}\"`", ns));
  else if (*xmlns != ns)
    f.add(Severity::Error, "I2", where.at(0), fmt::format("namespace is `{}`, expected `{}`", *xmlns, ns),
          "use the canonical KIVO v1 namespace");
}

// What one walk over the tags finds for the alias, order and seed checks;
// the findings are added afterwards, check by check, in that order.
struct TagFindings {
  // One flag per alias, not a list of places: repeated tags collapse, and the I3 findings have no
  // offset of their own to point at.
  std::array<bool, kAliases.size()> alias_seen{};
  struct OutOfOrder {
    std::string_view name, prev;
    size_t start;
  };
  std::vector<OutOfOrder> out_of_order;
  struct Seed {
    size_t start;
    // Empty when the attribute is absent. `type=""` is a present, empty value and is reported as a
    // wrong type, not as unset.
    std::optional<std::string_view> type;  // a view of the scanned text
  };
  std::vector<Seed> seeds;
};

// One pass over the tags of the text: deprecated aliases (a `<param>` inside
// `<hyperParams>` excepted), the order of the root's top-level sections (a
// `<kivo>` root only) and the declared type of a `seed` parameter.
TagFindings scan_tags(std::string_view text, bool check_order) {
  // Runs in one pass, so the state of all three checks advances tag by tag. The `<hyperParams>`
  // count must be updated before the alias test and the depth after the order test.
  TagFindings out;
  int64_t hyper = 0;
  // Top-level order: the depth below the root, until the root closes.
  bool order_open = false;
  int32_t depth = 0;
  // The last ranked section seen at top level, with its rank.
  std::optional<std::pair<std::string_view, uint8_t>> prev;
  bool first = true;
  size_t pos = 0;
  while (auto tag = xmlscan::scan_tag(text, pos)) {
    pos = tag->end;
    const std::string_view name = tag->name;
    // The first tag is the root and is left out of `depth`, so its direct children are met at
    // depth 0. A self-closing root has no children, so the order check does not open.
    if (first) {
      first = false;
      order_open = check_order && !tag->self_closing;
    } else if (order_open) {
      // Tested before `depth` changes, so an opening tag is judged at the depth of its parent.
      if (depth == 0 && !tag->is_close) {
        // A name without a rank is neither reported nor remembered, so it may stand between any
        // two sections.
        if (auto rank = structure::level_rank(name)) {
          // Equal ranks pass, so a repeated section is accepted.
          if (prev && *rank < prev->second) out.out_of_order.push_back({name, prev->first, tag->start});
          // Moves on even after a finding, so each section is compared with the ranked one just
          // before it. With systems, units, modelTypes, `<units>` is reported but `<modelTypes>`
          // is not, because it follows units.
          prev = std::make_pair(name, *rank);
        }
      }
      if (tag->is_close) --depth;
      else if (!tag->self_closing) ++depth;
      // The root's own closing tag takes the depth to -1. That ends the order check for good,
      // while the alias and seed checks read on.
      if (depth < 0) order_open = false;
    }
    if (kivo_hir::library::ascii_iequal_lower(name, "hyperparams")) {
      // Held at 0, so a stray closing tag cannot cancel a later opening one.
      if (tag->is_close) hyper = std::max<int64_t>(0, hyper - 1);
      else if (!tag->self_closing) ++hyper;
    }
    // Closing tags set the flag as well, which changes nothing for a pair. Inside `<hyperParams>`
    // just `param` is excused; other aliases still count.
    if (auto i = alias_index(name); i && !(name == "param" && hyper > 0)) out.alias_seen[*i] = true;
    if (name == "parameter" && !tag->is_close) {
      std::string_view t = text.substr(tag->start, tag->end - tag->start + 1);
      auto nm = xmlscan::attr_value(t, "name");
      if (nm && *nm == "seed") out.seeds.push_back({tag->start, xmlscan::attr_value(t, "type")});
    }
  }
  return out;
}

void add_tag_findings(const TagFindings& found, Locator& where, Findings& f) {
  // Goes by table position, not by place in the text, so the findings come out in the same order
  // however the tags are arranged.
  for (size_t i = 0; i < kAliases.size(); ++i)
    if (found.alias_seen[i])
      f.add(Severity::Error, "I3", where.at(0), fmt::format("deprecated alias `<{}>`", kAliases[i].alias),
            fmt::format("use the canonical spelling `<{}>`", kAliases[i].canonical));
  for (const auto& o : found.out_of_order)
    f.add(Severity::Error, "I4", where.at(o.start),
          fmt::format("`<{}>` appears after `<{}>` (required order: units → variableTypes → "
                      "portTypes → modelTypes → systems)",
                      o.name, o.prev),
          "reorder the top-level sections");
}

// A template so that lists of different declaration types can share it; the elements need just a
// string `name`.
template <class Decls>
void check_decls(const Decls& decls, const std::string& context, Findings& f) {
  for (const auto& d : decls) {
    if (d.name.empty()) {
      f.add(Severity::Error, "I5", fmt::format("{} (anonymous declaration)", context),
            "a declaration has an empty name", "give it a name");
      // An empty name can break neither of the rules below, so the loop moves on.
      continue;
    }
    if (d.name.find("__") != std::string::npos)
      f.add(Severity::Error, "I5", fmt::format("{} variable `{}`", context, d.name),
            "name contains the internal join `__`",
            "use a dotted path (the `__` join is an implementation detail)");
    // The comparison is exact, so `E` or `Pi` passes.
    if (d.name == "e" || d.name == "pi" || d.name == "true" || d.name == "false")
      f.add(Severity::Error, "I5", fmt::format("{} variable `{}`", context, d.name),
            fmt::format("`{}` is a reserved constant name", d.name),
            "rename the variable (e.g. `eps` for `e`)");
  }
}

void add_seed_findings(const TagFindings& found, Locator& where, Findings& f) {
  constexpr std::string_view advice =
      "declare `<parameter name=\"seed\" type=\"integer\">` · PRNG precision requirement";
  // Seeds are in text order, each with its own location. The type must be spelled exactly
  // `integer`.
  for (const auto& s : found.seeds) {
    if (!s.type)
      f.add(Severity::Error, "I-B4-4", where.at(s.start),
            "random source seed must have explicit type=\"integer\" (got unset)", advice);
    else if (*s.type != "integer")
      f.add(Severity::Error, "I-B4-4", where.at(s.start),
            fmt::format("random source seed must be type=\"integer\" (got type=\"{}\")", *s.type), advice);
  }
}

}  // namespace

// Completes the type that the header merely declares, which keeps TagFindings and the alias table
// out of the header.
struct SourceTags::Found {
  bool is_kivo = false;
  TagFindings tags;
};

SourceTags::SourceTags(std::string_view text) : found_(std::make_unique<Found>()) {
  // The root is read first because scan_tags must be told whether to check the order. A text
  // without tags leaves `is_kivo` false.
  const auto root = xmlscan::scan_tag(text, 0);
  found_->is_kivo = root && ascii_lower(root->name) == "kivo";
  found_->tags = scan_tags(text, found_->is_kivo);
}

// Defaulted here and not in the header, because unique_ptr needs the complete Found to delete it.
// A moved-from SourceTags holds null and must not be given to check_src_named.
SourceTags::~SourceTags() = default;
SourceTags::SourceTags(SourceTags&&) noexcept = default;
SourceTags& SourceTags::operator=(SourceTags&&) noexcept = default;

std::vector<VerifyError> check_src_named(std::string_view text, const kivo_syntax::ast::Document& doc,
                                         std::string_view file) {
  return check_src_named(text, doc, file, SourceTags(text));
}

// `tags` must come from this same `text`: its offsets are turned into lines and columns of `text`,
// and its `is_kivo` vouches for the root tag that is scanned again below. The order of the calls
// is the order of the findings.
std::vector<VerifyError> check_src_named(std::string_view text, const kivo_syntax::ast::Document& doc,
                                         std::string_view file, const SourceTags& tags) {
  Findings f(kPass);
  // Shared by the root, tag and seed checks, so that they use one line index.
  Locator where{text, file, std::nullopt};
  const bool is_kivo = tags.found_->is_kivo;
  check_root(text, xmlscan::scan_tag(text, 0), is_kivo, where, f);
  const TagFindings& found = tags.found_->tags;
  add_tag_findings(found, where, f);
  for (const auto& m : doc.models) {
    std::string ctx = fmt::format("model `{}`", m.name);
    check_decls(m.parameters, ctx, f);
    check_decls(m.variables, ctx, f);
  }
  for (const auto& pt : doc.port_types) {
    std::string ctx = fmt::format("portType `{}`", pt.name);
    check_decls(pt.vars, ctx, f);
    check_decls(pt.params, ctx, f);
  }
  // A document without models, such as one of port types alone, gets no warning.
  if (!doc.models.empty() &&
      std::none_of(doc.models.begin(), doc.models.end(),
                   [](const auto& m) { return m.kind == kivo_syntax::ast::ModelKind::System; }))
    f.add(Severity::Warning, "I6", fmt::format("document `{}`", doc.name),
          "library document has no `<system name=\"Demo\">`",
          "[KIVO-I014] add a runnable `<system name=\"Demo\">` so this library document is "
          "self-demonstrating");
  // The seeds were found in the tag walk, but they are added last to keep the order of emission.
  add_seed_findings(found, where, f);
  return std::move(f).into_items();
}

}  // namespace kivo_schema::src_layer
