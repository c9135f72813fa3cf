/*
 * Drives the resident session command through scripted request text and checks the JSON lines it
 * answers. Except in the line-cap and first-line tests, serve_lines runs a whole session over
 * string streams with a hand-built model and splits the output into the greeting and the replies.
 * One call is one session, so requests in the same script share counters, overrides and pending
 * states, while a second call starts afresh. The tests cover exact reply text, refusals that leave
 * the loop running, snapshots moved between sessions, and the limits on line length and nesting.
 * The last test goes through kivo::main and redirects the process's real standard output.
 */
#include "kivo_cli/cmd_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo_cli/dispatch.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_engine/session/test_models.hpp"

namespace kivo::cmd_session {
namespace {

using Json = nlohmann::json;
using namespace kivo_engine::session::test_models;

// Stands for the document text beside a model that is built directly. The replies depend on it
// through its hashes, so a test can pair the same model with another text to get a session of a
// "different document".
constexpr const char* kSource = "<kivo>plant</kivo>";

// The plant with a dimensionless y, so that one of its two values has a unit.
Flat plant_with_unit() {
  Flat f = plant();
  // The symbol must exist, because the lookup result is dereferenced unchecked. plant.x stays
  // without a declared dimension, which is what gives the unit coverage of 1 out of 2 further
  // down.
  f.declared_dimensionless.insert(*f.symbols.probe("plant.y"));
  return f;
}

// A finished session taken apart. `lines` still holds the greeting, so replies[i] is the parsed
// form of lines[i + 1]. With no output at all, `greeting` stays a JSON null.
struct Served {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;
  std::vector<Json> replies;  // the lines after the greeting
  Json greeting;
};

// Feeds the whole script at once and returns after the session has ended, by end of input or by a
// quit request. The line cap is the default one. A reply that is not valid JSON makes the parse
// throw, which fails the calling test.
Served serve_lines(const std::string& input, std::string_view source = kSource, Flat flat = plant_with_unit()) {
  std::istringstream in(input);
  std::ostringstream out;
  auto r = serve(std::move(flat), "Plant", source, in, out);
  Served got;
  got.ok = r.ok();
  if (!r.ok()) got.error = r.error().render();
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) got.lines.push_back(line);
  if (!got.lines.empty()) got.greeting = Json::parse(got.lines.front());
  for (std::size_t i = 1; i < got.lines.size(); ++i) got.replies.push_back(Json::parse(got.lines[i]));
  return got;
}

TEST(SessionCommand, ScriptedSessionOverADynamicModel) {
  // Eleven lines go in: two are blank or whitespace, and the last follows the quit, so eight
  // replies come back. The order matters to the counters that info reports: the solve and the
  // simulation come before it, the clear_state after it.
  const Served got = serve_lines(
      "{\"op\":\"set_param\",\"path\":\"plant.g\",\"value\":3}\n"
      "\n"
      "   \t \r\n"
      "  {\"op\":\"solve\"}  \r\n"
      "{\"op\":\"simulate\",\"tspan\":[0,1],\"steps\":4,\"observe\":[\"plant.y\"]}\n"
      "{\"op\":\"set_states\",\"values\":[{\"path\":\"plant.x\",\"value\":1.5}]}\n"
      "{\"op\":\"set_params\",\"values\":[]}\n"
      "{\"op\":\"info\"}\n"
      "{\"op\":\"clear_state\"}\n"
      "{\"op\":\"quit\"}\n"
      "{\"op\":\"info\"}\n");
  ASSERT_TRUE(got.ok) << got.error;
  const std::string hash = std::to_string(doc_hash(kSource));
  // Comparing the raw line pins what a parsed comparison would miss: the key order, the absence of
  // spaces and the number format. The source hash is copied from the reply itself, so this check
  // says nothing about its value; the next one fixes its length at 64 characters.
  EXPECT_EQ(got.lines[0],
            "{\"apiVersion\":\"kivo.session/v1\",\"docHash\":" + hash +
                ",\"dynamic\":true,\"engineVersion\":\"1.9.4\",\"op\":\"open\",\"sourceHash\":\"" +
                got.greeting["sourceHash"].get<std::string>() + "\",\"system\":\"Plant\",\"unknowns\":2}");
  EXPECT_EQ(got.greeting["sourceHash"].get<std::string>().size(), 64u);
  ASSERT_EQ(got.replies.size(), 8u);  // no reply to blank lines, nothing after quit
  // The request sent the integer 3 and the reply shows 3.0, as the value is held as a double. Only
  // the raw text tells the two apart, since parsed JSON numbers compare equal.
  EXPECT_EQ(got.lines[1], "{\"apiVersion\":\"kivo.session/v1\",\"ok\":true,\"op\":\"set_param\",\"path\":\"plant.g\",\"value\":3.0}");

  const Json& solve = got.replies[1];
  EXPECT_EQ(solve["op"], "solve");
  EXPECT_EQ(solve["docHash"].get<uint64_t>(), doc_hash(kSource));
  EXPECT_EQ(solve["warm"], false);
  EXPECT_EQ(solve["unknowns"], 2);
  EXPECT_EQ(solve["values"][0]["path"], "plant.x");
  EXPECT_TRUE(solve["values"][0]["unit"].is_null());
  // This rests on the set_param at the head of the script: with plant.g at 3 the steady plant.x
  // comes out at 3, so the override reached the solve.
  EXPECT_NEAR(solve["values"][0]["value"].get<double>(), 3.0, 1e-9);
  EXPECT_EQ(solve["values"][1]["unit"], "1");
  EXPECT_EQ(solve["units"], Json::parse(R"({"plant.y":"1"})"));
  // Coverage counts the reported values: plant.x has a null unit and plant.y has "1", hence one
  // known out of two. The simulation below observes plant.y alone, so its total is 1 and its
  // coverage complete.
  EXPECT_EQ(solve["meta"]["unitCoverage"], Json::parse(R"({"complete":false,"known":1,"total":2})"));
  EXPECT_EQ(solve["meta"]["docHash"], got.greeting["sourceHash"]);
  EXPECT_EQ(solve["meta"]["converged"], true);

  const Json& sim = got.replies[2];
  EXPECT_EQ(sim["op"], "simulate");
  // Four steps give five points, because both ends of the span are stored.
  EXPECT_EQ(sim["points"], 5);
  EXPECT_EQ(sim["continued"], false);
  ASSERT_EQ(sim["series"].size(), 1u);
  EXPECT_EQ(sim["series"][0]["path"], "plant.y");
  EXPECT_EQ(sim["series"][0]["values"].size(), 5u);
  EXPECT_EQ(sim["meta"]["unitCoverage"], Json::parse(R"({"complete":true,"known":1,"total":1})"));

  EXPECT_EQ(got.replies[3]["count"], 1);
  // An empty list is a valid request that sets nothing, not an error.
  EXPECT_EQ(got.replies[4]["count"], 0);
  const Json& info = got.replies[5];
  EXPECT_EQ(info["closed"], false);
  EXPECT_EQ(info["coldSolves"], 1);
  EXPECT_EQ(info["simCalls"], 1);
  EXPECT_EQ(info["lastSteps"], 4);
  // The pending state is the plant.x value set after the simulation; clear_state then brings the
  // count back to 0.
  EXPECT_EQ(info["pendingStates"], 1);
  EXPECT_EQ(info["sourceHash"], got.greeting["sourceHash"]);
  EXPECT_EQ(got.replies[6]["pendingStates"], 0);
  // The request said "quit", yet the reply names the operation "close": both words end the session
  // with the same closing line, which carries the final counters.
  EXPECT_EQ(got.lines[8],
            "{\"apiVersion\":\"kivo.session/v1\",\"coldSolves\":1,\"ok\":true,\"op\":\"close\",\"simCalls\":1,"
            "\"warmSolves\":0}");
}

TEST(SessionCommand, RequestErrorsAnswerAndTheLoopGoesOn) {
  struct Case {
    std::string line;
    // Null where no op text could be read: the line is not an object, has no string "op", or was
    // refused before its members were looked at.
    Json request;  // null or the op text
    std::string error;
  };
  const std::string unknown =
      "unknown op `Info` (expected set_param / set_state / set_params / set_states / clear_state / solve / simulate / "
      "predict / snapshot / restore / info / close)";
  // Some cases carry two mistakes to pin which is reported first: a bad "observe" wins over a
  // non-numeric "tspan" end and over a bad "horizon". The nesting offsets count from zero. In the
  // restore case, the 27 bytes before the first bracket include the opening brace, which is level
  // 1; the 256th bracket therefore opens level 257, at byte 27 + 255 = 282. With brackets alone,
  // the 257th sits at byte 256.
  const std::vector<Case> cases = {
      {"[1]", nullptr, "missing \"op\" (string)"},
      {"{\"op\":5}", nullptr, "missing \"op\" (string)"},
      {"\"solve\"", nullptr, "missing \"op\" (string)"},
      {"{}", nullptr, "missing \"op\" (string)"},
      {"{\"op\":\"Info\"}", "Info", unknown},
      {"{\"op\":\"set_param\",\"path\":\"plant.g\"}", "set_param",
       "set_param requires \"path\" (string) and \"value\" (number)"},
      {"{\"op\":\"set_state\",\"path\":1,\"value\":1}", "set_state",
       "set_state requires \"path\" (string) and \"value\" (number)"},
      {"{\"op\":\"set_states\",\"values\":{}}", "set_states", "missing \"values\" array"},
      {"{\"op\":\"set_params\",\"values\":[{\"path\":\"plant.g\",\"value\":1},{\"path\":3}]}", "set_params",
       "values[1].path is missing or not a string"},
      {"{\"op\":\"set_params\",\"values\":[{\"path\":\"plant.g\",\"value\":null}]}", "set_params",
       "values[0].value is missing or not a number"},
      {"{\"op\":\"simulate\",\"tspan\":[0,1,2]}", "simulate", "simulate requires \"tspan\": [t0, t1] (two numbers)"},
      {"{\"op\":\"simulate\"}", "simulate", "simulate requires \"tspan\": [t0, t1] (two numbers)"},
      {"{\"op\":\"simulate\",\"tspan\":[0,\"1\"]}", "simulate", "simulate \"tspan\" must be [t0, t1] with two numbers"},
      {"{\"op\":\"simulate\",\"tspan\":[0,\"1\"],\"observe\":[]}", "simulate", "\"observe\" must name at least one path"},
      {"{\"op\":\"simulate\",\"tspan\":[0,1],\"observe\":\"plant.x\"}", "simulate",
       "\"observe\" must be an array of symbol paths"},
      {"{\"op\":\"predict\",\"observe\":[\"plant.x\",1]}", "predict", "observe[1] is missing or not a string"},
      {"{\"op\":\"predict\",\"horizon\":\"x\",\"observe\":[\"plant.k\"]}", "predict",
       "session: observe path `plant.k` is not a variable of this document"},
      {"{\"op\":\"predict\"}", "predict", "predict requires \"horizon\" (number, > 0)"},
      {"{\"op\":\"predict\",\"horizon\":0}", "predict", "session: predict horizon must be finite and > 0 (got 0)"},
      {"{\"op\":\"simulate\",\"tspan\":[1,1]}", "simulate", "session: simulate tspan (1, 1) must have t1 > t0"},
      {"{\"op\":\"simulate\",\"tspan\":[0,1],\"steps\":0}", "simulate", "session: simulate needs steps >= 1"},
      {"{\"op\":\"set_param\",\"path\":\"plant.x\",\"value\":1}", "set_param",
       "session: `plant.x` is not a declared parameter (it is a variable; use set_state)"},
      {"{\"op\":\"restore\"}", "restore", "restore requires \"snapshot\" (object)"},
      {"{\"op\":\"restore\",\"snapshot\":{\"params\":[],\"state\":[]}}", "restore",
       "bad \"snapshot\" object: missing `docHash`"},
      // Ends that are finite but a length that is not.
      {"{\"op\":\"simulate\",\"tspan\":[-1e308,1e308]}", "simulate",
       "session: simulate tspan (-1" + std::string(308, '0') + ", 1" + std::string(308, '0') + ") must be finite"},
      // Nesting beyond 256 levels is refused before anything reads or copies it.
      {std::string(257, '[') + std::string(257, ']'), nullptr,
       "bad JSON: nesting deeper than 256 arrays and objects (at byte 256)"},
      {"{\"op\":\"restore\",\"snapshot\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}", nullptr,
       "bad JSON: nesting deeper than 256 arrays and objects (at byte 282)"},
      // Brackets inside strings do not nest.
      {"{\"op\":\"Info\",\"x\":\"" + std::string(1000, '[') + "\"}", "Info", unknown},
      // A line that is not UTF-8 is answered, and the next line is read.
      {"{\"op\":\"\xff\"}", nullptr, "bad JSON: the line is not valid UTF-8"},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  input += "{\"op\":\"info\"}";  // a last line without a line feed is served
  const Served got = serve_lines(input);
  ASSERT_TRUE(got.ok) << got.error;
  // One reply per case plus the closing info. Checking the count first keeps the indexing below
  // within bounds and shows that no bad line ended the session or was skipped.
  ASSERT_EQ(got.replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& r = got.replies[i];
    EXPECT_EQ(r["op"], "error") << cases[i].line;
    EXPECT_EQ(r["request"], cases[i].request) << cases[i].line;
    EXPECT_EQ(r["error"], cases[i].error) << cases[i].line;
    EXPECT_EQ(r["apiVersion"], "kivo.session/v1");
    EXPECT_EQ(r["engineVersion"], "1.9.4");
    EXPECT_TRUE(r["code"].is_string());
    // The hint may be null; the key just has to be present.
    EXPECT_TRUE(r.contains("hint"));
  }
  EXPECT_EQ(got.replies.back()["op"], "info");
  // The refused simulate and predict requests did not count as simulation calls.
  EXPECT_EQ(got.replies.back()["simCalls"], 0);

  const Served bad = serve_lines("{\"op\": \n");
  ASSERT_EQ(bad.replies.size(), 1u);
  EXPECT_TRUE(bad.replies[0]["request"].is_null());
  // rfind with position 0 is a starts-with test. The text after the prefix is left open, so the
  // wording of the syntax error is free to change.
  EXPECT_EQ(bad.replies[0]["error"].get<std::string>().rfind("bad JSON: ", 0), 0u);
}

TEST(SessionCommand, StepsThatAreNoUnsignedIntegerRunOneHundred) {
  // The second number is the expected point count, one more than the steps. 1e1 equals ten but is
  // written as a floating-point number, so it falls back to 100 steps like the others, while 7 is
  // taken and gives 8 points. A steps value of 0 is an unsigned integer and is refused instead, as
  // the error cases show.
  const std::vector<std::pair<std::string, int>> cases = {
      {"2.5", 101}, {"-3", 101}, {"\"10\"", 101}, {"null", 101}, {"1e1", 101}, {"7", 8},
  };
  std::string input;
  for (const auto& [steps, points] : cases) {
    input += "{\"op\":\"simulate\",\"tspan\":[0,1.5],\"steps\":" + steps + ",\"observe\":[\"plant.x\"]}\n";
  }
  // Without "steps" and "observe", predict uses the same 100 steps and returns both unknowns. It
  // runs after the simulations in the same session, so it reports itself as continued.
  input += "{\"op\":\"predict\",\"horizon\":2}\n";
  const Served got = serve_lines(input);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.replies.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got.replies[i]["points"], cases[i].second) << cases[i].first << ": " << got.lines[i + 1].substr(0, 200);
  }
  EXPECT_EQ(got.replies.back()["points"], 101);
  EXPECT_EQ(got.replies.back()["series"].size(), 2u);
  EXPECT_EQ(got.replies.back()["continued"], true);
}

