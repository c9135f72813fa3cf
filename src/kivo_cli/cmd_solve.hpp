// The run commands over a flattened, optimised model: the steady-state
// `solve`, the transient `simulate` and the small-signal `modal`, with their
// text reports and JSON documents.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_cli/args.hpp"
#include "kivo_cli/loader.hpp"
#include "kivo_cli/spool.hpp"
#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_structure/opt/opt_report.hpp"

namespace kivo::cmd_solve {

using kivo_core::Error;
using kivo_core::Result;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;

struct SolveFlags {
  bool full = false;
  bool summary = false;
  bool component = false;
  bool ptc = false;
  bool json = false;
};

// Solves the optimised model, lets the engine choose among steady roots,
// reconstructs the eliminated values and prints every unknown of the model
// as flattened (`unknowns`, taken before optimisation).
Result<void, Error> cmd_solve(const Flat& flat, std::span<const VarInfo> unknowns,
                              const kivo_structure::opt::OptReport& report, std::string_view system,
                              const SolveFlags& flags, const std::string& doc_hash);

// What a steady solve reports besides the values.
struct SolveMeta {
  std::string_view method;  // "component", "ptc" or "newton"
  std::optional<uint32_t> iterations;
  std::optional<double> residual;
  std::optional<double> tolerance;
  double seconds = 0.0;
  size_t threads = 1;
};

// One value per entry of `unknowns` and what the solve reports.
struct SteadyValues {
  std::vector<double> values;
  SolveMeta meta;
};

// The solve of cmd_solve without its output: method choice, root selection
// and reconstruction (failures record the diagnosis as cmd_solve does).
Result<SteadyValues, Error> steady_values(const Flat& flat, std::span<const VarInfo> unknowns,
                                          const kivo_structure::opt::OptReport& report, const SolveFlags& flags);

// Eigenvalue analysis at the steady equilibrium, as text or JSON.
Result<void, Error> cmd_modal(const Flat& flat, std::string_view system, bool json, const std::string& doc_hash);

// The transient run of the DAE analysis: `flat` is the optimised model; the
// options come from `args`. `release_document` is called once, before the
// integration starts, when nothing more is read from `system` and `hir`;
// `release_model` at most once, when the BDF integrator holds its own
// lowered copy, after which neither `flat` nor `unknowns` is read. The
// caller may free them then (a large network's model set and model are
// held through the whole run otherwise). `give_up_model`, when set, returns
// `flat` itself for the BDF lowering to take over in place of a copy; the
// caller then holds only what the move leaves until `release_model`.
Result<void, Error> cmd_simulate(const Flat& flat, std::span<const VarInfo> unknowns,
                                 const kivo_structure::opt::OptReport& report, const kivo_hir::Model& system,
                                 const kivo_hir::Hir& hir, const args::SolveArgs& args, const std::string& doc_hash,
                                 const std::function<void()>& release_document,
                                 const std::function<void()>& release_model,
                                 const std::function<Flat*()>& give_up_model = {});

// ---- Output forms, shared by the commands and their tests ----

// The text report: the "system:" line and, unless `summary`, one line per
// unknown with its value (10 decimals, or the shortest form with `full`).
std::string solve_text(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, bool full, bool summary);
// The "kivo.solve/v1" document as one line (no line feed), handed to `out`
// in pieces of about `piece_bytes` (whole rows) as it is written.
void write_solve_json(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                      std::string_view system, const SolveMeta& meta, const std::string& doc_hash,
                      const std::function<void(std::string_view)>& out, size_t piece_bytes = size_t{1} << 20);
// The same document as one string.
std::string solve_json(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, const SolveMeta& meta, const std::string& doc_hash);

// Milliseconds to the nearest microsecond (halves away from zero).
double duration_ms(double seconds);

// The output table of a transient run: value rows over the unknowns as
// flattened, the state columns and the observe cells.
struct SimTable {
  std::string system;
  std::vector<std::string> columns;       // state column names, then observe labels
  std::vector<size_t> state_positions;    // positions in the value rows
  std::vector<loader::ObserveCell> cells;  // one per observe label
  std::vector<std::optional<std::string>> units;  // per column; none when unknown
  std::vector<double> t;
  std::vector<std::vector<double>> rows;  // one per time
  size_t steps = 0;
};

// Writes a transient's text table or JSON document as its rows arrive: each
// row is formatted at once into a spool (memory, then an unlinked temporary
// file) and the whole output is handed on by `finish` only, once the run
// has succeeded. The layout is that of `layout` (its times and rows are not
// used); the positions of its state columns and Unknown cells index the
// rows given to `row`.
class SimWriter {
 public:
  SimWriter(SimTable layout, bool json, size_t memory_bound = spool::Spool::kMemoryBound);
  // One output time and its value row.
  void row(double t, std::span<const double> values);
  // Forgets every row given so far.
  void discard() {
    times_.clear();
    spool_.clear();
  }
  std::size_t points() const { return times_.size(); }
  // The whole output to `out`: the text table with its "{steps} steps"
  // line, or the JSON document (no line feed) with `seconds` as its
  // duration. Fails, having handed on nothing, when the spool could not
  // keep the rows.
  Result<void, Error> finish(size_t steps, double seconds, const std::string& doc_hash,
                             const std::function<void(std::string_view)>& out);

 private:
  SimTable layout_;  // without its column names and units
  bool json_;
  size_t column_count_;
  // The JSON document's opening up to its column names' closing bracket, or
  // the text table's header line.
  std::string columns_text_;
  std::vector<std::pair<std::string, std::string>> units_;  // JSON: the columns with a unit, name and unit
  std::vector<size_t> widths_;  // of the text table's value columns
  std::vector<double> times_;
  std::string line_;
  spool::Spool spool_;
};

// Header, one line per time, and "{steps} steps".
std::string simulate_text(const SimTable& table);
// The "kivo.simulate/v1" document as one line (no line feed).
std::string simulate_json(const SimTable& table, double seconds, const std::string& doc_hash);

// The first BDF step for `steps` output intervals over [t0, t1]:
// max(min(0.1 h, 1e-3), 1e-9) with h = (t1 - t0) / steps, or 0 (the
// integrator's own choice) when h is not finite and positive.
double bdf_first_step(double t0, double t1, size_t steps);

// The modal result as the report reads it.
struct ModalMode {
  std::vector<std::complex<double>> v;
  std::vector<std::complex<double>> w;
  std::vector<std::complex<double>> participation;
  std::optional<std::string> degenerate;
  bool conjugate = false;
};
struct ModalView {
  std::vector<std::string> states;
  std::vector<std::complex<double>> eigenvalues;
  std::vector<std::string> algebraic;
  std::vector<ModalMode> modes;
  std::string method;
  std::optional<std::string> method_reason;
  double max_real = 0.0;
  double equilibrium_residual = 0.0;
  bool stable = false;
};

std::string modal_text(const ModalView& m, std::string_view system);
std::string modal_json(const ModalView& m, std::string_view system, const std::string& doc_hash);
// [{"im":..,"re":..}, ...] with non-finite parts null, as one line.
std::string modal_complex_json(std::span<const std::complex<double>> values);

// Exponent notation with a sign always written (+2.500000e-1).
std::string sci_signed(double v, int digits);

}  // namespace kivo::cmd_solve
