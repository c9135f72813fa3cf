// The in-memory results of one run with their provenance triple (engine,
// model and solver identities) and the declared solver configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo_flat/flat/types.hpp"

namespace kivo_io::results::resultset {

struct VarValue {
  std::string name;  // path segments joined with "."
  double value = 0.0;
  friend bool operator==(const VarValue&, const VarValue&) = default;
};

struct TrajectoryPoint {
  double t = 0.0;
  std::vector<double> values;  // one per trajectory name
  friend bool operator==(const TrajectoryPoint&, const TrajectoryPoint&) = default;
};

struct ResultSetKind {
  struct Steady {
    std::vector<VarValue> vars;    // column order of the flat model
    std::vector<VarValue> params;  // sorted by name
  };
  struct Trajectory {
    std::vector<std::string> names;
    std::vector<TrajectoryPoint> points;
  };
  struct Optimization {
    std::vector<double> x;
    double f = 0.0;
    uint64_t iters = 0;
  };
  struct Estimation {
    std::vector<double> theta;
    std::vector<double> residuals;
  };
  struct Diagnostics {
    std::string kind;
    std::vector<VarValue> metrics;
  };
  using Variant = std::variant<Steady, Trajectory, Optimization, Estimation, Diagnostics>;
  Variant v;
};

struct Traceability {
  std::string engine_sha;
  std::string model_sha;
  std::string solver_sha;
};

struct SolverConfig {
  std::string method;
  double tolerance = 0.0;
  uint64_t max_iter = 0;
  // "newton", 1e-12, 50: what every steady report records.
  static SolverConfig default_steady();
};

struct ResultSet {
  ResultSetKind kind;
  Traceability trace;
  SolverConfig solver;
  std::optional<std::string> source;

  // The unknowns with their solution values (not-a-number past the end of a
  // shorter solution), the parameters sorted by name, the three identities.
  static ResultSet from_steady(const kivo_flat::flat::types::Flat& flat, std::span<const double> solution,
                               const std::string& model_path, SolverConfig solver);
  // "engine={} model={} solver={}".
  std::string provenance_line() const;
};

// `KIVO_ENGINE_SHA` when set to valid UTF-8 (also empty), read at every call;
// otherwise "kivo-results-v0.11.0".
std::string engine_sha();
// SipHash-1-3 (zero key) of the file's length and bytes, or of its path text
// when it cannot be read; 16 lowercase hexadecimal digits.
std::string model_sha(const std::string& path);
std::string solver_sha(const SolverConfig& config);

// 16 lowercase hexadecimal digits, zero-padded.
std::string hex16(uint64_t v);

}  // namespace kivo_io::results::resultset