TEST(SessionCommand, SnapshotsRestoreIntoASessionOfTheSameText) {
  const Served first = serve_lines(
      "{\"op\":\"set_param\",\"path\":\"plant.k\",\"value\":2}\n"
      "{\"op\":\"set_state\",\"path\":\"plant.x\",\"value\":1.25}\n"
      "{\"op\":\"simulate\",\"tspan\":[0,1],\"steps\":3}\n"
      "{\"op\":\"snapshot\"}\n");
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.replies.size(), 4u);
  const Json snap = first.replies[3]["snapshot"];
  const std::string text = snap.dump();
  // Positions of the quoted member names in the dumped text. A missing name gives npos, the
  // largest value, so a sorted list whose last entry is not npos proves that every name was found.
  std::vector<std::size_t> at;
  for (const char* m : {"coldSolves", "docHash", "lastSteps", "params", "simCalls", "simEnd", "state", "warmSolves"}) {
    at.push_back(text.find(std::string("\"") + m + "\""));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << text;
  EXPECT_EQ(snap["params"], Json::parse(R"([["plant.k",2.0]])"));
  // A state is stored by position, not by path: plant.x is entry 0. The value set before the
  // simulation is still listed after it, which is why the restored session reports one pending
  // state.
  EXPECT_EQ(snap["state"], Json::parse(R"([[0,1.25]])"));
  EXPECT_EQ(first.replies[3]["docHash"], snap["docHash"]);

  // The smallest snapshot accepted: the hash and two empty lists. The absent counters read as
  // zero.
  Json bare = Json::object();
  bare["docHash"] = snap["docHash"];
  bare["params"] = Json::array();
  bare["state"] = Json::array();
  // The same snapshot as an array, its members in the order docHash, params, simEnd, state,
  // coldSolves; the trailing ones are left out. The 4 is therefore the cold solve count that the
  // last info must show.
  const Json positional = Json::array({snap["docHash"], snap["params"], snap["simEnd"], snap["state"], 4});
  const std::string restore_lines = "{\"op\":\"restore\",\"snapshot\":" + snap.dump() + "}\n{\"op\":\"info\"}\n" +
                                    "{\"op\":\"restore\",\"snapshot\":" + bare.dump() + "}\n{\"op\":\"info\"}\n" +
                                    "{\"op\":\"restore\",\"snapshot\":" + positional.dump() + "}\n{\"op\":\"info\"}\n";
  const Served same = serve_lines(restore_lines);
  ASSERT_TRUE(same.ok) << same.error;
  ASSERT_EQ(same.replies.size(), 6u);
  EXPECT_EQ(same.replies[0]["ok"], true) << same.lines[1];
  EXPECT_EQ(same.replies[1]["simCalls"], 1);
  EXPECT_EQ(same.replies[1]["lastSteps"], 3);
  EXPECT_EQ(same.replies[1]["pendingStates"], 1);
  EXPECT_EQ(same.replies[2]["ok"], true) << same.lines[3];
  // The earlier restore had set this counter to 1, so a restore replaces the session's values and
  // does not merge into them.
  EXPECT_EQ(same.replies[3]["simCalls"], 0);
  EXPECT_EQ(same.replies[3]["pendingStates"], 0);
  EXPECT_EQ(same.replies[4]["ok"], true) << same.lines[5];
  EXPECT_EQ(same.replies[5]["coldSolves"], 4);

  // The model is the same and only the text differs, so the refusal comes from the document hash
  // alone.
  const Served other = serve_lines("{\"op\":\"restore\",\"snapshot\":" + snap.dump() + "}\n", "<kivo>other</kivo>");
  ASSERT_EQ(other.replies.size(), 1u);
  EXPECT_EQ(other.replies[0]["error"],
            "session: snapshot belongs to a different document (snapshot docHash " + std::to_string(doc_hash(kSource)) +
                ", session " + std::to_string(doc_hash("<kivo>other</kivo>")) + ")");

  // The hash is the right one, so the first two requests are refused for their own defect: a
  // repeated member and a negative counter. The others are an array of nine entries, more than the
  // eight members, and a string. The requests are written as text because a Json object cannot
  // hold the same key twice.
  const std::string hash = snap["docHash"].dump();
  const Served refused = serve_lines(
      "{\"op\":\"restore\",\"snapshot\":{\"docHash\":" + hash + ",\"params\":[],\"state\":[],\"state\":[]}}\n" +
      "{\"op\":\"restore\",\"snapshot\":{\"docHash\":" + hash + ",\"params\":[],\"state\":[],\"simCalls\":-1}}\n" +
      "{\"op\":\"restore\",\"snapshot\":[1,2,3,4,5,6,7,8,9]}\n" + "{\"op\":\"restore\",\"snapshot\":\"x\"}\n");
  ASSERT_EQ(refused.replies.size(), 4u);
  for (const Json& r : refused.replies) {
    EXPECT_EQ(r["error"].get<std::string>().rfind("bad \"snapshot\" object: ", 0), 0u) << r.dump();
    EXPECT_EQ(r["request"], "restore");
  }
}

