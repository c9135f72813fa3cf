// kivo beside the peer solvers on the same equations, in one run: the RC
// ladder (IDA with KLU; BDF at 1k/10k/100k stages, Radau and ESDIRK at 1k
// and 10k), the RLC ladder of 2,000 sections (IDA) and the Bratu problem
// (KINSOL with KLU; 1k/10k/100k rows, as N unknowns and as one array
// variable with a `<for>` loop). Each side runs as its own process:
// the counters give both wall times and their ratio, both step (or
// iteration) and factorisation counts, both peak memories and the error of
// each against the exact solution (RC ladder at 1k stages, from its
// eigen-decomposition; Bratu's continuous solution) or, for the RLC ladder,
// the difference between the two; the transient-network solver beside
// ngspice on the RLC ladder; and, with no peer, kivo alone on large
// documents (the RC ladder simulated, 10^4 to 10^6 sibling variables
// solved): its time, its peak memory and that peak over the document's size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Run {
  bool ok = false;
  double seconds = 0.0;
  long peak_kb = 0;
  std::string out;
};

// Runs `argv` with standard output to a file and standard error discarded,
// through peer_measure, which reports the program's peak resident memory.
Run run_process(const std::vector<std::string>& argv, const fs::path& out_file) {
  Run r;
  const fs::path rss_file = out_file.string() + ".rss";
  std::vector<std::string> measured = {PEER_DIR "/peer_measure", rss_file.string()};
  measured.insert(measured.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : measured) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(rss_file) >> r.peak_kb;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(out_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

fs::path work_dir() {
  const fs::path d = fs::temp_directory_path() / fmt::format("kivo_bench_peers_{}", getpid());
  fs::create_directories(d);
  return d;
}

fs::path write_doc(const std::string& name, const std::string& text) {
  const fs::path p = work_dir() / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// `key=value` fields of the peer's result line.
std::map<std::string, double> peer_fields(const std::string& out) {
  std::map<std::string, double> f;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq != std::string::npos) f[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
  }
  return f;
}

std::vector<double> read_state(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<double> v;
  double x = 0.0;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

constexpr const char* kPin =
    R"(<portTypes><portType name="Pin"><variables><portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/></variables></portType></portTypes>)";

constexpr const char* kTwoPins = R"(<ports><port name="p" portType="Pin"/><port name="n" portType="Pin"/></ports>)";

double rc_cap(size_t k) { return 1e-3 * double(1 + k % 7); }

// The RC ladder as a user writes it: a source, n resistors and n
// capacitors, connected pin to pin. With `ground_node` each capacitor's
// second pin goes to one ground instance, whose node then joins n + 1
// flows in one row; without it the capacitors are grounded in their own
// model (one pin each).
std::string rc_ladder_doc(size_t n, bool ground_node) {
  const std::string cap_ports = ground_node ? kTwoPins : R"(<ports><port name="p" portType="Pin"/></ports>)";
  const std::string cap_eqs = ground_node
                                  ? "<equation>p.i + n.i = 0</equation><equation>v = p.v - n.v</equation>"
                                  : "<equation>v = p.v</equation>";
  std::string d = fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="rc-ladder">
  {}
  <modelTypes>
    <modelType name="Resistor"><parameters><parameter name="R" default="1"/></parameters>{}
      <equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations></modelType>
    <modelType name="Capacitor"><parameters><parameter name="C" default="1e-3"/></parameters>
      <variables><variable name="v" role="state" initial="0"/></variables>{}
      <equations>{}<equation>C * Der(v) = p.i</equation></equations></modelType>
    <modelType name="Source"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 1</equation></equations></modelType>
    <modelType name="Ground"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 0</equation></equations></modelType>
  </modelTypes>
  <systems><system name="Ladder"><instances><instance name="src" type="Source"/>
)",
                              kPin, kTwoPins, cap_ports, cap_eqs);
  if (ground_node) d += "<instance name=\"gnd\" type=\"Ground\"/>\n";
  for (size_t k = 1; k <= n; ++k) {
    d += fmt::format(
        "<instance name=\"r{0}\" type=\"Resistor\"/><instance name=\"c{0}\" type=\"Capacitor\"><set path=\"C\" "
        "value=\"{1}\"/></instance>\n",
        k, rc_cap(k));
  }
  d += "</instances><connections>\n<connection from=\"src.p\" to=\"r1.p\"/>\n";
  for (size_t k = 1; k <= n; ++k) {
    d += fmt::format("<connection from=\"r{0}.n\" to=\"c{0}.p\"/>\n", k);
    if (ground_node) d += fmt::format("<connection from=\"c{}.n\" to=\"gnd.p\"/>\n", k);
    if (k < n) d += fmt::format("<connection from=\"c{}.p\" to=\"r{}.p\"/>\n", k, k + 1);
  }
  return d + "</connections></system></systems></kivo>\n";
}

// The RLC ladder: per section a series R and L and a shunt C, driven by 1 V.
std::string rlc_ladder_doc(size_t m) {
  std::string d = fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="rlc-ladder">
  {}
  <modelTypes>
    <modelType name="Resistor"><parameters><parameter name="R" default="0.1"/></parameters>{}
      <equations><equation>p.i + n.i = 0</equation><equation>p.v - n.v = R * p.i</equation></equations></modelType>
    <modelType name="Inductor"><parameters><parameter name="L" default="1e-6"/></parameters>
      <variables><variable name="i" role="state" initial="0"/></variables>{}
      <equations><equation>p.i + n.i = 0</equation><equation>i = p.i</equation><equation>L * Der(i) = p.v - n.v</equation></equations></modelType>
    <modelType name="Capacitor"><parameters><parameter name="C" default="1e-9"/></parameters>
      <variables><variable name="v" role="state" initial="0"/></variables>{}
      <equations><equation>p.i + n.i = 0</equation><equation>v = p.v - n.v</equation><equation>C * Der(v) = p.i</equation></equations></modelType>
    <modelType name="Source"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 1</equation></equations></modelType>
    <modelType name="Ground"><ports><port name="p" portType="Pin"/></ports><equations><equation>p.v = 0</equation></equations></modelType>
  </modelTypes>
  <systems><system name="Ladder"><instances><instance name="src" type="Source"/><instance name="gnd" type="Ground"/>
)",
                              kPin, kTwoPins, kTwoPins, kTwoPins);
  for (size_t k = 1; k <= m; ++k) {
    d += fmt::format(
        "<instance name=\"r{0}\" type=\"Resistor\"/><instance name=\"l{0}\" type=\"Inductor\"/><instance "
        "name=\"c{0}\" type=\"Capacitor\"/>\n",
        k);
  }
  d += "</instances><connections>\n<connection from=\"src.p\" to=\"r1.p\"/>\n";
  for (size_t k = 1; k <= m; ++k) {
    d += fmt::format(
        "<connection from=\"r{0}.n\" to=\"l{0}.p\"/><connection from=\"l{0}.n\" to=\"c{0}.p\"/><connection "
        "from=\"c{0}.n\" to=\"gnd.p\"/>\n",
        k);
    if (k < m) d += fmt::format("<connection from=\"c{}.p\" to=\"r{}.p\"/>\n", k, k + 1);
  }
  return d + "</connections></system></systems></kivo>\n";
}

