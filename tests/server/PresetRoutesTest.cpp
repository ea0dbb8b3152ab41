// The preset routes of the REST API over a scripted router whose presets live in a settings
// file of their own: saving, listing, recalling (locked outputs, a smaller router, outputs
// already right), deleting, and the names and bodies that are refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ScriptedRouter.hpp"
#include "app/core/Presets.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/platform/SettingsStore.hpp"
#include "app/server/RestApi.hpp"
#include "app/server/PresetRoutes.hpp"

namespace zirido {
namespace {

using nlohmann::json;
using testing::ScriptedRouter;

class PresetRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    folder_ = std::filesystem::temp_directory_path() /
              ("zirido-presets-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
    router_ = makeRouter(8, 8);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A router whose presets are kept in the one settings file of this test.
  std::shared_ptr<ScriptedRouter> makeRouter(int inputs, int outputs) {
    auto router = std::make_shared<ScriptedRouter>(inputs, outputs, 4);
    router->keepPresetsIn(folder_ / "settings.json");
    for (int o = 0; o < outputs; ++o) router->driver()->route(o, o % inputs);
    return router;
  }

  std::optional<RestAnswer> call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return RestApi(router_, folder_).respond(method, path, body);
  }
  json answer(const std::string& method, const std::string& path, const std::string& body = {}) {
    const auto reply = call(method, path, body);
    EXPECT_TRUE(reply.has_value()) << method << " " << path;
    if (!reply) return nullptr;
    return json::parse(reply->body);
  }
  static json routes(std::initializer_list<std::pair<int, int>> pairs) {
    json list = json::array();
    for (const auto& [o, i] : pairs) list.push_back({{"output", o}, {"input", i}});
    return list;
  }
  static json error(const char* text) { return json{{"success", false}, {"error", text}}; }