TEST(SessionCommand, TheDocumentHashFollowsTheText) {
  EXPECT_EQ(doc_hash(kSource), doc_hash(std::string(kSource)));
  EXPECT_NE(doc_hash(kSource), doc_hash("<kivo>plant</kivo> "));
  // The 0xFF byte hashed after the source keeps these apart: the empty text is hashed as one such
  // byte, the text "\xff" as two.
  EXPECT_NE(doc_hash(""), doc_hash("\xff"));
}

TEST(SessionCommand, InputThatIsNotUtf8IsAnsweredAndTheSessionGoesOn) {
  // The byte 0xFF cannot occur in UTF-8. The line is refused as a whole, so the reply has a null
  // request, and the info lines on both sides show that the session was not disturbed.
  const Served got = serve_lines("{\"op\":\"info\"}\n{\"op\":\"\xff\"}\n{\"op\":\"info\"}\n");
  EXPECT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.replies.size(), 3u);
  EXPECT_EQ(got.replies[1]["error"], "bad JSON: the line is not valid UTF-8");
  EXPECT_TRUE(got.replies[1]["request"].is_null());
  EXPECT_EQ(got.replies[2]["op"], "info");
}

// A line longer than the cap is read to its end without being kept and
// answered; the lines around it are served. A line at the cap is served.
TEST(SessionCommand, ALineOverTheCapIsAnsweredAndTheSessionGoesOn) {
  // The request is 13 bytes, and 19 trailing spaces bring it to exactly 32. Whitespace counts
  // towards the length although it means nothing to the request.
  const std::string at_cap = "{\"op\":\"info\"}" + std::string(32 - 13, ' ');
  ASSERT_EQ(at_cap.size(), 32u);
  // At 120 bytes this is well-formed JSON that would be served under a larger cap, so the error it
  // gets is due to its length alone.
  const std::string over = "{\"op\":\"info\",\"x\":\"" + std::string(100, 'x') + "\"}";
  // The last long line has no line feed, so the input ends while it is being skipped; it must
  // still get its reply.
  std::istringstream in("{\"op\":\"info\"}\n" + over + "\n" + at_cap + "\n" + over + "\n{\"op\":\"info\"}\n" + over);
  std::ostringstream out;
  const auto r = serve(plant_with_unit(), "Plant", kSource, in, out, 32);
  ASSERT_TRUE(r.ok()) << r.error().render();
  std::istringstream lines(out.str());
  std::vector<Json> replies;
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
  ASSERT_EQ(replies.size(), 7u);  // the greeting and one reply per line
  const std::vector<std::string> ops = {"open", "info", "error", "info", "error", "info", "error"};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i]["op"], ops[i]);
    if (ops[i] != "error") continue;
    EXPECT_EQ(replies[i]["error"], "bad JSON: the line is longer than 32 bytes");
    EXPECT_TRUE(replies[i]["request"].is_null());
  }
  EXPECT_EQ(kMaxLineBytes, std::size_t{64} * 1024 * 1024);
}

