/*
 * Holds a conversation about one system: a JSON request per input line, a JSON reply per output
 * line. `serve` hashes the source, opens a single `Session`, writes a greeting and then loops.
 * Each line is read with a length limit, trimmed, parsed, checked for a known op and handed to
 * `serve_op`, whose result or message becomes the reply. The session carries values and counters
 * from one request to the next, while the `Context` built at the start stays fixed and supplies
 * hashes and units. A failed request costs only its own reply; the loop ends on close, quit, end
 * of input or a broken stream.
 */
#include "kivo_cli/cmd_session.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "kivo_bundle/sha.hpp"
#include "kivo_cli/banner.hpp"
#include "kivo_cli/dispatch.hpp"
#include "kivo_cli/error_contract.hpp"
#include "kivo_cli/json_in.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/json_keys.hpp"
#include "kivo_core/siphash.hpp"
#include "kivo_core/text.hpp"
#include "kivo_engine/session/ops.hpp"

namespace kivo::cmd_session {

namespace {

using Json = nlohmann::json;
using kivo_core::err;
using kivo_engine::session::Session;
using kivo_engine::session::SessionSnapshot;
using kivo_engine::session::SessionTrajectory;
using Clock = std::chrono::steady_clock;

// Stamped on successful and error replies alike.
constexpr const char* kApi = "kivo.session/v1";

// The document hash's key: an identity constant, the same in every run so
// that a snapshot finds its document again. Not a secret.
constexpr kivo_core::siphash::Key kDocHashKey{0x6f7669b56b69766fULL, 0x31762e6e6f697373ULL};

// The code points with Unicode's White_Space property. The zero-width space U+200B and the byte
// order mark U+FEFF do not have it, so they stay in the line.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The line without leading and trailing Unicode white space; none when it
// is not valid UTF-8.
std::optional<std::string_view> trimmed(std::string_view line) {
  // `begin` is set once, at the first visible character, and `end` moves behind each later one.
  // For two spaces, `{}` and a space they finish at 2 and 4, so the result is the two bytes in
  // between. The view points into the caller's line and lasts only as long as that text is
  // unchanged.
  std::size_t begin = line.size();
  std::size_t end = 0;
  bool leading = true;
  for (std::size_t i = 0; i < line.size();) {
    const auto cp = kivo_core::text::decode_utf8(line, i);
    // A bad byte anywhere, even in the middle, rejects the whole line, so the JSON reader is given
    // valid UTF-8 only.
    if (!cp.valid) return std::nullopt;
    if (!is_unicode_space(cp.cp)) {
      if (leading) begin = i;
      leading = false;
      end = i + cp.len;
    }
    i += cp.len;
  }
  // An all-blank line gives an empty view, not nullopt: `serve` skips the first in silence and
  // answers the second with an error.
  if (leading) return std::string_view();
  return line.substr(begin, end - begin);
}

// A parse that also notes the members named twice inside the object that
// the top-level member `snapshot` holds.
struct Parsed {
  Json value;
  std::optional<std::string> repeated_snapshot_member;
};

std::optional<Parsed> parse_request(std::string_view text, std::string& fault) {
  // The nesting check reads the raw text, so a line nested too deeply is turned away before a JSON
  // value is built from it. `fault` is written only when nullopt is returned.
  if (auto deep = json_in::nesting_fault(text)) {
    fault = std::move(*deep);
    return std::nullopt;
  }
  Parsed out;
  try {
    out.value = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    fault = e.what();
    return std::nullopt;
  }
  // Looked up in the text because a parsed object holds one value per name, so a repetition can no
  // longer be seen in `out.value`.
  out.repeated_snapshot_member = kivo_core::json_keys::repeated_member(text, "snapshot");
  return out;
}

// The doubles in replies go through this one helper, alone or by way of `reals`, so they share one
// form.
Json number(double v) { return json_out::number(v); }

Json reals(const std::vector<double>& v) {
  Json a = Json::array();
  for (double x : v) a.push_back(number(x));
  return a;
}

// Whole milliseconds, rounded down: 1.9 ms is reported as 1.
long long elapsed_ms(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// The two members that successful replies share. The JSON object sorts its members by name, so the
// order in which callers add theirs does not matter.
Json reply(std::string_view op) {
  Json r = Json::object();
  r["apiVersion"] = kApi;
  r["op"] = std::string(op);
  return r;
}

// ---- the snapshot form ----------------------------------------------------

Json snapshot_to_json(const SessionSnapshot& s) {
  // Writes the object form that `snapshot_from_json` reads back, so names and shapes must change
  // in both places together. Parameters and state are two-element arrays, and a missing `sim_end`
  // is an explicit null, which `read_sim_end` turns back into "not set".
  Json o = Json::object();
  o["coldSolves"] = s.cold_solves;
  o["docHash"] = s.doc_hash;
  o["lastSteps"] = s.last_steps;
  Json params = Json::array();
  for (const auto& [path, value] : s.params) params.push_back(Json::array({path, number(value)}));
  o["params"] = std::move(params);
  o["simCalls"] = s.sim_calls;
  o["simEnd"] = s.sim_end ? reals(*s.sim_end) : Json(nullptr);
  Json state = Json::array();
  for (const auto& [index, value] : s.state) state.push_back(Json::array({index, number(value)}));
  o["state"] = std::move(state);
  o["warmSolves"] = s.warm_solves;
  return o;
}

using Read = kivo_core::Result<void, std::string>;

Read read_u64(const Json& v, const char* name, uint64_t limit, uint64_t& out) {
  // The JSON type is tested before the value is fetched: -1 is a signed number and 3.0 a float, so
  // both are refused. With the 32-bit limit 4294967295 still passes and 4294967296 does not. `out`
  // is left alone on failure.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > limit) {
    return err(fmt::format("`{}` must be an unsigned integer{}", name, limit == UINT32_MAX ? " (32-bit)" : ""));
  }
  out = v.get<uint64_t>();
  return kivo_core::Ok{};
}

Read read_real(const Json& v, std::string_view what, double& out) {
  // Whole numbers are accepted too, so 2 is read as 2.0. `what` goes into the message as given, so
  // callers supply their own backquotes, unlike with `read_u64`.
  if (!v.is_number()) return err(fmt::format("{} must be a number", what));
  out = v.get<double>();
  return kivo_core::Ok{};
}

// Appends pairs in the order given and does not look for repeated paths. On a bad element the
// pairs already appended stay in `s`, which does no harm because `snapshot_from_json` then returns
// the error and drops `s`.
Read read_params(const Json& v, SessionSnapshot& s) {
  if (!v.is_array()) return err(std::string("`params` must be an array of [path, value] pairs"));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) {
      return err(fmt::format("`params`[{}] must be a [path, value] pair", i));
    }
    double value = 0.0;
    KIVO_TRY(read_real(e[1], fmt::format("`params`[{}] value", i), value));
    s.params.emplace_back(e[0].get<std::string>(), value);
  }
  return kivo_core::Ok{};
}

