/*
 * Packs a solved flat model into a result set and stamps it with three identities. from_steady
 * pairs names with values, sorts the parameters, then asks for the engine text and the two hashes.
 * Both hashes feed their fields one after another to the same kind of hasher, so the order and
 * byte form of those writes are part of the identity: changing them makes old and new hashes
 * differ for the same input.
 */
#include "kivo_io/results/resultset.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>


#include <fmt/format.h>

#include "kivo_core/siphash.hpp"
#include "kivo_io/file.hpp"
#include "kivo_io/text.hpp"

namespace kivo_io::results::resultset {

namespace {

using Hasher = kivo_core::siphash::SipHash13;

void write_u64(Hasher& h, uint64_t v) {
  unsigned char b[8];
  // Lowest byte first on every machine: 258 gives 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  h.write(std::string_view(reinterpret_cast<const char*>(b), 8));
}

void write_text(Hasher& h, std::string_view text) {
  h.write(text);
  // 0xFF never occurs in valid UTF-8, so it marks the end: "ab", "c" and "a", "bc" feed different
  // bytes.
  h.write_u8(0xFF);
}

// A path's text with every invalid byte replaced by U+FFFD.
std::string display_text(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = text::sequence_at(bytes, i);
    // Zero means no valid sequence starts here; stepping over one byte keeps the loop moving.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string hex16(uint64_t v) { return fmt::format("{:016x}", v); }

SolverConfig SolverConfig::default_steady() { return SolverConfig{"newton", 1e-12, 50}; }

std::string engine_sha() {
  const char* v = std::getenv("KIVO_ENGINE_SHA");
  // getenv gives null for an unset variable, so that test must come before v is read as text.
  if (v != nullptr && text::valid_utf8(v)) return v;
  return "kivo-results-v0.11.0";
}

std::string model_sha(const std::string& path) {
  Hasher h;
  if (const auto bytes = file::read_regular(path)) {
    write_u64(h, bytes->size());
    h.write(*bytes);
  } else {
    write_text(h, display_text(path));
  }
  return hex16(h.finish());
}

std::string solver_sha(const SolverConfig& config) {
  Hasher h;
  write_text(h, config.method);
  // The exact bits are hashed, not a printed form, so the smallest change of tolerance counts.
  write_u64(h, std::bit_cast<uint64_t>(config.tolerance));
  write_u64(h, config.max_iter);
  return hex16(h.finish());
}

ResultSet ResultSet::from_steady(const kivo_flat::flat::types::Flat& flat, std::span<const double> solution,
                                 const std::string& model_path, SolverConfig solver) {
  ResultSetKind::Steady steady;
  steady.vars.reserve(flat.vars.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) {
    // Three unknowns with two solution values give NaN for the third; surplus values are ignored.
    const double value = i < solution.size() ? solution[i] : std::numeric_limits<double>::quiet_NaN();
    steady.vars.push_back(VarValue{flat.symbols.dotted(flat.vars[i].sym), value});
  }
  steady.params.reserve(flat.params.size());
  for (const auto& [sym, value] : flat.params) steady.params.push_back(VarValue{flat.symbols.dotted(sym), value});
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
  std::stable_sort(steady.params.begin(), steady.params.end(),
                   [](const VarValue& a, const VarValue& b) { return a.name < b.name; });
  ResultSet out;
  out.trace.engine_sha = engine_sha();
  out.trace.model_sha = model_sha(model_path);
  // Must run before solver is moved into out below.
  out.trace.solver_sha = solver_sha(solver);
  out.source = model_path;
  out.kind.v = std::move(steady);
  out.solver = std::move(solver);
  return out;
}

std::string ResultSet::provenance_line() const {
  return fmt::format("engine={} model={} solver={}", trace.engine_sha, trace.model_sha, trace.solver_sha);
}

}  // namespace kivo_io::results::resultset
