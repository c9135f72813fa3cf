// Verification: find or build the library of the model's key, load it after
// its digest check, then compare every residual and Jacobian entry with the
// evaluator, bit pattern against bit pattern.
#include "kivo_codegen/verify.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kivo_codegen/build.hpp"
#include "kivo_codegen/c_emit.hpp"
#include "kivo_codegen/load.hpp"
#include "kivo_core/text.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_flat/pfo_fold.hpp"

namespace kivo_codegen::verify {

using kivo_core::err;
using kivo_core::RExpr;
namespace fs = std::filesystem;

namespace {

// Pretty listing with four spaces per level.
class Dumper {
 public:
  // Text built so far. dump writes its opening bracket here directly and then mixes its own
  // appends with the helpers, so each helper has to end its output with a newline.
  std::string out;
  void indent(int level) { out.append(static_cast<size_t>(level) * 4, ' '); }
  void field_u(int level, std::string_view name, uint64_t v) {
    indent(level);
    out += fmt::format("{}: {},\n", name, v);
  }
  // The width of 18 counts the 0x prefix, so the bits show all sixteen hex digits, as in
  // 0x7ff8000000000005.
  void field_d(int level, std::string_view name, double v) {
    indent(level);
    out += fmt::format("{}: ", name);
    kivo_core::text::append_debug_number(out, v);
    // Every NaN reads "NaN": its bit pattern is what tells two apart.
    if (std::isnan(v)) out += fmt::format(" (bits {:#018x})", std::bit_cast<uint64_t>(v));
    out += ",\n";
  }
  void key(int level, std::string_view name, const CacheKey& k) {
    indent(level);
    out += fmt::format("{}: CacheKey {{\n", name);
    field_u(level + 1, "ir", k.ir);
    field_u(level + 1, "emit", k.emit);
    field_u(level + 1, "builtins", k.builtins);
    field_u(level + 1, "compiler", k.compiler);
    field_u(level + 1, "provider", k.provider);
    indent(level);
    out += "},\n";
  }
  // Shared by the findings that hold nothing but a text. The levels are fixed because such a
  // finding sits directly inside the outer brackets, and the text is quoted and placed one level
  // deeper.
  void text_variant(std::string_view name, const std::string& text) {
    indent(1);
    out += fmt::format("{}(\n", name);
    indent(2);
    kivo_core::text::append_debug_quoted(out, text);
    out += ",\n";
    indent(1);
    out += "),\n";
  }
};

// The quiet NaN the evaluator's failures are compared as.
double canonical_nan() { return std::bit_cast<double>(uint64_t{0x7ff8000000000000}); }

// Differs from == in two ways that matter here: NaNs with the same payload are equal, and 0.0 is
// not equal to -0.0.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The cached library of the model, built when missing or not sealed for
// this key; a finding or an error text when that fails.
struct Entry {
  // Empty when no library can be used; findings then holds the reason and the caller returns it as
  // the result.
  std::optional<cache::CachePaths> paths;
  std::vector<VerifyFinding> findings;
};

// Separates two kinds of failure: a model that cannot be emitted gives an Entry with a finding,
// while a failed build gives an error text. On success the paths are set and the findings are
// empty.
kivo_core::Result<Entry, std::string> find_or_build(const Flat& flat, const CacheKey& key, const fs::path& dir) {
  cache::CachePaths paths = cache::cache_layout(dir, key);
  // An empty dir is checked as the current directory. The entry's own folder is checked only if
  // the library is already there, and a failed check leads to a build instead of an error.
  const bool private_entry = build::ensure_private_dir(dir.empty() ? fs::path(".") : dir).ok() &&
                             (!paths.hit() || build::ensure_private_dir(paths.dir).ok());
  // One failed condition is enough to build again. The order matters: the marker and the digest
  // are looked at only for an entry that exists in private folders.
  if (!(private_entry && paths.hit() && build::marker_matches(paths, key) && build::digest_matches(paths))) {
    if (flat.vars.empty() && flat.folded_eqs.empty()) {
      return Entry{std::nullopt, {finding::Emit{c_emit::to_text(c_emit::CodegenError(c_emit::error::EmptyFlat{}))}}};
    }
    auto program = c_emit::emit_program(flat);
    if (!program) return Entry{std::nullopt, {finding::Emit{c_emit::to_text(program.error())}}};
    auto built = build::compile_program_to_so_at(dir, *program, key);
    if (!built) return err("compile_program_to_so_at: " + build::to_text(built.error()));
    // The marker check below must look at the entry just built, not at the layout computed before
    // the build.
    paths = *built;
  }
  if (!build::marker_matches(paths, key)) return Entry{std::nullopt, {finding::CacheKeyMismatch{key, key}}};
  return Entry{paths, {}};
}

// Central difference of `row` in slot s around the buffer's value.
std::variant<double, std::string> central_difference(const RExpr& row, std::span<const double> buffer, size_t s,
                                                     std::span<const double> derivs,
                                                     std::span<const kivo_syntax::ast::ForeignObject> objects) {
  // The step is relative above magnitude 1 and absolute below it: x = -200 gives h = 2e-4, x = 0.5
  // gives h = 1e-6.
  const double x = buffer[s];
  // std::max would hand a NaN first argument through, and a NaN step would make the quotient NaN
  // even for a row whose value does not depend on this slot.
  const double h = std::isnan(x) ? 1e-6 : std::max(std::fabs(x), 1.0) * 1e-6;
  // Both shifted points are copies, because the caller goes on using the buffer for the other
  // entries of the sample.
  std::vector<double> plus(buffer.begin(), buffer.end());
  std::vector<double> minus(buffer.begin(), buffer.end());
  plus[s] = x + h;
  minus[s] = x - h;
  // The +h side is evaluated first, so a row that fails on both sides is reported with the +h
  // text.
  const auto fp = kivo_eval::eval(row, kivo_eval::Env{plus, derivs, kivo_eval::RuntimeContext::capture(objects)});
  if (!fp) return fmt::format("opaque FD (+h): {}", kivo_eval::render(fp.error()));
  const auto fm = kivo_eval::eval(row, kivo_eval::Env{minus, derivs, kivo_eval::RuntimeContext::capture(objects)});
  if (!fm) return fmt::format("opaque FD (-h): {}", kivo_eval::render(fm.error()));
  // The quotient is compared by bits with the generated code, so the step, the order of operations
  // and the divisor are all fixed. Dividing by (x + h) - (x - h), for example, could round
  // differently.
  return (*fp - *fm) / (h + h);
}

}  // namespace

// No newline follows the closing bracket, and an empty list is the bare "[]" that stands for full
// agreement.
std::string dump(std::span<const VerifyFinding> findings) {
  if (findings.empty()) return "[]";
  Dumper d;
  d.out = "[\n";
  for (const VerifyFinding& f : findings) {
    if (const auto* b = std::get_if<finding::Bitflip>(&f)) {
      d.indent(1);
      d.out += "Bitflip {\n";
      d.field_u(2, "row", b->row);
      d.indent(2);
      // A present column spans three lines with the number one level deeper, which field_u cannot
      // produce.
      if (b->col) {
        d.out += "col: Some(\n";
        d.indent(3);
        d.out += fmt::format("{},\n", *b->col);
        d.indent(2);
        d.out += "),\n";
      } else {
        d.out += "col: None,\n";
      }
      d.field_u(2, "sample", b->sample);
      d.field_d(2, "aot", b->aot);
      d.field_d(2, "interp", b->interp);
      d.indent(1);
      d.out += "},\n";
    } else if (const auto* m = std::get_if<finding::PartialEvalMiss>(&f)) {
      d.indent(1);
      d.out += "PartialEvalMiss {\n";
      d.field_u(2, "row", m->row);
      d.field_u(2, "col", m->col);
      d.field_u(2, "sample", m->sample);
      d.indent(2);
      d.out += "msg: ";
      kivo_core::text::append_debug_quoted(d.out, m->msg);
      d.out += ",\n";
      d.indent(1);
      d.out += "},\n";
    } else if (const auto* k = std::get_if<finding::CacheKeyMismatch>(&f)) {
      d.indent(1);
      d.out += "CacheKeyMismatch {\n";
      d.key(2, "built_against", k->built_against);
      d.key(2, "current", k->current);
      d.indent(1);
      d.out += "},\n";
    } else if (const auto* l = std::get_if<finding::Load>(&f)) {
      d.text_variant("Load", l->text);
    } else {
      // Emit is reached by elimination. A new alternative in VerifyFinding needs its own branch
      // above, or std::get throws std::bad_variant_access here.
      d.text_variant("Emit", std::get<finding::Emit>(f).text);
    }
  }
  d.out += "]";
  return d.out;
}

// The values depend on the indices alone, so a finding's sample number is enough to rebuild its
// environment. They stay within -1.5 and 1.5 and can be negative, which also takes rows outside
// the domain of functions such as a fractional power.
std::vector<std::vector<double>> sample_envs(size_t slots, size_t count) {
  std::vector<std::vector<double>> out(count, std::vector<double>(slots));
  for (size_t k = 0; k < count; ++k) {
    const double kk = static_cast<double>(k + 1);
    for (size_t j = 0; j < slots; ++j) {
      const double jj = static_cast<double>(j + 1);
      // The products are named before they are summed. Fusing a product and its sum into one
      // rounding could change the last bit, and a test pins slot 0 of sample 0 exactly.
      const double a = 0.1234567 * jj;
      const double b = 0.7654321 * kk;
      const double c = 0.9988776 * jj;
      const double e = 0.3210987 * kk;
      const double s = std::sin(a + b);
      const double hc = 0.5 * std::cos(c + e);
      out[k][j] = s + hc;
    }
  }
  return out;
}

Outcome verify_aot_eq_interpreted(const Flat& flat, size_t samples) {
  return verify_aot_eq_interpreted_at(flat, samples, cache::default_cache_dir());
}

Outcome verify_aot_eq_interpreted_at(const Flat& flat, size_t samples, const fs::path& cache_dir) {
  // One value per symbol, not per unknown, since rows may also read symbols that are not solved
  // for.
  const auto envs = sample_envs(flat.symbols.size(), samples);
  return verify_aot_eq_interpreted_on_envs_at(flat, envs, cache_dir);
}

// An empty vector means that no difference was found, which is also the result for an empty envs.
// Failures to build or load the library come back as an error text instead of a finding.
Outcome verify_aot_eq_interpreted_on_envs_at(const Flat& flat, std::span<const std::vector<double>> envs,
                                             const fs::path& cache_dir) {
  const CacheKey key = CacheKey::from_flat(flat);
  KIVO_TRY_ASSIGN(Entry entry, find_or_build(flat, key, cache_dir));
  if (!entry.paths) return std::move(entry.findings);

  // The folded model supplies the pattern, the columns and the symbolic partials, while residuals
  // and differences evaluate the rows of `flat`. Both are indexed by the same r, so folding has to
  // keep the number and order of the rows.
  auto folded_r = kivo_flat::pfo_fold::fold_flat_pfo_calls(flat);
  if (!folded_r) {
    return std::vector<VerifyFinding>{finding::Emit{fmt::format("PFO call `{}` does not fold to a constant: {}",
                                                                folded_r.error().call, folded_r.error().reason)}};
  }
  const Flat& folded = folded_r->model();
  const size_t slots = flat.symbols.size();
  const size_t rows = flat.folded_eqs.size();
  const size_t cols = folded.vars.size();
  const auto incidence = c_emit::compute_row_incidences(folded);
  // Start of each row in the sparse values: rows with 2, 1 and 3 entries give offsets 0, 2, 3 and
  // nnz 6. Entry e of row r is then at offset[r] + e.
  std::vector<uint64_t> offset;
  offset.reserve(incidence.size());
  uint64_t nnz = 0;
  for (const auto& inc : incidence) {
    offset.push_back(nnz);
    nnz += inc.size();
  }

  const auto record = cache::read_whole(entry.paths->digest_path);
  auto loaded_r = load::Loaded::open_checked(entry.paths->so_path, record.value_or(std::string()),
                                             load::Layout{slots, folded.folded_eqs.size(), cols, nnz});
  // A library that does not open is an error text; the Load findings below are for one that opened
  // but does not fit the model.
  if (!loaded_r) return err("load: " + load::to_text(loaded_r.error()));
  const load::Loaded& lib = *loaded_r;

  // Above the limit no dense matrix is allocated or compared, so the sparse output is the only
  // source of Jacobian values and has to exist.
  const bool large = c_emit::dense_exceeds_limit(rows, cols);
  const bool sparse = lib.has_sparse();
  if (large && !sparse) {
    return std::vector<VerifyFinding>{
        finding::Load{"large model exceeds DENSE_PARTIAL_LIMIT but .so lacks kivo_aot_partial_sparse"}};
  }
  if (sparse) {
    // Checked before the first sparse call, because vals has exactly nnz elements and a library
    // with another count would not match it. An empty optional also differs from nnz and is shown
    // as None.
    const auto got = lib.partial_nnz();
    if (got != nnz) {
      return std::vector<VerifyFinding>{finding::Load{fmt::format(
          "kivo_aot_partial_nnz mismatch: got {}, expected Some({})",
          got ? fmt::format("Some({})", *got) : std::string("None"), nnz)}};
    }
  }
  const bool compare_dense = !large;

  // Every partial derived and simplified once, before the samples.
  std::vector<std::vector<std::optional<RExpr>>> partials(folded.folded_eqs.size());
  // partials[r] runs parallel to incidence[r]: element e belongs to column incidence[r][e]. An
  // empty element means that no symbolic derivative exists and selects the difference quotient
  // later.
  for (size_t r = 0; r < folded.folded_eqs.size(); ++r) {
    partials[r].reserve(incidence[r].size());
    for (size_t c : incidence[r]) partials[r].push_back(c_emit::jacobian_entry(folded.folded_eqs[r], folded.vars[c].sym));
  }

  std::vector<VerifyFinding> findings;
  std::vector<double> buffer(slots), derivs(slots, 0.0), residual(rows);
  std::vector<double> dense(compare_dense ? rows * cols : 0), vals(sparse ? nnz : 0);
  std::vector<char> incident(cols, 0);
  for (size_t k = 0; k < envs.size(); ++k) {
    // Clears what the previous sample left behind, so a short environment is padded with zeros and
    // not with old values.
    std::fill(buffer.begin(), buffer.end(), 0.0);
    std::copy_n(envs[k].begin(), std::min(envs[k].size(), slots), buffer.begin());
    KIVO_TRY(lib.call_residual(buffer, residual));
    if (compare_dense) {
      // An entry the library does not write then reads as 0.0 instead of keeping the value of the
      // previous sample.
      std::fill(dense.begin(), dense.end(), 0.0);
      KIVO_TRY(lib.call_partial(buffer, dense));
    }
    if (sparse) {
      std::fill(vals.begin(), vals.end(), 0.0);
      KIVO_TRY_ASSIGN(const bool called, lib.call_partial_sparse(buffer, vals));
      (void)called;
    }
    const kivo_eval::Env env{buffer, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    for (size_t r = 0; r < rows; ++r) {
      const auto v = kivo_eval::eval(flat.folded_eqs[r], env);
      // A row the evaluator cannot compute is no finding in itself: the library agrees if it
      // returns exactly this NaN.
      const double interp = v ? *v : canonical_nan();
      if (!same_bits(residual[r], interp)) {
        findings.push_back(finding::Bitflip{r, std::nullopt, k, residual[r], interp});
        // Skips the row's Jacobian entries and its off-pattern check for this sample only; the
        // next sample looks at the row again.
        continue;
      }
      const auto& inc = incidence[r];
      for (size_t e = 0; e < inc.size(); ++e) {
        const size_t c = inc[e];
        const std::optional<RExpr>& p = partials[r][e];
        double value = 0.0;
        if (!p || c_emit::has_opaque_derivative(*p)) {
          // No symbolic form: the generated code takes the same central
          // difference of the whole row.
          auto fd = central_difference(flat.folded_eqs[r], buffer, folded.vars[c].sym.value, derivs,
                                       flat.foreign_objects);
          if (auto* msg = std::get_if<std::string>(&fd)) {
            findings.push_back(finding::PartialEvalMiss{r, c, k, std::move(*msg)});
            continue;
          }
          value = std::get<double>(fd);
        } else {
          const auto pv = kivo_eval::eval(*p, env);
          if (!pv) {
            findings.push_back(finding::PartialEvalMiss{r, c, k, kivo_eval::render(pv.error())});
            continue;
          }
          value = *pv;
        }
        // One finding per entry and sample: a value both entry points got
        // wrong is one divergence, reported with the dense value.
        if (compare_dense && !same_bits(dense[r * cols + c], value)) {
          findings.push_back(finding::Bitflip{r, c, k, dense[r * cols + c], value});
        } else if (sparse && !same_bits(vals[offset[r] + e], value)) {
          // Reached when the dense value agrees or is not compared.
          findings.push_back(finding::Bitflip{r, c, k, vals[offset[r] + e], value});
        }
      }
      // Entries outside the pattern must be +0.0 in every bit, so a -0.0 is reported as well. The
      // dense matrix is stored by rows: with two columns, row 0 column 1 is element 1 and row 1
      // column 0 is element 2.
      if (compare_dense) {
        for (size_t c : inc) incident[c] = 1;
        for (size_t c = 0; c < cols; ++c) {
          const double d = dense[r * cols + c];
          if (!incident[c] && std::bit_cast<uint64_t>(d) != 0) findings.push_back(finding::Bitflip{r, c, k, d, 0.0});
        }
        // The flags must be all zero before the next row, or this row's columns would hide stray
        // entries there. Resetting just the ones set avoids clearing every column per row.
        for (size_t c : inc) incident[c] = 0;
      }
    }
  }
  return findings;
}

}  // namespace kivo_codegen::verify