Read read_sim_end(const Json& v, SessionSnapshot& s) {
  // Null leaves `sim_end` unset, the same as an absent member in the object form. An empty array
  // is different: it sets an empty vector.
  if (v.is_null()) return kivo_core::Ok{};
  if (!v.is_array()) return err(std::string("`simEnd` must be null or an array of numbers"));
  std::vector<double> values;
  values.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    double x = 0.0;
    KIVO_TRY(read_real(v[i], fmt::format("`simEnd`[{}]", i), x));
    values.push_back(x);
  }
  s.sim_end = std::move(values);
  return kivo_core::Ok{};
}

Read read_state(const Json& v, SessionSnapshot& s) {
  if (!v.is_array()) return err(std::string("`state` must be an array of [index, value] pairs"));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Json& e = v[i];
    // The index must be a non-negative JSON integer, so -1, 1.5 and "0" all fail as a malformed
    // pair.
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned()) {
      return err(fmt::format("`state`[{}] must be an [index, value] pair", i));
    }
    double value = 0.0;
    KIVO_TRY(read_real(e[1], fmt::format("`state`[{}] value", i), value));
    s.state.emplace_back(e[0].get<uint64_t>(), value);
  }
  return kivo_core::Ok{};
}

// The members in declaration order, which is also the positional form.
constexpr const char* kMembers[] = {"docHash", "params", "simEnd", "state",
                                    "coldSolves", "warmSolves", "simCalls", "lastSteps"};