// Bratu as N difference rows over one model's unknowns u1 … uN.
std::string bratu_doc(size_t n) {
  const double h = 1.0 / double(n + 1);
  const std::string inv_h2 = fmt::format("{}", 1.0 / (h * h));
  std::string vars;
  std::string eqs;
  for (size_t i = 1; i <= n; ++i) {
    vars += fmt::format("<variable name=\"u{}\" initial=\"0\"/>", i);
    const std::string left = i > 1 ? fmt::format("u{}", i - 1) : "0";
    const std::string right = i < n ? fmt::format("u{}", i + 1) : "0";
    eqs += fmt::format("<equation>({} - 2 * u{} + {}) * {} + exp(u{}) = 0</equation>\n", left, i, right, inv_h2, i);
  }
  return fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="bratu">
  <modelTypes><modelType name="Bratu"><variables>{}</variables><equations>
{}</equations></modelType></modelTypes>
  <systems><system name="S"><instances><instance name="b" type="Bratu"/></instances></system></systems></kivo>
)",
                     vars, eqs);
}

// Bratu as one array variable u of N elements, its interior rows written
// once in a `<for>` loop.
std::string bratu_array_doc(size_t n) {
  const double h = 1.0 / double(n + 1);
  const std::string k = fmt::format("{}", 1.0 / (h * h));
  return fmt::format(R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="bratu">
  <modelTypes><modelType name="Bratu"><variables><variable name="u" array="{0}" initial="0"/></variables><equations>
<equation>(0 - 2 * u[1] + u[2]) * {2} + exp(u[1]) = 0</equation>
<for var="i" in="2..{1}"><equation>(u[i-1] - 2 * u[i] + u[i+1]) * {2} + exp(u[i]) = 0</equation></for>
<equation>(u[{1}] - 2 * u[{0}] + 0) * {2} + exp(u[{0}]) = 0</equation>
</equations></modelType></modelTypes>
  <systems><system name="S"><instances><instance name="b" type="Bratu"/></instances></system></systems></kivo>
)",
                     n, n - 1, k);
}

