// The unit check; every problem is a finding, only a failed library merge or
// an unreadable file ends a check with an error.
#include "kivo_schema/check_units.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_core/num_text.hpp"
#include "kivo_core/units/expr.hpp"
#include "kivo_core/units/residual.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/merge.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_schema/folder_walk.hpp"
#include "kivo_schema/line_index.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/text.hpp"
#include "kivo_schema/validate/report.hpp"
#include "kivo_schema/validate/validator.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_schema::check_units {

namespace {

using kivo_core::Error;
using kivo_core::Result;
using kivo_core::units::UnitError;
using kivo_core::units::Units;

// Raises the matching counter and appends the finding in one step, so the summary counts agree
// with the list. It holds a reference, so the report must outlive it; a direct push to findings
// would leave the counts behind.
struct Out {
  UnitReport& r;
  void add(Severity sev, std::string code, std::string location, std::string message, std::string advice) {
    (sev == Severity::Error ? r.errors : r.warnings) += 1;
    r.findings.push_back(UnitFinding{std::move(code), std::move(location), std::move(message), std::move(advice), sev});
  }
};

// The innermost cause, looking through failed declarations.
const UnitError& innermost(const UnitError& e) {
  // The result points into the error passed in, not to a copy, so it is valid only as long as that
  // error lives. An error that is not a failed declaration is returned as it is.
  const UnitError* cur = &e;
  while (auto d = cur->get_if<UnitError::DeclFailed>()) cur = &d->inner();
  return *cur;
}

// Judges the root cause, so a Mismatch wrapped in two failed declarations still counts. Error
// kinds not listed here give false, and the dimension check then drops them without a finding.
bool is_real_disagreement(const UnitError& e) {
  const UnitError& in = innermost(e);
  return in.get_if<UnitError::Mismatch>() || in.get_if<UnitError::AffineInCompound>() ||
         in.get_if<UnitError::Contradicts>() || in.get_if<UnitError::ZeroScale>();
}

std::string type_loc(std::string_view text, uint32_t offset, const std::string& label) {
  if (auto lc = line_col(text, offset)) return fmt::format("{}:{}:{}", label, lc->first, lc->second);
  return label;
}

// Text fields pass through valid_utf8 because dump throws on invalid UTF-8 by default, and names
// or messages can carry bytes from the checked document. Keys come out in alphabetical order,
// since the library's default object is a sorted map.
nlohmann::json json_of(const UnitReport& r) {
  nlohmann::json findings = nlohmann::json::array();
  for (const auto& f : r.findings)
    findings.push_back({{"advice", valid_utf8(f.advice)},
                        {"code", valid_utf8(f.code)},
                        {"location", valid_utf8(f.location)},
                        {"message", valid_utf8(f.message)},
                        {"severity", std::string(to_text(f.severity))}});
  // unit_block_rows appears only here; the text summary from render leaves it out.
  nlohmann::json summary = {{"dimension_mismatches", r.dimension_mismatches},
                            {"errors", r.errors},
                            {"invalid_type_units", r.invalid_type_units},
                            {"type_unit_decls", r.type_unit_decls},
                            {"unit_block_rows", r.unit_block_rows},
                            {"unknown_anchors", r.unknown_anchors},
                            {"warnings", r.warnings}};
  return {{"file", valid_utf8(r.file)},
          {"findings", std::move(findings)},
          {"summary", std::move(summary)},
          {"well_formed", r.well_formed}};
}

}  // namespace

std::string_view to_text(Severity s) { return s == Severity::Error ? "error" : "warning"; }

std::string to_text(const UnitFinding& f) {
  std::string out = fmt::format("{}: {}[]: {} at {}", to_text(f.severity), f.code, f.message, f.location);
  if (!f.advice.empty()) out += fmt::format(" — {}", f.advice);
  return out;
}

std::string UnitReport::render() const {
  std::string out = fmt::format("=== {}\n", file);
  if (!well_formed) out += "    (XML well-formedness failed; parser-level checks skipped)\n";
  for (const auto& f : findings) out += fmt::format("    {}\n", to_text(f));
  // The ok line depends on the findings list alone, so a report with nothing but warnings does not
  // get it.
  if (findings.empty()) out += "    ok\n";
  out += fmt::format(
      "    summary: errors={} warnings={} type_unit_decls={} invalid={} unknown_anchors={} dim_mismatches={}\n",
      errors, warnings, type_unit_decls, invalid_type_units, unknown_anchors, dimension_mismatches);
  return out;
}

std::string UnitReport::to_json() const { return json_of(*this).dump(); }

