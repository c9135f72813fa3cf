/*
 * Checks the path from a solver result to export texts and files. Small hand-made results go
 * through from_solve_result, and hand-made records go straight to validate() and the exporters, so
 * each stage is tested on inputs whose output can be worked out by hand. Expected texts are
 * compared whole wherever the format matters, including line ends and digits. The last test writes
 * real files under a temporary folder and removes it at the end.
 */
#include "kivo_emt/export.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

namespace kivo_emt::export_ {
namespace {

using solver::Series;
using solver::SolveResult;

// Each inner vector is one time step. std::copy writes as many values as the vector holds, so no
// row may be longer than `width`.
Series series(std::size_t width, std::vector<std::vector<double>> rows) {
  Series s;
  s.width = width;
  for (const auto& r : rows) {
    auto row = s.push_row();
    std::copy(r.begin(), r.end(), row.begin());
  }
  return s;
}

// Three time steps with two bus voltages, one current and a four-column per-phase series. The
// zero-width l_i must give no channel. Two events share step 2, and the third lies at step 3, one
// past the last sample.
SolveResult small_result() {
  SolveResult r;
  r.t = {0.0, 1e-3, 2e-3};
  r.node_v = series(2, {{1, 2}, {3, 4}, {5, 6}});
  r.r_i = series(1, {{0.1}, {0.2}, {0.3}});
  r.pv_inj = series(4, {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}});
  r.l_i = series(0, {{}, {}, {}});
  r.switch_events = {{2, 0.0015}, {2, 0.0016}, {3, 0.003}};
  return r;
}

// Flattens the channels to "name/phase/component/unit " so that order and labels are compared at
// once; an empty phase shows as "//".
std::string names(const WaveformRecord& w) {
  std::string s;
  for (const auto& c : w.analog) s += c.name + "/" + c.phase + "/" + c.component + "/" + c.unit + " ";
  return s;
}

TEST(WaveformRecord, ChannelsSelectionAndEvents) {
  const SolveResult r = small_result();
  auto all = WaveformRecord::from_solve_result("bay1", 1e-3, 50.0, r, std::nullopt);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(names(*all),
            "node_v[1]//BUS/V node_v[2]//BUS/V r_i[0]//R/A pv_inj[0]/A/PV/A pv_inj[1]/B/PV/A pv_inj[2]/C/PV/A "
            "pv_inj[3]/A/PV/A ");
  // The second column of node_v, read down the three rows {1, 2}, {3, 4}, {5, 6}.
  EXPECT_EQ(all->analog[1].samples, (std::vector<double>{2, 4, 6}));
  ASSERT_EQ(all->digital.size(), 1u);
  EXPECT_EQ(all->digital[0].states, (std::vector<std::uint8_t>{0, 0, 1}));  // index 3 = N is ignored
  // The time of the first listed event; the later one on the same step does not replace it.
  EXPECT_EQ(all->trigger_time, 0.0015);
  EXPECT_EQ(all->rec_dev_id, "KIVO-EMT");
  EXPECT_TRUE(all->validate().ok());

  // Out of order and with a repeat: the record must follow the selection exactly, duplicates
  // included.
  const std::vector<std::string> pick = {"r_i[0]", "node_v[1]", "r_i[0]"};
  auto some = WaveformRecord::from_solve_result("bay1", 1e-3, 50.0, r, std::span<const std::string>(pick));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(names(*some), "r_i[0]//R/A node_v[1]//BUS/V r_i[0]//R/A ");
  EXPECT_EQ(some->digital.size(), 1u);
  const std::vector<std::string> none;
  // An empty selection is present but names nothing, so all seven channels remain: two node_v, one
  // r_i and four pv_inj.
  EXPECT_EQ(WaveformRecord::from_solve_result("b", 1e-3, 50.0, r, std::span<const std::string>(none))->analog.size(),
            7u);

  struct Case {
    std::vector<std::string> pick;
    double dt;
    std::vector<double> t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"node_v[9]"}, 1e-3, r.t,
       "export: unknown channel `node_v[9]`; available: node_v[1], node_v[2], r_i[0], pv_inj[0], pv_inj[1], pv_inj[2], "
       "pv_inj[3]"},
      {{}, 0.0, r.t, "export: dt must be positive finite (got 0)"},
      {{}, std::numeric_limits<double>::quiet_NaN(), r.t, "export: dt must be positive finite (got NaN)"},
      {{}, 1e-3, {}, "export: SolveResult contains zero time samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Works on a copy, so replacing the time axis in one case does not affect the next.
    SolveResult rr = r;
    rr.t = c.t;
    auto w = WaveformRecord::from_solve_result("b", c.dt, 50.0, rr, std::span<const std::string>(c.pick));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), c.want);
  }
}