// The RLC ladder of m sections as a transient network: a 1 V source at
// node 1, per section a series R-L branch from node k to k + 1 and a shunt
// capacitor at node k + 1.
std::string emt_rlc_ladder_doc(size_t m) {
  std::string d = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="emt-rlc-ladder">
  <variableTypes><type name="NodeNumber" unit="1"/><type name="Flag" unit="1"/><type name="Voltage" unit="V"/>
    <type name="Resistance" unit="ohm"/><type name="Inductance" unit="H"/><type name="Capacitance" unit="F"/>
    <type name="AngularSpeed" unit="rad/s"/><type name="PhaseDegrees" unit="1"/></variableTypes>
  <modelTypes>
    <modelType name="KIV_VSource"><parameters><parameter name="a" type="NodeNumber" default="1"/><parameter name="b" type="NodeNumber" default="0"/><parameter name="kind" type="Flag" default="0"/><parameter name="v" type="Voltage" default="1"/><parameter name="omega" type="AngularSpeed" default="0"/><parameter name="phase" type="PhaseDegrees" default="0"/></parameters></modelType>
    <modelType name="KIV_RLBranch"><parameters><parameter name="a" type="NodeNumber" default="1"/><parameter name="b" type="NodeNumber" default="2"/><parameter name="r" type="Resistance" default="0.1"/><parameter name="l" type="Inductance" default="1e-6"/></parameters></modelType>
    <modelType name="KIV_Shunt"><parameters><parameter name="a" type="NodeNumber" default="2"/><parameter name="kind" type="Flag" default="0"/><parameter name="value" type="Capacitance" default="1e-9"/></parameters></modelType>
  </modelTypes>
  <systems><system name="Ladder"><instances><instance name="src" type="KIV_VSource"/>
)";
  for (size_t k = 1; k <= m; ++k) {
    d += fmt::format(
        "<instance name=\"l{0}\" type=\"KIV_RLBranch\"><set path=\"a\" value=\"{0}\"/><set path=\"b\" "
        "value=\"{1}\"/></instance><instance name=\"c{0}\" type=\"KIV_Shunt\"><set path=\"a\" value=\"{1}\"/></instance>\n",
        k, k + 1);
  }
  return d + "</instances></system></systems></kivo>\n";
}