// `k` is a position in `kMembers`, so the cases must keep the order of that array; the default
// case is position 7. `lastSteps` is read into a 64-bit local because the field is narrower, and
// the 32-bit limit makes the cast lossless.
Read read_member(std::size_t k, const Json& v, SessionSnapshot& s) {
  uint64_t steps = 0;
  switch (k) {
    case 0: return read_u64(v, "docHash", UINT64_MAX, s.doc_hash);
    case 1: return read_params(v, s);
    case 2: return read_sim_end(v, s);
    case 3: return read_state(v, s);
    case 4: return read_u64(v, "coldSolves", UINT64_MAX, s.cold_solves);
    case 5: return read_u64(v, "warmSolves", UINT64_MAX, s.warm_solves);
    case 6: return read_u64(v, "simCalls", UINT64_MAX, s.sim_calls);
    default:
      KIVO_TRY(read_u64(v, "lastSteps", UINT32_MAX, steps));
      s.last_steps = static_cast<uint32_t>(steps);
      return kivo_core::Ok{};
  }
}

kivo_core::Result<SessionSnapshot, std::string> snapshot_from_json(const Json& v,
                                                                   const std::optional<std::string>& repeated) {
  // Both forms fill the same struct through `read_member`. Counters that are left out keep the
  // struct's own initial values.
  SessionSnapshot s;
  if (v.is_array()) {
    if (v.size() > 8) return err(fmt::format("a positional snapshot has at most 8 elements, got {}", v.size()));
    // The first four positions are required and the counters after them may be cut off from the
    // end. An array of three is reported as missing `state`, the name at position 3. A positional
    // snapshot has to give `simEnd` at least as null, since a position cannot be skipped.
    if (v.size() < 4) return err(fmt::format("missing `{}`", kMembers[v.size()]));
    for (std::size_t k = 0; k < v.size(); ++k) KIVO_TRY(read_member(k, v[k], s));
    return s;
  }
  if (!v.is_object()) return err(std::string("a snapshot must be an object or an array"));
  // Refused because otherwise one of the two values would be used and the other lost without a
  // word. The test stands after the array branch since positions have no names to repeat.
  if (repeated) return err(fmt::format("member `{}` is given twice", *repeated));
  for (std::size_t k = 0; k < 8; ++k) {
    const auto it = v.find(kMembers[k]);
    if (it == v.end()) {
      // Position 2 is `simEnd`, which the object form may omit. Members with names outside
      // `kMembers` are never looked at, so they cause no error.
      if (k < 4 && k != 2) return err(fmt::format("missing `{}`", kMembers[k]));
      continue;
    }
    KIVO_TRY(read_member(k, *it, s));
  }
  return s;
}

// ---- the loop --------------------------------------------------------------

struct Context {
  // The two hashes of the source reach the client under similar names: this number is the
  // top-level "docHash" of a reply, while the SHA-256 text in `source_hash` is "docHash" inside
  // "meta" and "sourceHash" in the greeting and in info.
  uint64_t doc_hash = 0;
  std::string source_hash;
  std::string system;
  std::unordered_map<std::string, std::string> units;
};

using Reply = kivo_core::Result<Json, std::string>;

// Returns the unit for one entry and also records it in `units`, the map sent with the reply. A
// path without a declared unit gives null and leaves no record, and `coverage` relies on that.
Json unit_of(const Context& ctx, const std::string& path, Json& units) {
  const auto it = ctx.units.find(path);
  if (it == ctx.units.end()) return nullptr;
  units[path] = it->second;
  return it->second;
}

