// Level parsing and the pass driver with its accept-or-revert step.
#include "kivo_structure/opt/optimize.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo_structure::opt {
namespace {

using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarRole;

// The list holds the code points with Unicode's White_Space property. Being fixed, it does not
// depend on the C locale as std::isspace does.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = kivo_core::text::decode_utf8(s, i);
    if (!cp.valid) return false;
    i += cp.len;
  }
  return true;
}

// Equations minus non-discrete unknowns.
long long imbalance(const Flat& f) {
  long long unknowns = 0;
  for (const auto& v : f.vars)
    if (v.role != VarRole::Discrete) ++unknowns;
  // Positive means over-determined, negative under-determined. The size is made signed before the
  // subtraction because an unsigned one would wrap: 1 equation for 2 unknowns must give -1.
  return static_cast<long long>(f.eqs.size()) - unknowns;
}

// `current` is the last accepted model and the input of the next pass, so a rejected candidate
// leaves it untouched; `report` collects the lines of both outcomes.
struct Driver {
  Flat current;
  OptReport report;

  // The balance comparison runs only when verify_core itself finds nothing, and it measures
  // against `current`, not against zero. Its finding prints the counts of `current`, where
  // equations minus imbalance gives back the unknowns: 3 equations with imbalance 1 print
  // unknowns=2.
  void accept_or_revert(std::string_view pass, Flat candidate, const std::string& note) {
    auto checked = rewrite::verify_core(candidate);
    std::vector<std::string> findings;
    if (!checked.ok()) {
      findings = std::move(checked).error();
    } else if (imbalance(candidate) != imbalance(current)) {
      // A pass that drops an equation without an unknown (or the reverse)
      // must not turn an over- or under-determined model into a balanced one.
      findings.push_back(fmt::format("verify_core[balance]: eqs={} unknowns={}", current.eqs.size(),
                                     static_cast<long long>(current.eqs.size()) - imbalance(current)));
    }
    if (findings.empty()) {
      // The move replaces the model that the candidate was compared with, so every check has to
      // come before it.
      current = std::move(candidate);
      report.passes.push_back(fmt::format("{}: {}", pass, note));
      return;
    }
    std::string joined;
    for (std::size_t i = 0; i < findings.size(); ++i) {
      if (i > 0) joined += "; ";
      joined += findings[i];
    }
    report.notes.push_back(fmt::format("{} reverted by verify_core: {}", pass, joined));
    report.passes.push_back(fmt::format("{}: reverted (verify_core)", pass));
  }
};

}  // namespace

OptLevel OptLevel::parse(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const auto cp = kivo_core::text::decode_utf8(text, begin);
    if (!cp.valid || !is_unicode_space(cp.cp)) break;
    begin += cp.len;
  }
  // Trailing white space: find the last non-space code point.
  std::size_t last_end = begin;
  // UTF-8 is decoded forwards, so the scan runs to the end and moves last_end past non-space code
  // points only; inner spaces therefore stay. For a no-break space (2 bytes), "all" and an
  // ideographic space (3 bytes), begin is 2 and last_end stops at 5, which leaves "all". Text of
  // white space alone gives an empty string and level 0.
  for (std::size_t i = begin; i < end;) {
    const auto cp = kivo_core::text::decode_utf8(text, i);
    i += cp.len;
    if (!cp.valid || !is_unicode_space(cp.cp)) last_end = i;
  }
  std::string t(text.substr(begin, last_end - begin));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "o1") return {1};
  if (t == "o12") return {2};
  if (t == "o123" || t == "o1234") return {3};
  if (t == "all") return {4};
  return {0};
}

OptLevel OptLevel::from_env() {
  const char* v = std::getenv("KIVO_OPT");
  if (v == nullptr || !valid_utf8(v)) return {0};
  return parse(v);
}

std::string_view OptLevel::name() const {
  switch (value) {
    case 1: return "o1";
    case 2: return "o12";
    case 3: return "o123";
    case 4: return "all";
    default: return "none";
  }
}

OptReport unchanged_report(const Flat& flat, OptLevel level) {
  OptReport r;
  r.level = level;
  // `optimize` starts from this report too and overwrites the two after-counts once its passes
  // have run.
  r.vars_before = r.vars_after = flat.vars.size();
  r.eqs_before = r.eqs_after = flat.eqs.size();
  return r;
}

Optimized optimize(const Flat& flat, OptLevel level) {
  Driver d{flat, unchanged_report(flat, level)};
  OptReport& r = d.report;
  if (level.value == 0) return {std::move(d.current), std::move(r)};

  // The pinned symbols are taken once from the input model, and O1 and O2 both get this same set.
  const purity::SymSet pinned = rewrite::pinned_syms(flat);

  auto o1 = rewrite::run_o1(d.current, pinned);
  // A refusal yields no candidate, so there is nothing to verify: the reason goes to the notes,
  // and later passes continue on the unchanged model.
  if (!o1.ok()) {
    r.notes.push_back(std::move(o1).error());
    r.passes.push_back("O1 alias: declined");
  } else {
    auto& res = o1.value();
    const std::size_t n = res.eliminated.size();
    // The note is built before the candidate is adopted, while `current` still has its old
    // variable count: 3 variables and 1 alias print "vars 2".
    const std::string note = fmt::format("{} alias(es) eliminated (vars {})", n, d.current.vars.size() - n);
    for (kivo_core::SymId s : res.eliminated) r.eliminated.insert_or_assign(s, res.definitions.at(s));
    d.accept_or_revert("O1 alias", std::move(res.flat), note);
    r.o1_count = n;
  }

  if (level.value >= 2) {
    auto o2 = rewrite::run_o2(d.current, pinned);
    for (auto& n : o2.notes) r.notes.push_back(std::move(n));
    const std::size_t k = o2.eliminated.size();
    // Without an elimination the candidate is dropped unchecked and a short line is written,
    // unlike O1, which is verified even with 0 aliases.
    if (k > 0) {
      for (auto& [s, def] : o2.eliminated) r.eliminated.insert_or_assign(s, def);
      d.accept_or_revert("O2 copy-prop", std::move(o2.flat), fmt::format("{} definitional equation(s) propagated", k));
      r.o2_count = k;
    } else {
      r.passes.push_back("O2 copy-prop: 0");
    }
  }

  if (level.value >= 3) {
    auto o3 = rewrite::run_o3(d.current);
    for (auto& n : o3.notes) r.notes.push_back(std::move(n));
    d.accept_or_revert("O3 const-fold", std::move(o3.flat), fmt::format("{} node(s) folded", o3.count));
    r.o3_count = o3.count;
  }

  if (level.value >= 4) {
    auto o4 = rewrite::run_o4(d.current, r.eliminated);
    for (auto& n : o4.notes) r.notes.push_back(std::move(n));
    r.dead = std::move(o4.dead);
    d.accept_or_revert("O4 dead-eq", std::move(o4.flat),
                       fmt::format("{} dead variable(s)/equation(s) removed", o4.count));
    r.o4_count = o4.count;
  }

  // These counts come from the last accepted model, so a rejected pass does not change them.
  r.vars_after = d.current.vars.size();
  r.eqs_after = d.current.eqs.size();
  return {std::move(d.current), std::move(r)};
}

}  // namespace kivo_structure::opt