// An array of many objects is parsed in one linear pass, and a repeated
// snapshot member is still found.
TEST(SessionCommand, ALineOfManyObjectsIsServed) {
  // The extra member "x" is one that info ignores, so the line must be parsed in full and then
  // answered normally. The 20,000 empty objects make it about 60 kB, far below the line cap.
  std::string many = "{\"op\":\"info\",\"x\":[";
  for (int i = 0; i < 20'000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}\n";
  const Served got = serve_lines(many);
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.replies.size(), 1u);
  EXPECT_EQ(got.replies[0]["op"], "info");
}

TEST(SessionCommand, NestingUpToTheLimitIsRead) {
  // The object is one level, its member 255 more: 256 in all.
  const Served got = serve_lines("{\"op\":\"info\",\"x\":" + std::string(255, '[') + std::string(255, ']') + "}\n");
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.replies.size(), 1u);
  EXPECT_EQ(got.replies[0]["op"], "info");
}

// c.x' = -c.x with c.y = c.x³: a state of 1e155 makes c.y overflow.
Flat cube() {
  Flat f;
  const SymId x = var(f, "c.x", VarRole::State, 1.0);
  const SymId y = var(f, "c.y", VarRole::Algebraic, 1.0);
  f.push_eq(eq(RExpr::der(x), RExpr::neg(S(x))));
  // For x = 1e155 the inner square is already 1e310, above the largest double of about 1.8e308, so
  // y becomes infinite while x itself is finite.
  f.push_eq(eq(S(y), RExpr::mul(S(x), RExpr::mul(S(x), S(x)))));
  return f;
}

