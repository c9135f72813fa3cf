// The "[opt]" text of an optimisation report, and the reconstruction of the
// eliminated unknowns' values from a solution of the simplified model.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_structure/opt/opt_report.hpp"

namespace kivo_structure::opt::report {

using kivo_core::SymId;
using kivo_flat::flat::Flat;
using kivo_flat::flat::types::VarInfo;

// The "[opt]" lines, each ended by a line feed; `flat` names the symbols.
std::string explain(const OptReport& report, const Flat& flat);
// Writes the explain text to the diagnostics sink, one line per line.
void emit(const OptReport& report, const Flat& flat);

// Where the solution was taken: a steady point (no time: time 0 and zero
// derivatives) or a stored point of a transient at `time`, with the
// derivative values of the simplified model's unknowns when the caller has
// them (one per entry of its `vars`).
struct Point {
  std::optional<double> time;
  std::optional<std::span<const double>> derivatives;
};

// An eliminated unknown whose definition could not be evaluated; it carries
// its start value in the result.
struct Unresolved {
  SymId sym;
  std::string reason;
  friend bool operator==(const Unresolved&, const Unresolved&) = default;
};

struct Reconstruction {
  std::vector<double> values;  // one per wanted unknown, in the order given
  std::vector<Unresolved> unresolved;  // in the order of the wanted unknowns
};

// Values of the wanted unknowns (the model's `vars` before optimisation) from
// one solution value per entry of the simplified model's `vars`. Fails only
// when the solution is shorter than the simplified model's unknowns.
kivo_core::Result<Reconstruction, std::string> reconstruct(std::span<const VarInfo> wanted, const Flat& simplified,
                                                           const OptReport& report,
                                                           std::span<const double> solution,
                                                           const Point& point = {});

// The values of reconstruct for one fixed list of wanted unknowns, prepared
// once for the many points of a transient: a point reads only the solution
// values that the wanted unknowns and the eliminated definitions they
// depend on read, and evaluates only those definitions, in reconstruct's
// order, so a few wanted columns cost a few evaluations whatever the model's
// size. Its symbol tables are allocated once; `simplified` and `report`
// must outlive it.
class Reconstructor {
 public:
  Reconstructor(std::span<const VarInfo> wanted, const Flat& simplified, const OptReport& report);

  // reconstruct(wanted, simplified, report, solution, point).values into
  // `out` (one entry per wanted unknown), with reconstruct's errors.
  kivo_core::Result<void, std::string> fill(std::span<const double> solution, const Point& point,
                                            std::span<double> out);
  // The solution entries fill reads, ascending: a caller may leave the
  // others unset.
  std::vector<std::size_t> solution_entries() const;
  // Whether fill evaluates definitions (which may call foreign code) rather
  // than only gathering values.
  bool evaluates() const { return !definitions_.empty(); }

 private:
  // Where a symbol's value comes from before the definitions are swept:
  // a parameter value, the time, a solution entry, or nothing (unknown).
  struct Base {
    std::size_t sym = 0;
    enum class Kind : uint8_t { None, Param, Time, Var } kind = Kind::None;
    double param = 0.0;
    std::size_t var = 0;
  };
  struct Definition {
    std::size_t sym = 0;
    const kivo_core::RExpr* def = nullptr;
    std::vector<std::size_t> reads;  // symbols read; one beyond the table makes it never evaluable
    bool beyond = false;
    bool reads_derivative = false;
  };
  // The model's foreign objects, copied: the model need not outlive the
  // reconstructor (a run may free it once its integrator holds a copy).
  std::vector<kivo_syntax::ast::ForeignObject> foreign_objects_;
  std::size_t n_vars_ = 0;
  std::vector<double> values_, derivs_;
  std::vector<char> known_;
  std::vector<Base> bases_;  // every symbol the wanted values depend on
  std::vector<std::pair<std::size_t, std::optional<std::size_t>>> deriv_reads_;  // symbol, its solution entry
  std::vector<Definition> definitions_;  // the needed eliminated definitions, in report order
  std::vector<char> pending_;
  struct Wanted {
    std::optional<std::size_t> sym;  // none beyond the table
    double start = 0.0;
  };
  std::vector<Wanted> wanted_;
  // Without definitions to sweep, a wanted value is its symbol's base: the
  // base of each wanted unknown (kind None: its start value), so a point
  // is one gather over the wanted columns.
  std::vector<Base> wanted_bases_;
  // When every wanted base is a solution entry (a run's state columns): the
  // entries, so a point is a plain gather, and no bases are kept.
  std::vector<std::size_t> wanted_entries_;
  bool gather_only_ = false;
};

}  // namespace kivo_structure::opt::report
