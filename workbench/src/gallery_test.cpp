// The example gallery: twelve records, and every document accepted by the
// built `kivo` in its mode with the run handler's own arguments.
#include "gallery.hpp"

#include <set>

#include <gtest/gtest.h>

#include "json.hpp"
#include "run.hpp"
#include "test_support.hpp"

namespace kivo_vantle {
namespace {

// Checks the built-in examples in two passes: first the records themselves, then a run of each
// document. The record test fixes the count at twelve and the fields that differ by mode. The
// parameterised test takes an index into example_cases(), builds the request body for handle_run,
// and looks up the default plot variables in the reply. The suite's index range relies on the
// count the first test asserts.
TEST(Gallery, RecordsAreComplete) {
  const auto& cases = example_cases();
  ASSERT_EQ(cases.size(), 12u);
  std::set<std::string> ids;
  for (const ExampleCase& c : cases) {
    SCOPED_TRACE(c.id);
    // insert reports false for a repeated id; ids also become test names further down, which must
    // be unique.
    EXPECT_TRUE(ids.insert(c.id).second);
    EXPECT_EQ(c.filename, c.id + ".kivo");
    EXPECT_FALSE(c.source.empty());
    if (c.mode == "solve") {
      EXPECT_EQ(c.default_tspan, "");
      EXPECT_EQ(c.default_steps, 0u);
    } else {
      EXPECT_EQ(c.mode, "simulate");
      EXPECT_NE(c.default_tspan, "");
      EXPECT_GT(c.default_steps, 0u);
    }
    for (const std::string& var : c.default_plot_vars) {
      // The part before the first dot names the instance; without a dot find returns npos and the
      // whole name is used.
      std::string instance = var.substr(0, var.find('.'));
      EXPECT_NE(c.source.find("<instance name=\"" + instance + "\""), std::string::npos) << var;
    }
  }
}

class GalleryRun : public ::testing::TestWithParam<size_t> {};

TEST_P(GalleryRun, RunsThroughKivoInItsMode) {
  const ExampleCase& c = example_cases()[GetParam()];
  VantleConfig config;
  config.program_path = KIVO_BIN;
  config.found = true;
  // json_string escapes the quotes and line breaks of the source, so the document survives inside
  // the body.
  std::string body = "{\"action\":" + json_string(c.mode) + ",\"filename\":" + json_string(c.filename) +
                     ",\"source\":" + json_string(c.source) + ",\"tspan\":" + json_string(c.default_tspan) +
                     ",\"steps\":" + std::to_string(c.default_steps) + ",\"timeout_sec\":120}";
  std::string text = handle_run(body, config);
  auto reply = parse_json(text);
  ASSERT_TRUE(reply);
  const JsonValue* ok = reply->find("ok");
  ASSERT_TRUE(ok && ok->is_bool());
  EXPECT_TRUE(ok->boolean) << get_string(*reply, "stderr").value_or("") << get_string(*reply, "stdout").value_or("");
  std::set<std::string> names;
  if (c.mode == "solve") {
    for (const JsonValue& v : reply->find("steady_vars")->items) names.insert(get_string(v, "path").value_or(""));
  } else {
    const JsonValue* series = reply->find("series");
    ASSERT_TRUE(series && series->is_object()) << text.substr(0, 2000);
    for (const JsonValue& col : series->find("columns")->items) names.insert(get_string(col, "name").value_or(""));
  }
  for (const std::string& var : c.default_plot_vars) EXPECT_TRUE(names.count(var)) << var;
}

INSTANTIATE_TEST_SUITE_P(Examples, GalleryRun, ::testing::Range<size_t>(0, 12),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string id = example_cases()[info.param].id;
                           // Test names may hold letters, digits and underscores only, so an id
                           // such as a-b becomes a_b.
                           for (char& ch : id) {
                             if (ch == '-') ch = '_';
                           }
                           return id;
                         });

}  // namespace
}  // namespace kivo_vantle