TEST(SessionCommand, AStateValueThatCannotBeTakenIsRefusedNotDropped) {
  // Both ways of setting a state are tried with a value that cannot be evaluated. The info between
  // them and the accepted value shows that nothing was left pending, and the later set_state and
  // run show that the session still works.
  const Served got = serve_lines(
      "{\"op\":\"set_state\",\"path\":\"c.x\",\"value\":1e155}\n"
      "{\"op\":\"set_states\",\"values\":[{\"path\":\"c.x\",\"value\":-1e200}]}\n"
      "{\"op\":\"info\"}\n"
      "{\"op\":\"set_state\",\"path\":\"c.x\",\"value\":2}\n"
      "{\"op\":\"simulate\",\"tspan\":[0,1],\"steps\":2,\"observe\":[\"c.x\"]}\n",
      kSource, cube());
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(got.replies.size(), 5u);
  EXPECT_EQ(got.replies[0]["request"], "set_state");
  EXPECT_EQ(got.replies[0]["error"],
            "session: state `c.x` = 1e155 cannot be taken: the model does not evaluate to finite values from it "
            "(refused, nothing changed)");
  EXPECT_EQ(got.replies[1]["error"],
            "session: state `c.x` = -1e200 cannot be taken: the model does not evaluate to finite values from it "
            "(refused, nothing changed)");
  EXPECT_EQ(got.replies[2]["pendingStates"], 0);
  EXPECT_EQ(got.replies[3]["ok"], true);
  // The taken value is the start of the run.
  EXPECT_EQ(got.replies[4]["series"][0]["values"][0], 2.0);
}

