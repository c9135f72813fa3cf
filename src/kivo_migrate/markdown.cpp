// The Markdown migration report of one migration run.
#include "kivo_migrate/rewrite.hpp"

#include <fmt/format.h>

namespace kivo_migrate::rewrite {

// Builds the whole report as one string. The count table, risk distribution and summary are
// present in each report, while the two detail tables appear only when they have rows.
std::string render_markdown(const MigrationReport& r) {
  // The counts can be compared only when both documents parsed, so this flag governs the row marks
  // as well as the drift verdict.
  const bool both = r.parse_before_ok && r.parse_after_ok;
  const auto mark = [](bool ok) { return ok ? "✅" : "❌"; };
  std::string out = fmt::format("# KIVO migration report — {}\n\n", r.source);
  out += fmt::format("**Auto-rewrites**: {}    **Manual actions**: {}    **Parse before**: {}    **Parse after**: {}\n\n",
                     r.sites.size(), r.manual_actions.size(), mark(r.parse_before_ok), mark(r.parse_after_ok));
  out += "## Semantic invariance\n\n```\nfield           | before | after\n";
  const auto& b = r.before;
  const auto& a = r.after;
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> rows[] = {
      {"models", {b.n_models, a.n_models}},          {"params", {b.n_params, a.n_params}},
      {"vars", {b.n_vars, a.n_vars}},                {"equations", {b.n_equations, a.n_equations}},
      {"connections", {b.n_connections, a.n_connections}}, {"crosslinks", {b.n_crosslinks, a.n_crosslinks}},
      {"ports", {b.n_ports, a.n_ports}},             {"units", {b.n_units, a.n_units}},
  };
  for (const auto& [name, v] : rows) {
    // With both sides parsed, 4 equations before and 3 after give a cross and equal counts give
    // two blanks. Otherwise the row says n/a even if the numbers agree.
    const char* row_mark = !both ? "n/a" : (v.first == v.second ? "  " : "❌");
    out += fmt::format("{:<15} | {:>6} | {:>6} {}\n", name, v.first, v.second, row_mark);
  }
  out += "```\n\n";
  if (!both)
    out +=
        "_Note: the `before` column is all zeros because the original document did not parse (legacy spellings "
        "present by design). The semantics check is meaningful only when both sides parse._\n\n";
  if (!r.sites.empty()) {
    out += "## Auto-rewrites\n\n| line:col | found | canonical | risk | rationale |\n|---|---|---|---|---|\n";
    // The sites are held with the largest byte offset first, so this table runs from the end of
    // the document to its start. The manual actions below run in document order.
    for (const RewriteSite& s : r.sites)
      out += fmt::format("| {}:{} | `{}` | `{}` | {} | {} |\n", s.line, s.col, s.found, s.canonical,
                         rules::risk_name(s.risk), s.rationale);
    out += "\n";
  }
  if (!r.manual_actions.empty()) {
    out +=
        "## Manual actions (NOT auto-rewritten)\n\nThese require **human** handling — migrate does not silently drop "
        "or rewrite them.\n\n| line:col | found | reason |\n|---|---|---|\n";
    for (const ManualAction& m : r.manual_actions)
      out += fmt::format("| {}:{} | `{}` | {} |\n", m.line, m.col, m.found, m.reason);
    out += "\n";
  }
  uint64_t risks[3] = {0, 0, 0};
  // The enumerator value is the array index, so Risk has to stay within 0 to 2 in the order low,
  // medium, high that the output uses. Without sites all three counts are 0.
  for (const RewriteSite& s : r.sites) ++risks[static_cast<int>(s.risk)];
  out += fmt::format("## Risk distribution\n\n* **Low**: {}\n* **Medium**: {}\n* **High**: {}\n\n", risks[0], risks[1],
                     risks[2]);
  out += "## Summary\n\n";
  // The first matching verdict wins. Drift is tested before the manual actions, so a run with both
  // reports the drift in its summary.
  if (both && r.before != r.after) {
    out +=
        "❌ **Semantic drift**: the rewrite preserved well-posed-ness but the semantic counts diverged. Roll back and "
        "file a bug.\n";
  } else if (!r.parse_after_ok) {
    out += "❌ **Broken rewrite**: the rewritten document does not parse. Inspect the diff and roll back.\n";
    if (!r.parse_before_ok) out += "* The original document also did not parse (legacy spellings by design).\n";
  } else if (!r.manual_actions.empty()) {
    out += "⚠️  **Review required**: see the manual-actions table above.\n";
    if (!r.parse_before_ok)
      out += "* The original document did not parse cleanly (legacy spellings present by design).\n";
  } else {
    out += "✅ **Clean migration**: parses before & after, no manual actions, semantic counts identical.\n";
  }
  return out;
}

}  // namespace kivo_migrate::rewrite