// Gives one array indented by two spaces, while to_json gives a single object on one line. An
// empty span yields an empty array.
std::string reports_to_json(std::span<const UnitReport> reports) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : reports) a.push_back(json_of(r));
  return a.dump(2);
}

// Takes over findings from other checkers, with their locations rewritten for this label. The
// caller passes both counters along with the list because this path bypasses Out and must keep the
// counts in step itself. Code I8 becomes U8, the code also used for a failed resolve, and a
// severity other than Error counts as a warning.
void re_publish(std::string_view label, std::span<const kivo_core::diag::VerifyError> items,
                std::vector<UnitFinding>& findings, uint64_t& errors, uint64_t& warnings) {
  for (const auto& e : items) {
    bool is_error = e.severity == kivo_core::diag::Severity::Error;
    (is_error ? errors : warnings) += 1;
    findings.push_back(UnitFinding{e.code == "I8" ? std::string("U8") : std::string(e.code),
                                   validate::relabel(e.location, label), e.message, e.advice,
                                   is_error ? Severity::Error : Severity::Warning});
  }
}

// Keeps order and duplicates, one output row per declaration; repeated names are reported later
// from the document's own list.
std::vector<kivo_core::units::UnitDecl> decls(const std::vector<kivo_syntax::ast::UnitDef>& units) {
  std::vector<kivo_core::units::UnitDecl> out;
  out.reserve(units.size());
  for (const auto& u : units) out.push_back(kivo_core::units::UnitDecl{u.name, u.base, u.scale, u.offset});
  return out;
}

// Returns messages only and leaves counting to the caller. Equation numbers are zero-based
// positions in the flat model, so the third equation is reported as equation 2.
std::vector<std::string> check_u6_flat_dimensions(const kivo_flat::flat::types::Flat& flat, bool strict_deriv) {
  std::vector<std::string> out;
  kivo_core::units::residual::SymbolUnits units;
  for (const auto& [sym, unit] : flat.declared_units) units.emplace(sym, unit);
  const auto time = *kivo_core::units::dim::Dim::base("s");
  for (size_t i = 0; i < flat.eqs.size(); ++i) {
    auto d = kivo_core::units::residual::row_dim_failure(flat.eqs[i], units, time, strict_deriv, &flat.const_lengths);
    // A row whose failure is not a real disagreement, whatever stopped its analysis, is passed
    // over here rather than reported as a mismatch.
    if (!d || !is_real_disagreement(*d)) continue;
    out.push_back(fmt::format("equation {}: {}", i, kivo_core::units::registry::to_text(*d)));
  }
  // Selection is by the wording of the message: only problems that begin with this prefix,
  // trailing space included, are reported. Changing that wording where the messages are made would
  // silence them here.
  for (const auto& p : flat.dimension_problems)
    if (p.starts_with("connected ")) out.push_back(p);
  return out;
}