Json coverage(const Json& units, std::size_t total) {
  Json c = Json::object();
  // With units for 2 of 3 paths this gives complete false, known 2, total 3. With no paths at all
  // it is complete.
  c["complete"] = units.size() == total;
  c["known"] = units.size();
  c["total"] = total;
  return c;
}

// (path, value) pairs of a "values" array, or the message of the first bad element.
kivo_core::Result<kivo_engine::session::ops::PathValues, std::string> read_pairs(const Json& req) {
  // The whole array is checked before `many_values` calls the session, so a bad element at the end
  // does not leave the earlier ones applied. An empty array is valid here.
  const auto it = req.find("values");
  if (it == req.end() || !it->is_array()) return err(std::string("missing \"values\" array"));
  kivo_engine::session::ops::PathValues pairs;
  pairs.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    const Json& e = (*it)[i];
    const auto path = e.is_object() ? e.find("path") : e.end();
    if (!e.is_object() || path == e.end() || !path->is_string()) {
      return err(fmt::format("values[{}].path is missing or not a string", i));
    }
    const auto value = e.find("value");
    if (value == e.end() || !value->is_number()) {
      return err(fmt::format("values[{}].value is missing or not a number", i));
    }
    pairs.emplace_back(path->get<std::string>(), value->get<double>());
  }
  return pairs;
}

Reply one_value(Session& s, const Json& req, const std::string& op) {
  const auto path = req.find("path");
  const auto value = req.find("value");
  if (path == req.end() || !path->is_string() || value == req.end() || !value->is_number()) {
    return err(fmt::format("{} requires \"path\" (string) and \"value\" (number)", op));
  }
  const std::string p = path->get<std::string>();
  const double v = value->get<double>();
  // Any op other than "set_param" counts as "set_state", so callers may pass only these two. The
  // same holds for the plural pair in `many_values`.
  auto done = op == "set_param" ? s.set_param(p, v) : s.set_state(p, v);
  if (!done.ok()) return err(std::move(done).error());
  Json r = reply(op);
  r["ok"] = true;
  r["path"] = p;
  r["value"] = number(v);
  return r;
}

Reply many_values(Session& s, const Json& req, const std::string& op) {
  auto pairs = read_pairs(req);
  if (!pairs.ok()) return err(std::move(pairs).error());
  auto done = op == "set_params" ? s.set_params_many(*pairs) : s.set_states_many(*pairs);
  if (!done.ok()) return err(std::move(done).error());
  Json r = reply(op);
  r["ok"] = true;
  // Counts the pairs as sent, so a path given twice counts twice.
  r["count"] = pairs->size();
  return r;
}

Reply solve(Session& s, const Context& ctx, Clock::time_point start) {
  // Only a successful solve gets past the next line, which is why "converged" can be a constant
  // true further down.
  auto out = s.solve();
  if (!out.ok()) return err(std::move(out).error());
  Json units = Json::object();
  Json values = Json::array();
  for (const auto& [path, value] : out->values) {
    Json e = Json::object();
    e["path"] = path;
    // Fills `units` as a side effect, so the coverage figure must be computed after this loop.
    e["unit"] = unit_of(ctx, path, units);
    e["value"] = number(value);
    values.push_back(std::move(e));
  }
  // Taken once so that both "durationMs" members agree. `start` was set before the request was
  // parsed, so parsing is included, but writing the reply is not.
  const auto ms = elapsed_ms(start);
  Json meta = Json::object();
  meta["converged"] = true;
  meta["docHash"] = ctx.source_hash;
  meta["durationMs"] = ms;
  meta["engineVersion"] = std::string(ENGINE_VERSION);
  meta["iterations"] = out->iterations;
  meta["residual"] = number(out->residual);
  meta["residualTolerance"] = number(out->tolerance);
  meta["unitCoverage"] = coverage(units, values.size());
  Json r = reply("solve");
  r["docHash"] = ctx.doc_hash;
  r["durationMs"] = ms;
  r["iterations"] = out->iterations;
  r["meta"] = std::move(meta);
  r["residual"] = number(out->residual);
  r["residualTolerance"] = number(out->tolerance);
  // Must come before `values` is moved into the reply two lines below, or the count would be taken
  // from an emptied value.
  r["unknowns"] = values.size();
  r["units"] = std::move(units);
  r["values"] = std::move(values);
  r["warm"] = out->warm;
  return r;
}