TEST(WaveformRecord, Validation) {
  // Starts from a valid record, so each change below is the only reason for the refusal.
  auto base = *WaveformRecord::from_solve_result("b", 1e-3, 50.0, small_result(), std::nullopt);
  struct Case {
    std::function<void(WaveformRecord&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](WaveformRecord& w) { w.nominal_frequency = 0; }, "export: invalid nominal frequency 0"},
      {[](WaveformRecord& w) { w.dt = -1; }, "export: invalid dt -1"},
      {[](WaveformRecord& w) { w.t.clear(); }, "export: waveform record has zero samples"},
      {[](WaveformRecord& w) { w.analog[2].samples.pop_back(); }, "export: analog channel `r_i[0]` has 2 samples, expected 3"},
      {[](WaveformRecord& w) { w.analog[0].samples[2] = std::numeric_limits<double>::infinity(); },
       "export: analog channel `node_v[1]` has non-finite value at sample 2"},
      {[](WaveformRecord& w) { w.digital[0].states.push_back(0); },
       "export: digital channel `switch_event` has 4 samples, expected 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new copy for each case, because the change is made in place.
    WaveformRecord w = base;
    c.change(w);
    EXPECT_EQ(w.validate().error(), c.want);
    // Both exporters must pass on the text of validate() unchanged, which shows that they check
    // the record before producing output.
    EXPECT_EQ(export_pscad_csv(w).error(), c.want);
    EXPECT_EQ(export_comtrade_ascii(w).error(), c.want);
  }
}

// One analog channel from -2 to 6 and the switching channel, 1001 samples of 5e-5 s.
WaveformRecord example_record() {
  WaveformRecord w;
  w.station = "bay1";
  w.dt = 5e-5;
  w.nominal_frequency = 50.0;
  AnalogChannel a{"node_v[1]", "", "BUS", "V", {}};
  DigitalChannel d{"switch_event", "", "SW", std::vector<std::uint8_t>(1001, 0), 0};
  // Runs to 1000 inclusive, which gives the 1001 samples that `states` was sized for; validate()
  // requires the two counts to agree.
  for (int k = 0; k <= 1000; ++k) {
    w.t.push_back(k * 5e-5);
    // The extremes -2 and 6 come first and the rest sit at their midpoint 2, so the scaled values
    // are easy to predict: -32767, 32767 and 0.
    a.samples.push_back(k == 0 ? -2.0 : k == 1 ? 6.0 : 2.0);
  }
  // Sample 250 lies at 250 * 5e-5 = 0.0125 s, the trigger time set below.
  d.states[250] = 1;
  w.analog.push_back(a);
  w.digital.push_back(d);
  w.trigger_time = 0.0125;
  return w;
}

TEST(Comtrade, ConfigurationAndData) {
  auto texts = export_comtrade_ascii(example_record());
  ASSERT_TRUE(texts.ok()) << texts.error();
  // The scale is the span over the integer range, 8 / 65534 = 1.22074e-4, and the offset is the
  // midpoint 2. The rate is 1 / 5e-5 = 20000 samples per second, and the trigger stamp lies 12500
  // microseconds after the start stamp.
  EXPECT_EQ(texts->first,
            "bay1,KIVO-EMT,2013\r\n2,1A,1D\r\n"
            "1,node_v[1],,BUS,V,1.220740379040e-4,2.000000000000e0,0.0,-32767,32767,1.0,1.0,P\r\n"
            "1,switch_event,,SW,0\r\n50.000000\r\n1\r\n20000.000000,1001\r\n01/01/2026,00:00:00.000000\r\n"
            "01/01/2026,00:00:00.012500\r\nASCII\r\n1.0\r\n+0h,+0h\r\n0,0\r\n");
  const std::string& dat = texts->second;
  EXPECT_TRUE(dat.starts_with("1,0,-32767,0\r\n2,50,32767,0\r\n3,100,0,0\r\n")) << dat.substr(0, 60);
  // Data rows are numbered from 1 and timed in microseconds, so index 250 becomes row 251 at
  // 12500, with the analog value at 0 and the switch on.
  EXPECT_NE(dat.find("\r\n251,12500,0,1\r\n"), std::string::npos);

  // Constant channel, no trigger, a negative time and a station with a comma.
  WaveformRecord w;
  w.station = "North, bay 1";
  w.dt = 1e-6;
  w.nominal_frequency = 60.0;
  w.t = {-1e-6, 0.0};
  // A constant channel has no span to divide by, so the scale becomes 1, the offset takes the
  // value 3.5 and the stored integers are 0. The line feed in the name would break the
  // configuration line, so it comes out as "_".
  w.analog.push_back({"x\ny", "", "C", "", {3.5, 3.5}});
  auto t2 = export_comtrade_ascii(w);
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->first,
            "North_ bay 1,KIVO-EMT,2013\r\n1,1A,0D\r\n1,x_y,,C,,1.000000000000e0,3.500000000000e0,0.0,-32767,32767,"
            "1.0,1.0,P\r\n60.000000\r\n1\r\n1000000.000000,2\r\n01/01/2026,00:00:00.000000\r\n"
            "01/01/2026,00:00:00.000000\r\nASCII\r\n1.0\r\n+0h,+0h\r\n0,0\r\n");
  // The time before zero is kept as -1 microsecond. With no digital channel, the row ends after
  // the analog value.
  EXPECT_EQ(t2->second, "1,-1,0\r\n2,0,0\r\n");
}