// Parses, merges the libraries into the document, then runs the source, unit, model and dimension
// checks on that merged document. The merge must come first so that units and types from libraries
// are known to the later steps. Only a failed merge returns an error; a parse failure returns a
// normal report.
Result<UnitReport, Error> check_units_str_with(std::string_view text, std::string label, const Paths& libroots,
                                               bool strict_deriv) {
  UnitReport rep;
  rep.file = label;
  Out out{rep};
  auto parsed = kivo_syntax::parser::parse_str_with_source(text, std::nullopt);
  if (!parsed.ok()) {
    auto start = kivo_syntax::parser::errors::span_start(parsed.error());
    // Position 1:1 stands in when the parser error has no span or its offset cannot be turned into
    // a line and column.
    std::string where = fmt::format("{}:1:1", label);
    if (start)
      if (auto lc = line_col(text, *start)) where = fmt::format("{}:{}:{}", label, lc->first, lc->second);
    out.add(Severity::Error, "U1", where,
            fmt::format("parser rejected the document: {}", kivo_syntax::parser::errors::to_text(parsed.error())),
            "fix the parser error first; unit checks depend on a clean Document");
    rep.well_formed = false;
    return rep;
  }
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  // Without libroots nothing is merged, the engine's base libraries included. With them, a failed
  // closure returns at once and the report built so far is dropped.
  if (!libroots.empty()) {
    auto merged = kivo_hir::library::merge_libroots(doc, libroots);
    if (!merged.ok())
      return kivo_core::err(Error(fmt::format(
          "library closure merge failed: {} — a `-L` libroot must provide every `<use library=\"...\">` reference "
          "(check/solve parity)",
          kivo_hir::library::to_text(merged.error()))));
    kivo_hir::library::merge_engine_base_libraries(doc);
  }
  auto src = src_layer::check_src_named(text, doc, label);
  re_publish(label, src, rep.findings, rep.errors, rep.warnings);

  // Build errors do not stop the check: resolution goes on with the units that were built, and the
  // errors are reported further down. The units reference points into built, which therefore has
  // to stay alive to the end.
  auto built = Units::build(decls(doc.units));
  const Units& units = built.units;
  // Each type's unit resolved once; steps 5 and 9 both read it.
  std::vector<std::optional<bool>> type_resolves(doc.types.size());
  for (size_t i = 0; i < doc.types.size(); ++i) {
    const auto& t = doc.types[i];
    if (!t.unit) continue;
    ++rep.type_unit_decls;
    auto r = units.resolve(*t.unit);
    // Three states are kept: empty for a type without a unit, true for one that resolves, false
    // for one that does not. The unused-unit test below relies on the difference between true and
    // the other two.
    type_resolves[i] = r.ok();
    if (r.ok()) continue;
    ++rep.invalid_type_units;
    out.add(Severity::Error, "U1", type_loc(text, t.span.start, label),
            fmt::format("type `{}` declares `unit=\"{}\"` which does not resolve: {}", t.name, *t.unit,
                        kivo_core::units::registry::to_text(r.error())),
            "declare the unit in `<units>` or fix the spelling");
  }
  const std::string units_loc = fmt::format("{}:<units>", label);
  for (const auto& e : built.errors)
    out.add(Severity::Error, "U2", units_loc, kivo_core::units::registry::to_text(e),
            "fix the declaration: `base=` is the anchor's only source; name a base dimension letter (M/L/T/Theta/N), "
            "a derived letter (J/P), an SI expression, or a defined unit");
  // The sorted map makes the duplicate warnings come out by unit name, the same on each run,
  // rather than in document order.
  std::map<std::string, uint64_t> counts;
  for (const auto& u : doc.units) {
    ++rep.unit_block_rows;
    const auto* anchor = units.anchor(u.name);
    const auto* failed = anchor ? std::get_if<kivo_core::units::registry::Anchor::Unreducible>(&anchor->v) : nullptr;
    // Only a declaration without a base is warned about here. The test runs per row, so two such
    // rows of the same name give two warnings and raise unknown_anchors by 2.
    if (failed && !u.base) {
      ++rep.unknown_anchors;
      out.add(Severity::Warning, "U2", units_loc,
              fmt::format("unit `{}` has no anchor (`base=` absent and the name {}, scale={}, offset={})", u.name,
                          failed->message, kivo_core::number_text(u.scale), kivo_core::number_text(u.offset)),
              "give the declaration a `base=` definition (a base letter M/L/T/Theta/N, a derived letter J/P, an SI "
              "expression such as `kg/s` or `m2/s2/K`), or rename it after a defined unit");
    }
    ++counts[u.name];
  }
  // One warning per name however many rows repeat it: three rows of one unit give a single finding
  // that says 3 times.
  for (const auto& [name, n] : counts)
    if (n > 1)
      out.add(Severity::Warning, "U2", units_loc, fmt::format("unit `{}` declared {} times in `<units>`", name, n),
              "keep one canonical declaration");
  for (const auto& u : doc.units) {
    bool used = false;
    for (size_t i = 0; i < doc.types.size() && !used; ++i) {
      const auto& t = doc.types[i];
      if (!t.unit) continue;
      // An exact match counts even if the type's unit fails to resolve; a match inside a longer
      // expression counts only if it resolves. The search is by substring, so kW is used by kW*h,
      // and m also counts as used by a type in mol.
      used = *t.unit == u.name || (type_resolves[i].value_or(false) && t.unit->find(u.name) != std::string::npos);
    }
    if (used) continue;
    const auto* anchor = units.anchor(u.name);
    // Units with no usable anchor are left out, so one already warned about for a missing anchor
    // does not get a second finding for being unused.
    if (!anchor || std::holds_alternative<kivo_core::units::registry::Anchor::Unreducible>(anchor->v)) continue;
    out.add(Severity::Warning, "U4", units_loc,
            fmt::format("declared unit `{}` is not used by any `<type unit=\"…\">`", u.name),
            "remove the unused declaration or wire it through a type");
  }

  // A failed resolve becomes a finding and leaves well_formed true, as the XML itself parsed. The
  // type check in the else branch is then skipped.
  auto hir = kivo_hir::resolve(doc);
  if (!hir.ok()) {
    out.add(Severity::Error, "U8", fmt::format("{}:1:1", label),
            fmt::format("hir resolve failed: {}", kivo_hir::to_text(hir.error())),
            "fix the document so `kivo_hir::resolve` succeeds first");
  } else {
    const auto& h = hir.value();
    auto checks = kivo_hir::check::check_hir(h);
    re_publish(label, checks, rep.findings, rep.errors, rep.warnings);
    // A separate cache from type_resolves because it is indexed by the resolved model's types, not
    // the document's. It saves only the repeated resolution: three variables of one unresolved
    // type still give three U5 warnings, each naming its variable.
    std::vector<std::optional<bool>> resolves(h.types.size());
    for (const auto& m : h.models)
      for (const auto* list : {&m.params, &m.vars})
        for (const auto& v : *list) {
          if (!v.ty) continue;
          const auto& t = h.types[v.ty->index()];
          if (!t.unit || t.unit->empty()) continue;
          auto& known = resolves[v.ty->index()];
          if (!known) {
            std::string_view unit = trim(*t.unit);
            // A declared or known name is tried first; only if that fails is the text parsed and
            // evaluated as an expression. The evaluation is reached only after a successful parse,
            // since there is no value to read otherwise.
            bool ok = units.find(unit) != nullptr;
            if (!ok) {
              auto e = kivo_core::units::expr::parse_unit_expr(unit);
              ok = e.ok() && units.eval_expr(e.value(), unit).ok();
            }
            known = ok;
          }
          if (*known) continue;
          out.add(Severity::Warning, "U5", fmt::format("{}:<type {}>", label, t.name),
                  fmt::format("type `{}` (used by `{}`) has unit `{}` that does not resolve; dimensional analysis "
                              "skipped",
                              t.name, v.name, *t.unit),
                  "需 `<units>` 块 declare the unit, or change the type to use an SI-anchored unit");
        }
  }

  // The dimensional check of every system always runs; the strict flag
  // only changes how the derivative of a dimensionless state is measured.
  if (auto again = kivo_hir::resolve(doc); again.ok()) {
    for (const auto& m : again.value().models) {
      if (m.kind != kivo_syntax::ast::ModelKind::System) continue;
      // Lenient whatever KIVO_UNIT_STRICT says: the dimension problems must
      // stay in the flat model to be reported here, not fail the flattening.
      auto flat = kivo_flat::flat::flatten_quiet(again.value(), m, {}, kivo_flat::flat::FlattenOptions{true});
      // A system that cannot be flattened adds no finding in this step, and the loop goes on to
      // the next one.
      if (!flat.ok()) continue;
      // The strict flag takes effect only in this call; the checks before it give the same
      // findings either way.
      for (auto& msg : check_u6_flat_dimensions(*flat, strict_deriv)) {
        ++rep.dimension_mismatches;
        out.add(Severity::Error, "U6", label, std::move(msg),
                "fix the equation or declaration units; `check-units` treats a real dimensional disagreement as "
                "an error");
      }
    }
  }
  return rep;
}