// The observe list of a request, checked before the session advances.
kivo_core::Result<std::optional<std::vector<std::string>>, std::string> read_observe(const Session& s,
                                                                                     const Json& req) {
  // An absent list means all series and is passed on as nullopt. An empty list is refused rather
  // than read as "all", and so is an explicit null, since it is not an array.
  const auto it = req.find("observe");
  if (it == req.end()) return std::optional<std::vector<std::string>>();
  if (!it->is_array()) return err(std::string("\"observe\" must be an array of symbol paths"));
  if (it->empty()) return err(std::string("\"observe\" must name at least one path"));
  std::vector<std::string> paths;
  paths.reserve(it->size());
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_string()) return err(fmt::format("observe[{}] is missing or not a string", i));
    paths.push_back((*it)[i].get<std::string>());
  }
  auto valid = s.validate_observe(paths);
  if (!valid.ok()) return err(std::move(valid).error());
  return std::optional<std::vector<std::string>>(std::move(paths));
}

Reply trajectory(Session& s, const Context& ctx, const Json& req, const std::string& op, Clock::time_point start) {
  // The default also stands when "steps" is present but not a non-negative integer: -5 or 10.5
  // still runs with 100.
  uint64_t steps = 100;
  if (const auto it = req.find("steps"); it != req.end() && it->is_number_unsigned()) steps = it->get<uint64_t>();
  auto observe = read_observe(s, req);
  if (!observe.ok()) return err(std::move(observe).error());

  // The empty error only gives the variable a value before the branches; each of them either
  // assigns a real result or returns.
  kivo_core::Result<SessionTrajectory, std::string> run = err(std::string());
  if (op == "simulate") {
    const auto tspan = req.find("tspan");
    if (tspan == req.end() || !tspan->is_array() || tspan->size() != 2) {
      return err(std::string("simulate requires \"tspan\": [t0, t1] (two numbers)"));
    }
    if (!(*tspan)[0].is_number() || !(*tspan)[1].is_number()) {
      return err(std::string("simulate \"tspan\" must be [t0, t1] with two numbers"));
    }
    run = s.simulate((*tspan)[0].get<double>(), (*tspan)[1].get<double>(), steps);
  } else {
    const auto horizon = req.find("horizon");
    if (horizon == req.end() || !horizon->is_number()) return err(std::string("predict requires \"horizon\" (number, > 0)"));
    run = s.predict(horizon->get<double>(), steps);
  }
  if (!run.ok()) return err(std::move(run).error());
  SessionTrajectory traj = std::move(run).value();
  // The run computes the full set and the choice is made afterwards. The paths were validated up
  // front because an error at this point would come after the session had already moved on.
  if (*observe) {
    auto picked = kivo_engine::session::select_series(std::move(traj), **observe);
    if (!picked.ok()) return err(std::move(picked).error());
    traj = std::move(picked).value();
  }
  Json units = Json::object();
  Json series = Json::array();
  // Units are collected for the series that remain after the selection, so coverage describes what
  // the client receives, not the whole model.
  for (const auto& [path, values] : traj.series) {
    Json e = Json::object();
    e["path"] = path;
    e["unit"] = unit_of(ctx, path, units);
    e["values"] = reals(values);
    series.push_back(std::move(e));
  }
  Json times = reals(traj.t);
  const auto ms = elapsed_ms(start);
  Json meta = Json::object();
  meta["docHash"] = ctx.source_hash;
  meta["durationMs"] = ms;
  meta["engineVersion"] = std::string(ENGINE_VERSION);
  meta["unitCoverage"] = coverage(units, series.size());
  Json r = reply(op);
  r["continued"] = traj.continued;
  r["docHash"] = ctx.doc_hash;
  r["durationMs"] = ms;
  r["meta"] = std::move(meta);
  r["points"] = traj.t.size();
  r["series"] = std::move(series);
  r["steps"] = traj.steps;
  r["t"] = std::move(times);
  r["units"] = std::move(units);
  return r;
}