  std::filesystem::path folder_;
  std::shared_ptr<ScriptedRouter> router_;
};

TEST_F(PresetRoutesTest, SavesListsReadsAndDeletes) {
  EXPECT_EQ(answer("GET", "presets"), json::array());

  const auto all = answer("PUT", "presets/Evening News", "{}");
  EXPECT_EQ(all["success"], true);
  EXPECT_EQ(all["outputs"].size(), 8u);
  EXPECT_EQ(all["outputs"][5], (json{{"output", 5}, {"input", 5}}));

  // Some outputs, named in any order and more than once: each once, in output order.
  EXPECT_EQ(answer("PUT", "presets/Studio%20B", R"({"outputs": [3, 0, 3]})"),
            (json{{"success", true}, {"name", "Studio%20B"}, {"outputs", routes({{0, 0}, {3, 3}})}}));
  EXPECT_EQ(answer("GET", "presets"), (json{"Evening News", "Studio%20B"}));
  EXPECT_EQ(answer("GET", "presets/Studio%20B"), (json{{"name", "Studio%20B"}, {"outputs", routes({{0, 0}, {3, 3}})}}));
  EXPECT_EQ(answer("GET", "Presets/Evening News")["outputs"].size(), 8u);

  // Saving again under a name replaces the preset.
  router_->driver()->route(0, 7);
  EXPECT_EQ(answer("PUT", "presets/Studio%20B", R"({"outputs": [0]})")["outputs"], routes({{0, 7}}));
  EXPECT_EQ(answer("GET", "presets/Studio%20B")["outputs"], routes({{0, 7}}));

  // Kept in the settings file: a router started anew over it finds them.
  router_ = makeRouter(8, 8);
  EXPECT_EQ(answer("GET", "presets"), (json{"Evening News", "Studio%20B"}));

  EXPECT_EQ(answer("DELETE", "presets/Evening News"), (json{{"success", true}}));
  EXPECT_FALSE(call("DELETE", "presets/Evening News").has_value());
  EXPECT_FALSE(call("GET", "presets/Evening News").has_value());
  EXPECT_EQ(answer("GET", "presets"), (json{"Studio%20B"}));
}

TEST_F(PresetRoutesTest, RefusesBadNamesBodiesAndRoutes) {
  const std::string longName(kMaxPresetNameLength + 1, 'x');
  struct Case {
    const char* what;
    std::string method, path, body;
    std::optional<json> answer;  // nothing: not found
  };
  const Case cases[] = {
      {"name too long", "PUT", "presets/" + longName, "{}", error("Invalid preset name")},
      {"control character", "PUT", "presets/a\tb", "{}", error("Invalid preset name")},
      {"outputs not a list", "PUT", "presets/a", R"({"outputs": 3})", error(kInvalidPresetOutputsError)},
      {"empty list", "PUT", "presets/a", R"({"outputs": []})", error(kInvalidPresetOutputsError)},
      {"not integers", "PUT", "presets/a", R"({"outputs": ["1"]})", error(kInvalidPresetOutputsError)},
      {"output beyond the router", "PUT", "presets/a", R"({"outputs": [8]})", error("Output index out of bounds")},
      {"negative output", "PUT", "presets/a", R"({"outputs": [-1]})", error("Output index out of bounds")},
      {"body not JSON", "PUT", "presets/a", "{", std::nullopt},
      {"body not an object", "PUT", "presets/a", "[1]", std::nullopt},
      {"unknown preset", "GET", "presets/none", "", std::nullopt},
      {"recall of an unknown preset", "POST", "presets/none/recall", "{}", std::nullopt},
      {"delete of an unknown preset", "DELETE", "presets/none", "", std::nullopt},
      {"recall spelt wrong", "POST", "presets/a/recal", "{}", std::nullopt},
      {"too deep", "POST", "presets/a/recall/x", "{}", std::nullopt},
      {"recall by GET", "GET", "presets/a/recall", "", std::nullopt},
      {"POST of the list", "POST", "presets", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reply = call(c.method, c.path, c.body);
    if (!c.answer) {
      EXPECT_FALSE(reply.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(json::parse(reply->body), *c.answer) << c.what;
  }
  // None of the refused saves left a preset behind.
  EXPECT_EQ(answer("GET", "presets"), json::array());
}

// Past a bound a save is refused with a status that says so, as soon as the body shows it.
TEST_F(PresetRoutesTest, SavesPastABoundAreRefusedWithTheirStatus) {
  const std::string deep = "{\"a\": " + std::string(200000, '[');  // refused before its end
  std::string nineOutputs = R"({"outputs": [0, 1, 2, 3, 4, 5, 6, 7, 0]})";
  std::string manyElsewhere = R"({"other": [)";
  for (int i = 0; i < 100; ++i) manyElsewhere += "1,";
  manyElsewhere += "1]}";
  struct Case {
    const char* what;
    std::string name, body;
    int status;
    std::string error;  // empty: saved
  };
  const std::string tooDeep = kPresetBodyTooDeepError;
  const Case cases[] = {
      {"nested in a member", "a", deep, 400, tooDeep},
      {"nested in the list", "a", R"({"outputs": [[0]]})", 400, tooDeep},
      {"object in the list", "a", R"({"outputs": [{"output": 0}]})", 400, tooDeep},
      {"more entries than outputs", "a", nineOutputs, 413, "A preset holds at most 8 outputs"},
      {"a long list elsewhere", "a", manyElsewhere, 413, "A preset holds at most 8 outputs"},
      {"a body over its size", "a", "{\"outputs\": [0]" + std::string(kMaxPresetBodyBytes, ' ') + "}", 413,
       kPresetBodyTooLargeError},
      {"a number past 64 bits", "a", R"({"outputs": [99999999999999999999]})", 200, kInvalidPresetOutputsError},
      {"the largest unsigned number", "a", R"({"outputs": [18446744073709551615]})", 200, "Output index out of bounds"},
      {"name of 129 bytes", std::string(129, 'n'), "{}", 400, kInvalidPresetNameError},
      {"name with a C1 control", "a\xC2\x85z", "{}", 400, kInvalidPresetNameError},
      {"name with DEL", "a\x7Fz", "{}", 400, kInvalidPresetNameError},
      {"name not UTF-8", "a\xFFz", "{}", 400, kInvalidPresetNameError},
      {"name cut in a sequence", "caf\xC3", "{}", 400, kInvalidPresetNameError},
      {"overlong UTF-8", "\xC0\xAF", "{}", 400, kInvalidPresetNameError},
      {"surrogate", "\xED\xA0\x80", "{}", 400, kInvalidPresetNameError},
      {"as many entries as outputs", "b", R"({"outputs": [0, 1, 2, 3, 4, 5, 6, 7]})", 200, ""},
      {"name of 128 bytes", std::string(128, 'n'), R"({"outputs": [1]})", 200, ""},
      {"name of UTF-8 text", "Caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xAC", R"({"outputs": [1]})", 200, ""},
      {"flat members beside", "c", R"({"outputs": [1], "note": {"a": 1}, "list": [1, 2]})", 200, ""},
  };
  for (const auto& c : cases) {
    const auto reply = call("PUT", "presets/" + c.name, c.body);
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    const auto body = json::parse(reply->body);
    if (c.error.empty())
      EXPECT_EQ(body["success"], true) << c.what;
    else
      EXPECT_EQ(body, error(c.error.c_str())) << c.what;
  }
  EXPECT_EQ(answer("GET", "presets").size(), 4u);
}

TEST_F(PresetRoutesTest, AtMostFiveHundredPresets) {
  for (std::size_t i = 0; i < kMaxPresets; ++i)
    ASSERT_EQ(call("PUT", "presets/p" + std::to_string(i), R"({"outputs": [0]})")->status, 200) << i;
  const auto refused = call("PUT", "presets/one more", "{}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(json::parse(refused->body), error(kTooManyPresetsError));
  // One already there may still be saved again, and a deletion makes room.
  EXPECT_EQ(call("PUT", "presets/p7", "{}")->status, 200);
  EXPECT_EQ(answer("DELETE", "presets/p0"), (json{{"success", true}}));
  EXPECT_EQ(call("PUT", "presets/one more", "{}")->status, 200);
  EXPECT_EQ(answer("GET", "presets").size(), kMaxPresets);
}

// Each preset is one text in the settings file; the lists of earlier versions are read as well,
// and hand-edited routes, names and values that are not right are left out.
TEST_F(PresetRoutesTest, SettingsFileFormsAndHandEdits) {
  const auto file = folder_ / "settings.json";
  std::ofstream(file) << R"({"Presets": {
      "old": [{"output": 1, "input": 2}, {"output": 0, "input": 5}, {"output": 1, "input": 3},
              {"output": "x", "input": 1}, {"output": 2000, "input": 1}, 7],
      "text": "3:1 0:2 bad 9999999:1 0:7 -1:2 4:+1  5:6",
      "bad/name": "0:1",
      "not a preset": 5}})";
  router_ = makeRouter(8, 8);
  EXPECT_EQ(answer("GET", "presets"), (json{"old", "text"}));
  EXPECT_EQ(answer("GET", "presets/old")["outputs"], routes({{0, 5}, {1, 2}}));
  EXPECT_EQ(answer("GET", "presets/text")["outputs"], routes({{0, 2}, {3, 1}, {5, 6}}));

  ASSERT_EQ(answer("PUT", "presets/new", R"({"outputs": [6, 2]})")["success"], true);
  const auto stored = json::parse(std::ifstream(file))["Presets"];
  EXPECT_EQ(stored, (json{{"new", "2:2 6:6"}, {"old", "0:5 1:2"}, {"text", "0:2 3:1 5:6"}}));

  // Whoever else sets the value, the next read sees it.
  SettingsStore settings(folder_ / "other.json");
  PresetStore store(settings);
  EXPECT_TRUE(store.save("a", {{0, 1}}));
  EXPECT_EQ(store.names(), (std::vector<std::string>{"a"}));
  settings.set(keys::kPresets, json{{"b", "1:2"}});
  EXPECT_EQ(store.names(), (std::vector<std::string>{"b"}));
  EXPECT_EQ(store.preset("b"), (Preset{{1, 2}}));
  EXPECT_FALSE(store.preset("a").has_value());
}

TEST_F(PresetRoutesTest, RecallSwitchesWhatDiffersInOrderAndSkipsLockedOutputs) {
  ASSERT_EQ(answer("PUT", "presets/show", "{}")["success"], true);
  // Outputs 1, 4 and 6 move away; 4 is then locked; 2 moves and comes back.
  router_->driver()->route(1, 7);
  router_->driver()->route(4, 0);
  router_->driver()->route(6, 3);
  router_->setLocked(4, true);
  const auto before = router_->driver()->switches().size();

  const auto reply = answer("POST", "presets/show/recall", "{}");
  EXPECT_EQ(reply, (json{{"success", true},
                         {"switched", routes({{1, 1}, {6, 6}})},
                         {"skipped", json::array({{{"output", 4}, {"input", 4}, {"reason", "locked"}}})},
                         {"unchanged", 5}}));
  const auto switches = router_->driver()->switches();
  ASSERT_EQ(switches.size(), before + 2);
  EXPECT_EQ(switches[before], std::make_pair(1, 1));
  EXPECT_EQ(switches[before + 1], std::make_pair(6, 6));
  EXPECT_EQ(router_->driver()->outputState(4), 0);  // the locked output kept its input

  // A second recall finds nothing left to do but the locked output.
  const auto again = answer("POST", "presets/show/recall", "{}");
  EXPECT_EQ(again["switched"], json::array());
  EXPECT_EQ(again["skipped"].size(), 1u);
  EXPECT_EQ(router_->driver()->switches().size(), before + 2);
}

TEST_F(PresetRoutesTest, RecallOntoASmallerRouterSkipsWhatItLacks) {
  for (int o = 0; o < 8; ++o) router_->driver()->route(o, 7 - o);
  ASSERT_EQ(answer("PUT", "presets/big", "{}")["success"], true);

  // The same settings file, now over a router of 4 inputs and 6 outputs, all on input 0.
  router_ = makeRouter(4, 6);
  for (int o = 0; o < 6; ++o) router_->driver()->route(o, 0);
  const auto reply = answer("POST", "presets/big/recall", "{}");
  EXPECT_EQ(reply["switched"], routes({{4, 3}, {5, 2}}));
  EXPECT_EQ(reply["skipped"], (json{{{"output", 0}, {"input", 7}, {"reason", "no such input"}},
                                    {{"output", 1}, {"input", 6}, {"reason", "no such input"}},
                                    {{"output", 2}, {"input", 5}, {"reason", "no such input"}},
                                    {{"output", 3}, {"input", 4}, {"reason", "no such input"}},
                                    {{"output", 6}, {"input", 1}, {"reason", "no such output"}},
                                    {{"output", 7}, {"input", 0}, {"reason", "no such output"}}}));
  EXPECT_EQ(reply["unchanged"], 0);
}

TEST_F(PresetRoutesTest, FailuresAreNeverReportedAsSwitches) {
  ASSERT_EQ(answer("PUT", "presets/p", R"({"outputs": [2, 3]})")["success"], true);
  router_->driver()->route(2, 5);
  router_->driver()->route(3, 5);

  // A router that does not take switches: each one is reported as skipped with the reason.
  router_->driver()->setSwitchResult(false);
  auto reply = answer("POST", "presets/p/recall", "{}");
  EXPECT_EQ(reply["switched"], json::array());
  EXPECT_EQ(reply["skipped"], (json{{{"output", 2}, {"input", 2}, {"reason", kSwitchFailedError}},
                                    {{"output", 3}, {"input", 3}, {"reason", kSwitchFailedError}}}));

  // Not connected: nothing reaches the driver.
  router_->driver()->setSwitchResult(true);
  router_->driver()->setConnectedFlag(false);
  const auto before = router_->driver()->switches().size();
  reply = answer("POST", "presets/p/recall", "{}");
  EXPECT_EQ(reply["skipped"][0]["reason"], kRouterNotConnectedError);
  EXPECT_EQ(router_->driver()->switches().size(), before);

  // Nothing to save from a router that has reported no routing.
  router_->driver()->route(0, -1);
  EXPECT_EQ(answer("PUT", "presets/q", R"({"outputs": [0]})"), error(kNothingToSaveError));
}

TEST_F(PresetRoutesTest, ARouterWithoutSettingsHasNoPresets) {
  router_ = std::make_shared<ScriptedRouter>(4, 4);
  EXPECT_EQ(answer("GET", "presets"), json::array());
  EXPECT_EQ(answer("PUT", "presets/a", "{}"), error(kNoPresetsError));
  EXPECT_FALSE(call("POST", "presets/a/recall", "{}").has_value());
}

// The switch of one output through the REST API is not an operator's panel: it switches a
// locked output all the same.
TEST_F(PresetRoutesTest, SwitchOfOneOutputIgnoresLocks) {
  router_->setLocked(2, true);
  EXPECT_EQ(answer("PUT", "outputs/2", R"({"input": 6})"), (json{{"success", true}}));
  EXPECT_EQ(router_->driver()->outputState(2), 6);
}

}  // namespace
}  // namespace zirido