// The same network for ngspice: trapezoidal rule, 1 ns steps from rest
// (`uic`), the final voltages of `probes` printed to 15 digits.
std::string emt_rlc_ladder_netlist(size_t m, double t_end, const std::vector<size_t>& probes) {
  std::string d = "* RLC ladder\nV1 1 0 DC 1\n";
  for (size_t k = 1; k <= m; ++k) d += fmt::format("R{0} {0} m{0} 0.1\nL{0} m{0} {1} 1u\nC{0} {1} 0 1n\n", k, k + 1);
  std::string saves, prints;
  for (size_t p : probes) saves += fmt::format(" v({})", p), prints += fmt::format(" v({})[n-1]", p);
  return d + fmt::format(".options method=trap\n.save{}\n.tran 1n {} 0 1n uic\n.control\nrun\nlet n = length(time)\n"
                         "set numdgt=15\nprint{}\n.endc\n.end\n",
                         saves, t_end, prints);
}

// The exact RC ladder voltages at t: with w = C^{1/2} v the system is
// w' = -S w + C^{-1/2} b for the symmetric S = C^{-1/2} K C^{-1/2}; from
// v(0) = 0 to the steady state of all ones, w(t) = (I - Q e^{-Λt} Q^T) w_ss.
std::vector<double> rc_exact(size_t n, double t) {
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(Eigen::Index(n), Eigen::Index(n));
  std::vector<double> c(n);
  for (size_t k = 0; k < n; ++k) c[k] = rc_cap(k + 1);
  for (size_t k = 0; k < n; ++k) {
    const auto i = Eigen::Index(k);
    S(i, i) = (k + 1 < n ? 2.0 : 1.0) / c[k];
    if (k + 1 < n) S(i, i + 1) = S(i + 1, i) = -1.0 / std::sqrt(c[k] * c[k + 1]);
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(S);
  Eigen::VectorXd wss = Eigen::VectorXd::Zero(Eigen::Index(n));
  for (size_t k = 0; k < n; ++k) wss(Eigen::Index(k)) = std::sqrt(c[k]);
  Eigen::VectorXd coef = eig.eigenvectors().transpose() * wss;
  for (Eigen::Index j = 0; j < coef.size(); ++j) coef(j) *= std::exp(-eig.eigenvalues()(j) * t);
  const Eigen::VectorXd w = wss - eig.eigenvectors() * coef;
  std::vector<double> v(n);
  for (size_t k = 0; k < n; ++k) v[k] = w(Eigen::Index(k)) / std::sqrt(c[k]);
  return v;
}

double bratu_exact(double x) {
  const double theta = 1.5171645990507545;
  return -2.0 * std::log(std::cosh((x - 0.5) * theta / 2.0) / std::cosh(theta / 4.0));
}

// Final values of kivo's simulate or solve JSON by column name.
std::map<std::string, double> kivo_values(const std::string& out, long* steps) {
  std::map<std::string, double> v;
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return v;
  if (j.contains("rows") && j.contains("columns") && !j["rows"].empty()) {
    const auto& cols = j["columns"];
    const auto& last = j["rows"].back();
    for (size_t i = 0; i < cols.size() && i < last.size(); ++i) {
      if (last[i].is_number()) v[cols[i].get<std::string>()] = last[i].get<double>();
    }
    if (steps) *steps = j.value("steps", 0L);
  } else if (j.contains("values")) {
    for (const auto& e : j["values"]) {
      if (e.contains("path") && e["value"].is_number()) v[e["path"].get<std::string>()] = e["value"].get<double>();
    }
  }
  return v;
}

void report(benchmark::State& state, const Run& kivo, const Run& peer, long kivo_steps,
            const std::map<std::string, double>& pf, double kivo_err, double peer_err) {
  state.SetIterationTime(kivo.seconds);
  state.counters["kivo_s"] = kivo.ok ? kivo.seconds : NAN;
  state.counters["peer_s"] = pf.count("time_s") ? peer.seconds : NAN;
  state.counters["ratio"] = kivo.ok ? kivo.seconds / peer.seconds : NAN;
  state.counters["kivo_steps"] = double(kivo_steps);
  state.counters["peer_steps"] = pf.count("steps") ? pf.at("steps") : NAN;
  state.counters["peer_fact"] = pf.count("factorisations") ? pf.at("factorisations") : NAN;
  state.counters["kivo_MB"] = double(kivo.peak_kb) / 1024.0;
  state.counters["peer_MB"] = double(peer.peak_kb) / 1024.0;
  state.counters["kivo_err"] = kivo_err;
  state.counters["peer_err"] = peer_err;
  if (!kivo.ok) state.SetLabel("kivo failed: " + kivo.out.substr(0, 120));
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size() || a.empty()) return NAN;
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::abs(a[i] - b[i]);
    if (std::isnan(d)) return NAN;  // a value kivo did not print
    m = std::max(m, d);
  }
  return m;
}