// Takes the `Parsed` pair, not just the JSON value, because the note on a repeated member is kept
// beside it. The snapshot is read completely before `s.restore` is called, so a malformed one
// leaves the session as it was.
Reply restore(Session& s, const Parsed& parsed) {
  const auto it = parsed.value.find("snapshot");
  if (it == parsed.value.end()) return err(std::string("restore requires \"snapshot\" (object)"));
  auto snap = snapshot_from_json(*it, parsed.repeated_snapshot_member);
  if (!snap.ok()) return err("bad \"snapshot\" object: " + snap.error());
  auto done = s.restore(*snap);
  if (!done.ok()) return err(std::move(done).error());
  Json r = reply("restore");
  r["ok"] = true;
  r["docHash"] = snap->doc_hash;
  return r;
}

// Reads counters through a const session, so asking for them cannot change what a later solve
// starts from.
Json info(const Session& s, const Context& ctx) {
  Json r = reply("info");
  r["closed"] = s.closed();
  r["coldSolves"] = s.cold_solves();
  r["docHash"] = ctx.doc_hash;
  r["dynamic"] = s.dynamic();
  r["engineVersion"] = std::string(ENGINE_VERSION);
  r["lastIters"] = s.last_iters();
  r["lastSteps"] = s.last_steps();
  r["pendingStates"] = s.pending_states();
  r["simCalls"] = s.sim_calls();
  r["sourceHash"] = ctx.source_hash;
  r["unknowns"] = s.unknowns();
  r["warmSolves"] = s.warm_solves();
  return r;
}

// Expects an op that `known_op` has accepted. The code after the last test closes the session, so
// an op added to `kOps` without a branch here would end up closing it.
Reply serve_op(Session& s, const Context& ctx, const Parsed& parsed, const std::string& op, Clock::time_point start) {
  const Json& req = parsed.value;
  if (op == "set_param" || op == "set_state") return one_value(s, req, op);
  if (op == "set_params" || op == "set_states") return many_values(s, req, op);
  if (op == "clear_state") {
    auto done = s.clear_state();
    if (!done.ok()) return err(std::move(done).error());
    Json r = reply(op);
    r["ok"] = true;
    // Read after the clearing, so it reports what is left and not what was removed.
    r["pendingStates"] = s.pending_states();
    return r;
  }
  if (op == "solve") return solve(s, ctx, start);
  if (op == "simulate" || op == "predict") return trajectory(s, ctx, req, op, start);
  if (op == "snapshot") {
    const SessionSnapshot snap = s.snapshot();
    Json r = reply(op);
    r["docHash"] = snap.doc_hash;
    r["snapshot"] = snapshot_to_json(snap);
    return r;
  }
  if (op == "restore") return restore(s, parsed);
  if (op == "info") return info(s, ctx);
  // close and quit
  s.close();
  // A "quit" request is answered with op "close" too, so clients have one closing reply to look
  // for.
  Json r = reply("close");
  r["ok"] = true;
  r["coldSolves"] = s.cold_solves();
  r["simCalls"] = s.sim_calls();
  r["warmSolves"] = s.warm_solves();
  return r;
}

// The list must match the branches of `serve_op`. The message for an unknown op in `serve` spells
// the names out again, without "quit", and needs the same update.
bool known_op(std::string_view op) {
  static constexpr std::string_view kOps[] = {"set_param", "set_state", "set_params", "set_states", "clear_state",
                                              "solve",     "simulate",  "predict",    "snapshot",   "restore",
                                              "info",      "close",     "quit"};
  for (std::string_view k : kOps) {
    if (k == op) return true;
  }
  return false;
}

// Writes and flushes one line; the reason when the stream refused it.
std::optional<Error> write_line(std::ostream& out, const std::string& line) {
  // Cleared first because a stream can fail without setting errno, and an old value would then be
  // reported as the cause. If it is still 0 after the failure, EIO stands in.
  errno = 0;
  out << line << '\n';
  // Without the flush a client that waits for each reply before sending its next request could
  // wait forever. It also brings a write failure to light at this line and not at a later one.
  out.flush();
  if (out.good()) return std::nullopt;
  const int e = errno != 0 ? errno : EIO;
  return Error(fmt::format("write standard output: {} (os error {})", std::strerror(e), e));
}

