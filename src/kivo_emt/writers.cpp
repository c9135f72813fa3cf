// The comma-separated waveform table and the ASCII COMTRADE pair: pure text
// builders and the writers that put the texts into files.
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_emt/export.hpp"

namespace kivo_emt::export_ {

namespace {

using kivo_core::err;
namespace fs = std::filesystem;

// x to the nearest integer (halves away from zero), saturated; NaN gives 0.
std::int64_t to_i64(double x) {
  // Casting NaN to an integer is undefined behaviour, so it is turned away before the cast below.
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // The literal has no exact double and rounds up to 2^63, so this test catches every value whose
  // cast would overflow.
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// "01/01/2026,hh:mm:ss.uuuuuu" of a time in seconds.
std::string time_stamp(double time) {
  // Stays 0 for a negative or non-finite time, which then prints as 00:00:00.000000.
  std::uint64_t u = 0;
  if (std::isfinite(time) && time >= 0.0) {
    const double r = std::round(time * 1'000'000.0);
    // Counts whole microseconds, so a rounded fraction carries into the seconds: 3661.5 s gives u
    // = 3661500000 and prints 01:01:01.500000.
    u = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(r);
  }
  return fmt::format("01/01/2026,{:02}:{:02}:{:02}.{:06}", (u / 3'600'000'000ull) % 24, (u / 60'000'000ull) % 60,
                     (u / 1'000'000ull) % 60, u % 1'000'000ull);
}

// Creates the parent folder of a path when it has one.
Result<void, std::string> make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no folder part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  // A folder that already exists is not an error here, and a failure lands in ec instead of being
  // thrown.
  fs::create_directories(parent, ec);
  if (ec) return err(fmt::format("create dir `{}`: {}", parent.string(), ec.message()));
  return {};
}

// Writes the text to a temporary file beside the path in one write and
// renames it into place, so a failed write leaves no partial file.
Result<void, std::string> write_whole(const fs::path& path, const std::string& text, std::string_view what) {
  const std::string target = path.string();
  // Sharing the target's folder keeps both names on one file system, which rename needs.
  const std::string tmp = target + ".kivo-tmp";
  // Takes the error number as an argument because the close and unlink calls made during cleanup
  // may overwrite errno.
  auto fail = [&](int e) { return err(fmt::format("{} `{}`: {}", what, target, std::strerror(e))); };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  std::size_t done = 0;
  // One call to write may take just part of the text, so done tracks how far it got and the next
  // call resumes there.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      // A signal that interrupts the call before it has written anything is no failure; try again.
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a write error as late as close, so its result is checked before the
  // rename can replace the target.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

// A sample is recovered as a * stored + b.
struct Scaling {
  double a = 1.0, b = 0.0;
};

// Maps the lowest sample to -32767 and the highest to 32767. Samples from -10 to 10 give a = 20 /
// 65534 and b = 0, so 10 is stored as 32767.
Scaling scaling_of(const std::vector<double>& samples) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : samples) lo = std::min(lo, v), hi = std::max(hi, v);
  // Without samples lo and hi are still infinite, and the next test would return an infinite
  // offset.
  if (samples.empty()) return {1.0, 0.0};
  // A constant channel would give a zero or tiny a, by which stored_value divides. With a = 1 and
  // b = lo its samples are stored as 0.
  if (hi - lo <= 1e-30) return {1.0, lo};
  return {(hi - lo) / 65534.0, (lo + hi) * 0.5};
}

// The clamp keeps the result within the limits that the cfg text declares for analog channels.
std::int64_t stored_value(double x, const Scaling& s) {
  const double q = (x - s.b) / s.a;
  if (std::isnan(q)) return 0;
  return std::clamp<std::int64_t>(to_i64(q), -32767, 32767);
}

}  // namespace

// Replaces each separator by one underscore, so a name such as "a,b" becomes "a_b" and cannot add
// a column or a line.
std::string sanitize_comtrade_field(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == ',' || c == '\r' || c == '\n') c = '_';
  return out;
}

Result<std::string, std::string> export_pscad_csv(const WaveformRecord& rec) {
  // The loops below index each channel by sample number without a bounds check, so they depend on
  // this having passed.
  KIVO_TRY(rec.validate());
  const std::size_t n = rec.t.size();
  std::string out;
  // A size estimate to save reallocations; the string still grows if rows run longer.
  out.reserve((rec.analog.size() * 20 + 16) * n + 256);
  out += "Time (s)";
  for (const AnalogChannel& c : rec.analog) {
    const std::string unit = sanitize_comtrade_field(c.unit);
    out += ',';
    out += sanitize_comtrade_field(c.name);
    // The unit is put in brackets after the name, as in "Va (kV)"; an empty unit leaves the name
    // alone.
    if (!unit.empty()) out += fmt::format(" ({})", unit);
  }
  for (const DigitalChannel& d : rec.digital) out += fmt::format(",{} (status)", sanitize_comtrade_field(d.name));
  out += '\n';
  for (std::size_t k = 0; k < n; ++k) {
    kivo_core::append_fixed(out, rec.t[k], 9);
    for (const AnalogChannel& c : rec.analog) {
      out += ',';
      kivo_core::append_sci(out, c.samples[k], 12);
    }
    for (const DigitalChannel& d : rec.digital) out += d.states[k] ? ",1" : ",0";
    out += '\n';
  }
  return out;
}