TEST(PscadCsv, Table) {
  WaveformRecord w;
  w.station = "s";
  w.dt = 5e-5;
  w.nominal_frequency = 50.0;
  w.t = {0.0, 5e-5};
  w.analog.push_back({"node_v[1]", "", "BUS", "V", {-0.001234, 0.5}});
  // Without a unit the header has no brackets, and the comma in the name becomes "_" so that it
  // does not start a new column.
  w.analog.push_back({"a,b", "", "X", "", {0, 1}});
  // A state of 7 is written as 1, since any non-zero state counts as on.
  w.digital.push_back({"switch_event", "", "SW", {0, 7}, 0});
  auto text = export_pscad_csv(w);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "Time (s),node_v[1] (V),a_b,switch_event (status)\n"
            "0.000000000,-1.234000000000e-3,0.000000000000e0,0\n"
            "0.000050000,5.000000000000e-1,1.000000000000e0,1\n");
  // A record without channels is still valid and gives the time column alone.
  WaveformRecord empty;
  empty.dt = 1.0;
  empty.nominal_frequency = 50.0;
  empty.t = {0.0};
  EXPECT_EQ(*export_pscad_csv(empty), "Time (s)\n0.000000000\n");
}

TEST(Writers, PathsAndFiles) {
  struct Case {
    std::string base, cfg, dat;
  };
  // An extension other than .cfg or .dat is replaced too, as in "run.old". In "a.b.cfg" the .cfg
  // is dropped first and .b is then replaced, leaving "a". A name that is only ".cfg" counts as a
  // stem, not as an extension.
  const Case cases[] = {
      {"out/fault", "out/fault.cfg", "out/fault.dat"}, {"out/fault.CFG", "out/fault.cfg", "out/fault.dat"},
      {"out/fault.dat", "out/fault.cfg", "out/fault.dat"}, {"out/run.old", "out/run.cfg", "out/run.dat"},
      {"out/a.b.cfg", "out/a.cfg", "out/a.dat"},       {"out/.cfg", "out/.cfg.cfg", "out/.cfg.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(comtrade_paths(c.base), (std::pair{c.cfg, c.dat}));
  }

  // The process id keeps test runs at the same time apart, and the removal clears what an earlier
  // run with the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("kivo_emt_writers_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const WaveformRecord w = example_record();
  // The folder "results" does not exist yet, so the writer has to create it. The .dat base also
  // shows that both paths are derived from the stem.
  auto paths = write_comtrade_ascii((dir / "results" / "fault.dat").string(), w);
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->first, (dir / "results" / "fault.cfg").string());
  EXPECT_TRUE(std::filesystem::exists(paths->second));
  auto csv = write_pscad_csv((dir / "t" / "w.csv").string(), w);
  ASSERT_TRUE(csv.ok());
  std::ifstream in(*csv);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "Time (s),node_v[1] (V),switch_event (status)");
  // A file in place of the folder: the folder cannot be made.
  std::ofstream(dir / "blocked").put('x');
  // "blocked" is a regular file by now, so making a folder of that name fails and the error must
  // name that path.
  auto blocked = write_pscad_csv((dir / "blocked" / "w.csv").string(), w);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().starts_with("create dir `" + (dir / "blocked").string() + "`: ")) << blocked.error();
  // A bad record touches nothing.
  WaveformRecord bad = w;
  bad.nominal_frequency = 0;
  // Validation comes before any folder is made, so the refused record leaves no trace on disk.
  EXPECT_EQ(write_comtrade_ascii((dir / "never" / "x").string(), bad).error(), "export: invalid nominal frequency 0");
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
  // Reached only if no ASSERT above has returned early; otherwise the folder stays behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kivo_emt::export_