// Reads the next line into `line` without its line feed, keeping at most
// `max_line` bytes: the rest of a longer line is read and dropped, and
// `too_long` says so. False at the end of input with nothing read.
bool read_line(std::istream& in, std::string& line, std::size_t max_line, bool& too_long) {
  line.clear();
  too_long = false;
  // The `true` keeps the sentry from skipping leading white space, which would swallow blank
  // lines. It also makes the call fail once an earlier one has reached the end of input.
  const std::istream::sentry ready(in, true);
  if (!ready) return false;
  using Traits = std::char_traits<char>;
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  try {
    for (;;) {
      const Traits::int_type c = buf->sbumpc();
      if (Traits::eq_int_type(c, Traits::eof())) {
        in.setstate(std::ios::eofbit);
        // A last line without a line feed still counts: `ab`, line feed, `cd` gives two lines, and
        // the third call returns false.
        return any;
      }
      any = true;
      const char ch = Traits::to_char_type(c);
      if (ch == '\n') return true;
      // With a limit of 4, `abcd` fits, while `abcdef` keeps `abcd` and sets the flag. Reading
      // goes on to the line feed so that the next call starts on a fresh line and not in the
      // middle of this one. A carriage return counts towards the limit.
      if (line.size() < max_line) {
        line.push_back(ch);
      } else {
        too_long = true;
      }
    }
  } catch (...) {  // a stream buffer that throws is a failed read
    // The bad bit is what `serve` tests after its loop to tell a broken stream from a normal end.
    // Bytes already gathered for this line are not served.
    in.setstate(std::ios::badbit);
    return false;
  }
}

}  // namespace

namespace {

// The one shape for errors. "hint" and "request" are null when there is nothing to say, never left
// out, so clients can read them without testing for presence.
std::string error_reply(const std::optional<std::string>& request, std::string message, std::string_view code,
                        const std::optional<std::string>& hint) {
  Json obj = Json::object();
  obj["apiVersion"] = kApi;
  obj["code"] = std::string(code);
  obj["engineVersion"] = std::string(ENGINE_VERSION);
  obj["error"] = std::move(message);
  obj["hint"] = hint ? Json(*hint) : Json(nullptr);
  obj["op"] = "error";
  obj["request"] = request ? Json(*request) : Json(nullptr);
  return json_out::dump(obj);
}

// The reply to a line that is no request at all (not UTF-8, not JSON, no
// "op"): the client's request is at fault, not the document, so the text of
// the JSON reader ("parse error …") must not read as a document parse error.
std::string request_error(std::string message) {
  return error_reply(std::nullopt, std::move(message), "usage",
                     "Send one JSON object per line with a string \"op\", e.g. {\"op\":\"info\"}.");
}

}  // namespace

std::string session_error(const std::optional<std::string>& request, std::string message) {
  // Must run before the message is moved away on the next line. The code and hint are chosen from
  // the message text alone, so rewording a message elsewhere can change the code a client sees.
  const auto c = error_contract::classify(message);
  return error_reply(request, std::move(message), c.code, c.hint);
}

uint64_t doc_hash(std::string_view source) {
  kivo_core::siphash::SipHash13 h(kDocHashKey);
  h.write(source);
  // The closing byte is part of what is hashed. Leaving it out, or changing the key, would give
  // the same source a new hash and cut off snapshots saved earlier.
  h.write_u8(0xFF);
  return h.finish();
}

