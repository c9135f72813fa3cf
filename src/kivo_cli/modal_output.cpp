// Text and JSON forms of a modal analysis.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"

namespace kivo::cmd_solve {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Damping ratio -Re/|l|, positive for a decaying mode: -2+0i gives 2/2 = 1. A zero real part
// returns plain 0.0, which avoids 0/0 at the origin and the -0.0 that negating the zero of 0+3i
// would give. A NaN magnitude fails the comparison and also yields 0.0.
double damping(std::complex<double> l) {
  const double mag = std::hypot(l.real(), l.imag());
  return (l.real() != 0.0 && mag > 0.0) ? -l.real() / mag : 0.0;
}

// The sign of the imaginary part is kept, so a conjugate pair gets opposite frequencies: 3 and -3
// give 0.4774648 and -0.4774648.
double frequency(std::complex<double> l) { return l.imag() / kTwoPi; }

// A key whose signed order is the IEEE total order of doubles.
int64_t total_order_key(double x) {
  int64_t bits = std::bit_cast<int64_t>(x);
  // The integer bits of negative doubles rise as the value falls, so the lower 63 bits are flipped
  // to reverse them. -0.0 becomes -1, just below the 0 of +0.0, and a NaN gets a definite place
  // too.
  if (bits < 0) bits ^= INT64_MAX;
  return bits;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte letter fills
  // one column. Text at or over the width comes back uncut.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  if (n < width) out.append(width - n, ' ');
  return out;
}

nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

nlohmann::json complex_array(std::span<const std::complex<double>> values) {
  // Starting from array() makes empty input print as [] rather than null.
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : values) {
    arr.push_back({{"im", json_out::number(c.imag())}, {"re", json_out::number(c.real())}});
  }
  return arr;
}

}  // namespace

std::string modal_complex_json(std::span<const std::complex<double>> values) {
  return json_out::dump(complex_array(values));
}

std::string modal_text(const ModalView& m, std::string_view system) {
  using kivo_core::sci;
  std::string out = fmt::format("system: {}\n", system);
  out += "method: " + m.method;
  if (m.method_reason) out += " (" + *m.method_reason + ")";
  out += '\n';
  out += fmt::format("states: {} ({})\n", m.states.size(), join(m.states));
  if (!m.algebraic.empty()) out += "algebraic (eliminated): " + join(m.algebraic) + "\n";
  out += "equilibrium residual (|F|inf): " + sci(m.equilibrium_residual, 3) + "\n";
  out += "\n";
  out += "  #        Re             Im          damping     freq(Hz)\n";
  for (size_t i = 0; i < m.eigenvalues.size(); ++i) {
    const auto l = m.eigenvalues[i];
    out += fmt::format("{:>3}  {:>13}  {:>13}  {:>12}  {:>12}\n", i + 1, sci(l.real(), 6), sci(l.imag(), 6),
                       sci(damping(l), 6), sci(frequency(l), 6));
  }
  out += "\n";
  out += fmt::format("stable: {} (max Re = {})\n", m.stable ? "true" : "false", sci(m.max_real, 6));
  out += "\n";
  out += "modes (representative only; conjugate partners are marked in JSON):\n";
  for (size_t i = 0; i < m.modes.size(); ++i) {
    const ModalMode& mode = m.modes[i];
    // Numbers come from the position in the full list, so a skipped partner leaves a gap: with
    // mode 2 conjugate, mode 1 is followed by mode 3, and each number still matches its row in the
    // eigenvalue table.
    if (mode.conjugate) continue;
    // A mode beyond the end of the eigenvalue list shows NaN instead of reading out of range.
    const auto l = i < m.eigenvalues.size() ? m.eigenvalues[i] : std::complex<double>(NAN, NAN);
    out += fmt::format("  mode {}: lambda = {} {}j\n", i + 1, sci(l.real(), 6), sci_signed(l.imag(), 6));
    if (mode.degenerate) out += "    degenerate: " + *mode.degenerate + "\n";
    if (mode.participation.empty()) {
      out += "    participation: unavailable (all degenerate)\n";
      continue;
    }
    std::vector<size_t> order(mode.participation.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::vector<int64_t> key(order.size());
    // std::norm is the squared magnitude, so it ranks like |p| without a square root. Integer keys
    // keep the ordering strict even with NaN, where > on doubles would break what std::stable_sort
    // requires.
    for (size_t k = 0; k < order.size(); ++k) key[k] = total_order_key(std::norm(mode.participation[k]));
    // Positions are sorted rather than values, since a position also indexes the state names. Ties
    // stay in state order: squares 0.36, 0.36, 0.01 give positions 0, 1, 2.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key[a] > key[b]; });
    for (size_t r = 0; r < std::min<size_t>(3, order.size()); ++r) {
      const size_t pos = order[r];
      const auto p = mode.participation[pos];
      const std::string name = pos < m.states.size() ? m.states[pos] : "<unknown>";
      out += fmt::format("    {}. {} |p| = {}  ({}{}j)\n", r + 1, pad_right(name, 24),
                         sci(std::hypot(p.real(), p.imag()), 6), sci_signed(p.real(), 6), sci_signed(p.imag(), 6));
    }
  }
  return out;
}

// Unlike the text form, this keeps conjugate modes, flagged as such, and lists participation
// unsorted and in full. modeShape and participation are filled in one pass, so the same index in
// both means the same mode.
std::string modal_json(const ModalView& m, std::string_view system, const std::string& doc_hash) {
  using nlohmann::json;
  json eig = json::array();
  for (const auto& l : m.eigenvalues) {
    eig.push_back({{"damping", json_out::number(damping(l))},
                   {"freq", json_out::number(frequency(l))},
                   {"im", json_out::number(l.imag())},
                   {"re", json_out::number(l.real())}});
  }
  json shapes = json::array();
  json participation = json::array();
  for (const ModalMode& mode : m.modes) {
    shapes.push_back({{"conjugate", mode.conjugate},
                      {"degenerate", text_or_null(mode.degenerate)},
                      {"v", complex_array(mode.v)},
                      {"w", complex_array(mode.w)}});
    participation.push_back({{"conjugate", mode.conjugate},
                             {"degenerate", text_or_null(mode.degenerate)},
                             {"p", complex_array(mode.participation)}});
  }
  json doc = json::object();
  doc["algebraic"] = m.algebraic;
  doc["apiVersion"] = "kivo.modal/v1";
  doc["eigenvalues"] = std::move(eig);
  doc["equilibriumResidual"] = json_out::number(m.equilibrium_residual);
  doc["maxReal"] = json_out::number(m.max_real);
  doc["meta"] = {{"docHash", doc_hash}, {"engineVersion", std::string(ENGINE_VERSION)}};
  doc["method"] = m.method;
  // The key is left out when there is no reason, whereas an absent degenerate text is written as
  // null.
  if (m.method_reason) doc["methodReason"] = *m.method_reason;
  doc["modeShape"] = std::move(shapes);
  doc["participation"] = std::move(participation);
  doc["stable"] = m.stable;
  doc["states"] = m.states;
  doc["system"] = std::string(system);
  return json_out::dump(doc);
}

}  // namespace kivo::cmd_solve