Result<UnitReport, Error> check_units_file_with(const std::filesystem::path& path, const Paths& libroots,
                                                bool strict_deriv) {
  // A read failure is returned as an error here, unlike a parse failure. The folder check turns it
  // into a finding so that the remaining files are still checked.
  auto text = validate::read_text(path);
  if (!text.ok()) return kivo_core::err(std::move(text).error());
  return check_units_str_with(text.value(), display_path(path), libroots, strict_deriv);
}

Result<std::vector<UnitReport>, Error> check_units_dir_with(const std::filesystem::path& folder, const Paths& libroots,
                                                            bool strict_deriv) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is accepted. A missing path and a plain
  // file get the same message.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return kivo_core::err(Error(fmt::format("{} is not a directory", display_path(folder))));
  Paths files;
  if (auto r = collect_kivo_files(folder, files); !r.ok()) return kivo_core::err(std::move(r).error());
  // Sorting makes the order of the reports independent of the order in which the walk finds the
  // files.
  sort_paths(files);
  std::vector<UnitReport> out;
  for (const auto& p : files) {
    // The result holds one report per collected file. Any error from a single file, a failed
    // library merge included, becomes a report with one U0 finding and errors at 1, whereas a
    // failed walk above ends the whole call.
    auto r = check_units_file_with(p, libroots, strict_deriv);
    if (r.ok()) {
      out.push_back(std::move(r).value());
      continue;
    }
    UnitReport bad;
    bad.file = display_path(p);
    bad.well_formed = false;
    Out{bad}.add(Severity::Error, "U0", bad.file, fmt::format("could not read: {}", r.error().render()),
                 "fix the read error first");
    out.push_back(std::move(bad));
  }
  return out;
}

}  // namespace kivo_schema::check_units