Result<void, Error> serve(Flat flat, std::string_view system, std::string_view source, std::istream& in,
                          std::ostream& out, std::size_t max_line) {
  Context ctx;
  ctx.doc_hash = doc_hash(source);
  ctx.source_hash = kivo_bundle::sha256_hex(source);
  ctx.system = std::string(system);
  // Has to happen before `flat` is moved into the session below. If a path is listed twice,
  // `try_emplace` keeps the first unit.
  for (auto& [path, unit] : flat.declared_unit_paths()) ctx.units.try_emplace(std::move(path), std::move(unit));

  auto opened = Session::create(ctx.doc_hash, std::move(flat));
  if (!opened.ok()) return err(Error(fmt::format("session open (system `{}`): {}", system, opened.error())));
  Session session = std::move(opened).value();

  Json greeting = reply("open");
  greeting["docHash"] = ctx.doc_hash;
  greeting["dynamic"] = session.dynamic();
  greeting["engineVersion"] = std::string(ENGINE_VERSION);
  greeting["sourceHash"] = ctx.source_hash;
  greeting["system"] = ctx.system;
  greeting["unknowns"] = session.unknowns();
  // Goes out before any input is read, so a client can take the hash and the number of unknowns
  // from it before sending its first request.
  if (auto lost = write_line(out, json_out::dump(greeting))) return err(std::move(*lost));

  std::string line;
  bool too_long = false;
  while (read_line(in, line, max_line, too_long)) {
    if (too_long) {
      // Only the first max_line bytes were kept; the line is not served.
      const std::string message = fmt::format("bad JSON: the line is longer than {} bytes", max_line);
      if (auto lost = write_line(out, session_error(std::nullopt, message))) return err(std::move(*lost));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto text = trimmed(line);
    if (!text) {
      // One bad line loses only its own request; the requests after it are served.
      if (auto lost = write_line(out, request_error("bad JSON: the line is not valid UTF-8"))) {
        return err(std::move(*lost));
      }
      continue;
    }
    // Blank lines get no reply, so a client that pairs replies with lines must not count them.
    if (text->empty()) continue;
    // Started only once a line has arrived, so the time spent waiting for the client is not part
    // of "durationMs".
    const auto start = Clock::now();

    std::string fault;
    const auto parsed = parse_request(*text, fault);
    if (!parsed) {
      if (auto lost = write_line(out, request_error("bad JSON: " + fault))) return err(std::move(*lost));
      continue;
    }
    const Json& req = parsed->value;
    const auto op_it = req.is_object() ? req.find("op") : req.end();
    // Valid JSON such as `[1]` or `{"op":3}` ends here. With no usable op to name, the reply's
    // "request" is null, whereas an unknown op further down is echoed back.
    if (!req.is_object() || op_it == req.end() || !op_it->is_string()) {
      if (auto lost = write_line(out, request_error("missing \"op\" (string)"))) {
        return err(std::move(*lost));
      }
      continue;
    }
    const std::string op = op_it->get<std::string>();
    if (!known_op(op)) {
      const std::string unknown = session_error(
          op, fmt::format("unknown op `{}` (expected set_param / set_state / set_params / set_states / clear_state / "
                          "solve / simulate / predict / snapshot / restore / info / close)",
                          op));
      if (auto lost = write_line(out, unknown)) return err(std::move(*lost));
      continue;
    }
    // A failure in here is an ordinary reply and the loop goes on with the same session; only a
    // failed write leaves the function.
    Reply r = serve_op(session, ctx, *parsed, op, start);
    // A client that cannot read the replies gets no more answers.
    if (auto lost = write_line(out, r.ok() ? json_out::dump(*r) : session_error(op, std::move(r).error()))) {
      return err(std::move(*lost));
    }
    // Tested after the write, so the closing reply is delivered first. Lines sent after it are not
    // read.
    if (op == "close" || op == "quit") return kivo_core::Ok{};
  }
  // Input that simply ends without a close request counts as success; only a failed read is an
  // error.
  if (in.bad()) return err(Error("input stream failed").add_context("session: read stdin"));
  return kivo_core::Ok{};
}

// Binds the loop to the standard streams and leaves `max_line` at its default, while `serve`
// itself works with any pair of streams.
Result<void, Error> cmd_session(Flat flat, std::string_view system, std::string_view source) {
  return serve(std::move(flat), system, source, std::cin, std::cout);
}

}  // namespace kivo::cmd_session