// The text is complete before the disk is touched, so a rejected record creates neither folder nor
// file.
Result<std::string, std::string> write_pscad_csv(const std::string& path, const WaveformRecord& rec) {
  KIVO_TRY_ASSIGN(const std::string text, export_pscad_csv(rec));
  KIVO_TRY(make_parent(path));
  KIVO_TRY(write_whole(path, text, "write PSCAD CSV"));
  return path;
}

// Both texts must use the same scale entries: the cfg text states a and b, and the dat text holds
// integers that mean nothing without them.
Result<std::pair<std::string, std::string>, std::string> export_comtrade_ascii(const WaveformRecord& rec) {
  KIVO_TRY(rec.validate());
  const std::size_t na = rec.analog.size(), nd = rec.digital.size(), n = rec.t.size();
  std::vector<Scaling> scale(na);
  for (std::size_t i = 0; i < na; ++i) scale[i] = scaling_of(rec.analog[i].samples);

  std::string cfg;
  cfg.reserve((na + nd) * 96 + 512);
  auto line = [&](std::string_view s) {
    cfg += s;
    cfg += "\r\n";
  };
  line(fmt::format("{},{},2013", sanitize_comtrade_field(rec.station), sanitize_comtrade_field(rec.rec_dev_id)));
  // Two analog channels and one digital give "3,2A,1D".
  line(fmt::format("{},{}A,{}D", na + nd, na, nd));
  for (std::size_t i = 0; i < na; ++i) {
    const AnalogChannel& c = rec.analog[i];
    line(fmt::format("{},{},{},{},{},{},{},0.0,-32767,32767,1.0,1.0,P", i + 1, sanitize_comtrade_field(c.name),
                     sanitize_comtrade_field(c.phase), sanitize_comtrade_field(c.component),
                     sanitize_comtrade_field(c.unit), kivo_core::sci(scale[i].a, 12), kivo_core::sci(scale[i].b, 12)));
  }
  // Digital channels are numbered from 1 again, not onward from the analog ones.
  for (std::size_t j = 0; j < nd; ++j) {
    const DigitalChannel& d = rec.digital[j];
    line(fmt::format("{},{},{},{},{}", j + 1, sanitize_comtrade_field(d.name), sanitize_comtrade_field(d.phase),
                     sanitize_comtrade_field(d.component), d.normal_state != 0 ? 1 : 0));
  }
  line(kivo_core::fixed(rec.nominal_frequency, 6));
  // One sampling rate follows, with the number of the last sample taken at it.
  line("1");
  // A dt of 0.00005 gives a rate of 20000 samples per second.
  line(fmt::format("{},{}", kivo_core::fixed(1.0 / rec.dt, 6), n));
  line(time_stamp(rec.t[0]));
  // A record without a trigger time uses its first sample time as the trigger.
  line(time_stamp(rec.trigger_time ? *rec.trigger_time : rec.t[0]));
  line("ASCII");
  line("1.0");
  line("+0h,+0h");
  line("0,0");

  std::string dat;
  dat.reserve((2 * nd + 8 * na + 24) * n);
  for (std::size_t k = 0; k < n; ++k) {
    // Sample numbers start at 1, and times are whole microseconds: 0.00025 s is written as 250.
    fmt::format_to(std::back_inserter(dat), "{},{}", k + 1, to_i64(rec.t[k] * 1'000'000.0));
    for (std::size_t i = 0; i < na; ++i)
      fmt::format_to(std::back_inserter(dat), ",{}", stored_value(rec.analog[i].samples[k], scale[i]));
    for (const DigitalChannel& d : rec.digital) dat += d.states[k] ? ",1" : ",0";
    dat += "\r\n";
  }
  return std::pair{std::move(cfg), std::move(dat)};
}

// Either file of the pair may be given as the base: "out/run.DAT" yields "out/run.cfg" and
// "out/run.dat".
std::pair<std::string, std::string> comtrade_paths(const std::string& base) {
  fs::path p(base);
  std::string ext = p.extension().string();
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".cfg" || ext == ".dat") p.replace_extension();
  fs::path cfg = p, dat = p;
  cfg.replace_extension("cfg");
  dat.replace_extension("dat");
  return {cfg.string(), dat.string()};
}

Result<std::pair<std::string, std::string>, std::string> write_comtrade_ascii(const std::string& base,
                                                                              const WaveformRecord& rec) {
  KIVO_TRY_ASSIGN(auto texts, export_comtrade_ascii(rec));
  auto paths = comtrade_paths(base);
  // Both files lie in the same folder, so one call serves the pair.
  KIVO_TRY(make_parent(paths.first));
  KIVO_TRY(write_whole(paths.first, texts.first, "write COMTRADE cfg"));
  KIVO_TRY(write_whole(paths.second, texts.second, "write COMTRADE dat"));
  return paths;
}

}  // namespace kivo_emt::export_