TEST(SessionCommand, ADocumentThatFailsToLoadAnswersOnTheFirstLine) {
  // The process id in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::filesystem::path out = std::filesystem::temp_directory_path() /
                                    ("kivo_session_first_line_" + std::to_string(::getpid()));
  // Text already buffered must go to the real standard output before the descriptor is switched,
  // or it would land in the file ahead of the reply.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Checked before the switch, so a failed open returns with standard output still in place.
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const std::vector<std::string> argv = {"kivo", "session", "/nonexistent/kivo_no_such_document.kivo"};
  kivo_core::sink::Capture cap;  // the error line of standard error
  const int code = kivo::main(argv);
  // Pushes the command's buffered output into the file; after the descriptor is restored it would
  // go to the real output, and the first line read below could be empty.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::ifstream in(out);
  std::string first;
  std::getline(in, first);
  std::filesystem::remove(out);
  // The checks wait until standard output is restored and the file removed, so a failure is
  // printed where it can be seen and leaves no file behind.
  EXPECT_EQ(code, 1);
  const Json r = Json::parse(first);
  EXPECT_EQ(r["op"], "error");
  EXPECT_TRUE(r["request"].is_null());
  EXPECT_NE(r["error"].get<std::string>().find("kivo_no_such_document.kivo"), std::string::npos) << first;
}

}  // namespace
}  // namespace kivo::cmd_session