// Values of `prefix{k}{suffix}` for k = 1 … n, NaN where kivo printed none.
std::vector<double> by_index(const std::map<std::string, double>& v, const std::string& prefix,
                             const std::string& suffix, size_t n) {
  std::vector<double> out(n, NAN);
  for (size_t k = 1; k <= n; ++k) {
    const auto it = v.find(fmt::format("{}{}{}", prefix, k, suffix));
    if (it != v.end()) out[k - 1] = it->second;
  }
  return out;
}

// ngspice on PATH, or empty.
std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path p = fs::path(dir) / name;
    if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

void BM_RcLadder(benchmark::State& state, const char* method, bool ground_node) {
  const auto n = size_t(state.range(0));
  const fs::path doc = write_doc(fmt::format("rc{}{}.kivo", n, ground_node ? "g" : ""), rc_ladder_doc(n, ground_node));
  const fs::path dir = work_dir();
  for (auto _ : state) {
    const Run kivo = run_process({KIVO_BIN, "simulate", doc.string(), "--method", method, "--tspan", "0,1",
                                  "--steps", "1", "--json"},
                                 dir / "kivo.out");
    // IDA at the method's own tolerance: 1e-8 beside bdf, 1e-6 beside Radau and ESDIRK.
    const std::string tol = std::string(method) == "bdf" ? "1e-8" : "1e-6";
    const Run peer = run_process(
        {PEER_DIR "/peer_ida_rc_ladder", std::to_string(n), (dir / "peer.bin").string(), tol}, dir / "peer.out");
    long steps = 0;
    const auto v = by_index(kivo_values(kivo.out, &steps), "c", ".v", n);
    const auto p = read_state(dir / "peer.bin");
    double kivo_err = NAN, peer_err = NAN;
    if (n <= 1000) {
      const auto exact = rc_exact(n, 1.0);
      kivo_err = max_abs_diff(v, exact);
      peer_err = max_abs_diff(p, exact);
    } else {
      kivo_err = max_abs_diff(v, p);  // the difference from IDA
    }
    report(state, kivo, peer, steps, peer_fields(peer.out), kivo_err, peer_err);
  }
}
BENCHMARK_CAPTURE(BM_RcLadder, bdf, "bdf", false)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RcLadder, radau, "radau", false)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RcLadder, esdirk, "esdirk", false)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// The same ladder with one ground node joining every capacitor: its row
// couples all capacitor flows, which a column-coloured finite-difference
// Jacobian pays for with one colour per capacitor.
BENCHMARK_CAPTURE(BM_RcLadder, bdf_ground_node, "bdf", true)->Arg(1000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RlcLadder(benchmark::State& state) {
  const auto m = size_t(state.range(0));
  const fs::path doc = write_doc(fmt::format("rlc{}.kivo", m), rlc_ladder_doc(m));
  const fs::path dir = work_dir();
  for (auto _ : state) {
    const Run kivo = run_process({KIVO_BIN, "simulate", doc.string(), "--method", "bdf", "--tspan", "0,1e-5",
                                  "--steps", "1", "--json"},
                                 dir / "kivo.out");
    const Run peer = run_process({PEER_DIR "/peer_ida_rlc_ladder", std::to_string(m), (dir / "peer.bin").string()},
                                 dir / "peer.out");
    long steps = 0;
    const auto values = kivo_values(kivo.out, &steps);
    const auto p = read_state(dir / "peer.bin");
    // The peer's state is (u_k, i_k, v_k) per section; compare the capacitor voltages.
    std::vector<double> pv;
    for (size_t k = 0; k < m && 3 * k + 2 < p.size(); ++k) pv.push_back(p[3 * k + 2]);
    report(state, kivo, peer, steps, peer_fields(peer.out), max_abs_diff(by_index(values, "c", ".v", m), pv), NAN);
  }
}
BENCHMARK(BM_RlcLadder)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Bratu(benchmark::State& state, bool array_form) {
  const auto n = size_t(state.range(0));
  const fs::path doc = write_doc(fmt::format("bratu{}{}.kivo", n, array_form ? "a" : ""),
                                 array_form ? bratu_array_doc(n) : bratu_doc(n));
  const fs::path dir = work_dir();
  for (auto _ : state) {
    const Run kivo = run_process({KIVO_BIN, "solve", doc.string(), "--json"}, dir / "kivo.out");
    const Run peer = run_process({PEER_DIR "/peer_kinsol_bratu", std::to_string(n), (dir / "peer.bin").string()},
                                 dir / "peer.out");
    const auto u = by_index(kivo_values(kivo.out, nullptr), array_form ? "b.u_" : "b.u", "", n);
    const auto p = read_state(dir / "peer.bin");
    std::vector<double> exact(n);
    for (size_t i = 0; i < n; ++i) exact[i] = bratu_exact(double(i + 1) / double(n + 1));
    report(state, kivo, peer, 0, peer_fields(peer.out), max_abs_diff(u, exact), max_abs_diff(p, exact));
  }
}
BENCHMARK_CAPTURE(BM_Bratu, unknowns, false)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Bratu, array_loop, true)->Arg(1000)->Arg(10000)->Arg(100000)->UseManualTime()->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The transient-network solver against ngspice on the RLC ladder, 1 ns
// steps over 10 µs: both times and peak memories, and the largest
// difference of the final node voltages at a few probes along the line.
void BM_EmtRlcLadder(benchmark::State& state) {
  const auto m = size_t(state.range(0));
  const std::string ngspice = find_on_path("ngspice");
  if (ngspice.empty()) {
    state.SkipWithError("ngspice is not on PATH");
    return;
  }
  const std::vector<size_t> probes = {2, 11, 101, 301};
  const fs::path doc = write_doc(fmt::format("emt_rlc{}.kivo", m), emt_rlc_ladder_doc(m));
  const fs::path net = write_doc(fmt::format("emt_rlc{}.cir", m), emt_rlc_ladder_netlist(m, 1e-5, probes));
  const fs::path dir = work_dir();
  for (auto _ : state) {
    const Run kivo = run_process({KIVO_BIN, "simulate", doc.string(), "--analysis", "emt", "--dt", "1e-9",
                                  "--tspan", "0,1e-5", "--json"},
                                 dir / "kivo.out");
    const Run peer = run_process({ngspice, "-b", net.string()}, dir / "peer.out");
    double diff = NAN;
    auto j = nlohmann::json::parse(kivo.out, nullptr, false);
    if (!j.is_discarded() && j.contains("nodeV")) {
      diff = 0.0;
      for (size_t p : probes) {
        const auto tag = fmt::format("v({})[n-1] = ", p);
        const auto at = peer.out.find(tag);
        const double theirs = at == std::string::npos ? NAN : std::atof(peer.out.c_str() + at + tag.size());
        const double ours = j["nodeV"]["last"][p - 1].is_number() ? j["nodeV"]["last"][p - 1].get<double>() : NAN;
        diff = std::max(diff, std::abs(ours - theirs));
        if (std::isnan(ours - theirs)) diff = NAN;
      }
    }
    std::map<std::string, double> pf;
    if (peer.out.find("[n-1] = ") != std::string::npos) pf["time_s"] = peer.seconds;
    report(state, kivo, peer, j.is_discarded() ? 0 : j.value("steps", 0L), pf, diff, NAN);
  }
}
BENCHMARK(BM_EmtRlcLadder)->Arg(2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One model of n sibling variables x0 … x(n-1), each fixed by its own row
// `xi = i`: the width of a document, with nothing to connect or integrate.
std::string sibling_doc(size_t n) {
  std::string d = R"(<kivo xmlns="https://qelvo.org/kivo/v1" schema="kivo/v1" name="sib">
<modelTypes><modelType name="M"><variables>)";
  for (size_t i = 0; i < n; ++i) d += fmt::format(R"(<variable name="x{}" initial="0"/>)", i);
  d += "</variables><equations>";
  for (size_t i = 0; i < n; ++i) d += fmt::format("<equation>x{0} = {0}</equation>", i);
  return d + R"(</equations></modelType></modelTypes>
<systems><system name="S"><instances><instance name="m" type="M"/></instances></system></systems></kivo>)";
}

// kivo alone on a large document: wall time, peak memory, the document's
// size and the peak over that size (peak_per_doc). The RC ladder of 5k, 50k
// and 250k stages (1, 10 and 54 MB) is simulated for one output step; the
// sibling form (1, 9, 48 and 75 MB) is solved, and its error is the largest
// distance of a printed value from its index.
void BM_LargeDocument(benchmark::State& state, bool siblings) {
  const auto n = size_t(state.range(0));
  const std::string text = siblings ? sibling_doc(n) : rc_ladder_doc(n, false);
  const fs::path doc = write_doc(fmt::format("{}{}.kivo", siblings ? "sib" : "rcdoc", n), text);
  const fs::path dir = work_dir();
  for (auto _ : state) {
    const Run kivo = siblings ? run_process({KIVO_BIN, "solve", doc.string(), "--json"}, dir / "kivo.out")
                              : run_process({KIVO_BIN, "simulate", doc.string(), "--method", "bdf", "--tspan",
                                             "0,1", "--steps", "1", "--json"},
                                            dir / "kivo.out");
    double err = NAN;
    if (siblings && kivo.ok) {
      const auto v = by_index(kivo_values(kivo.out, nullptr), "m.x", "", n - 1);
      std::vector<double> expected(n - 1);
      for (size_t i = 0; i < n - 1; ++i) expected[i] = double(i + 1);
      err = max_abs_diff(v, expected);
    }
    state.SetIterationTime(kivo.seconds);
    const double doc_mb = double(text.size()) / (1024.0 * 1024.0);
    state.counters["kivo_s"] = kivo.ok ? kivo.seconds : NAN;
    state.counters["kivo_MB"] = double(kivo.peak_kb) / 1024.0;
    state.counters["doc_MB"] = doc_mb;
    state.counters["peak_per_doc"] = double(kivo.peak_kb) / 1024.0 / doc_mb;
    if (siblings) state.counters["kivo_err"] = err;
    if (!kivo.ok) state.SetLabel("kivo failed: " + kivo.out.substr(0, 120));
  }
}
BENCHMARK_CAPTURE(BM_LargeDocument, rc_ladder, false)->Arg(5000)->Arg(50000)->Arg(250000)->UseManualTime()
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LargeDocument, siblings, true)->Arg(13000)->Arg(130000)->Arg(650000)->Arg(1000000)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
