// The REST API as a plain function from method, path and body to an answer, over a scripted
// router: no sockets.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/ScriptedRouter.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/RestApi.hpp"

namespace zirido {
namespace {

using nlohmann::json;
using testing::ScriptedRouter;

class RestApiTest : public ::testing::Test {
 protected:
  // Each test sees logging echo to standard error turned off, so the console lines the tests
  // provoke are kept out of the test output.
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    // The folder name joins the process id and the test's name, so concurrent test processes and
    // the tests of one run never share resource files.
    resources_ = std::filesystem::temp_directory_path() /
                 ("zirido-rest-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(resources_);
    // These three files are the resource folder's contents that FilesOfTheResourceFolder expects
    // to be served byte for byte.
    write("index.html", "<!doctype html><title>page</title>");
    write("api.html", "<!doctype html><title>api</title>");
    write("jquery-2.1.0.min.js", "/*! jQuery v2.1.0 */");
    // Sixteen inputs and outputs; the third argument is the connection method, which the Info
    // test's table maps to "bmd-videohub" for 2.
    router_ = std::make_shared<ScriptedRouter>(16, 16, 2);
  }
  // Removes the folder with every file written into it, including ones a test changed or deleted.
  void TearDown() override { std::filesystem::remove_all(resources_); }

  void write(const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes exactly as given; the temporary stream closes at the end of the
    // statement, so the file is complete before the next request reads it.
    std::ofstream(resources_ / name, std::ios::binary) << content;
  }

  // A fresh RestApi per request over the current router_ and folder, so a test that replaces
  // router_ is answered from the new router at once.
  RestApi api() const { return RestApi(router_, resources_); }
  std::optional<RestAnswer> get(const std::string& path) const { return api().respond("GET", path, {}); }
  std::optional<RestAnswer> put(const std::string& path, const std::string& body) const {
    return api().respond("PUT", path, body);
  }
  // Besides parsing, checks that every answer taken through here is marked as JSON; a missing
  // answer yields null after the failed expectation.
  static json parsed(const std::optional<RestAnswer>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return nullptr;
    EXPECT_EQ(answer->contentKind, ContentKind::json);
    return json::parse(answer->body);
  }
  static json error(const char* text) { return json{{"success", false}, {"error", text}}; }

  std::filesystem::path resources_;
  std::shared_ptr<ScriptedRouter> router_;
};

// Each case pairs a request path with the file content and content kind expected back.
TEST_F(RestApiTest, FilesOfTheResourceFolder) {
  struct Case {
    const char* path;
    const char* content;
    ContentKind kind;
  };
  // The empty path serves index.html, and file names match in any letter case.
  const Case cases[] = {
      {"", "<!doctype html><title>page</title>", ContentKind::html},
      {"index.html", "<!doctype html><title>page</title>", ContentKind::html},
      {"INDEX.HTML", "<!doctype html><title>page</title>", ContentKind::html},
      {"api.html", "<!doctype html><title>api</title>", ContentKind::html},
      {"Api.Html", "<!doctype html><title>api</title>", ContentKind::html},
      {"jquery-2.1.0.min.js", "/*! jQuery v2.1.0 */", ContentKind::javascript},
  };
  for (const auto& c : cases) {
    const auto answer = get(c.path);
    ASSERT_TRUE(answer.has_value()) << c.path;
    EXPECT_EQ(answer->body, c.content) << c.path;
    EXPECT_EQ(answer->contentKind, c.kind) << c.path;
  }
  // Looked up on every request: a changed file is served changed, a missing one is not found.
  write("index.html", "changed");
  // The changed content shows on the next request, so files are not cached between requests.
  EXPECT_EQ(get("")->body, "changed");
  std::filesystem::remove(resources_ / "api.html");
  // A file removed from the folder is reported as not found rather than as an error document.
  EXPECT_FALSE(get("api.html").has_value());
}

// Pairs of connection method and the name the info document reports for it.
TEST_F(RestApiTest, Info) {
  const struct {
    int method;
    const char* name;
  } methods[] = {{0, "serial"}, {1, "tcp"}, {2, "bmd-videohub"}, {3, "aja-kumo"}, {4, "bmd-videohub-static"},
                 {5, "swp08"}, {-1, "unknown"}, {6, "unknown"}};
  // Both -1 and 6 fall outside the known methods and report "unknown".
  for (const auto& m : methods) {
    // Twelve inputs and eight outputs, so the counts in the answer prove they come from the router
    // and not from the fixture's sixteen.
    router_ = std::make_shared<ScriptedRouter>(12, 8, m.method);
    EXPECT_EQ(parsed(get("info")), (json{{"numberOfInputs", 12}, {"numberOfOutputs", 8}, {"connected", true},
                                         {"REST version", 1}, {"connection", m.name}}));
  }
  // Compared in lower case.
  EXPECT_EQ(parsed(get("Info"))["numberOfInputs"], 12);
  EXPECT_EQ(parsed(get("INFO"))["numberOfOutputs"], 8);
  // The "connected" member follows the driver's flag on each request.
  router_->driver()->setConnectedFlag(false);
  EXPECT_EQ(parsed(get("info"))["connected"], false);
}

TEST_F(RestApiTest, WithoutARouterEverythingIsEmpty) {
  // A router made with no arguments has no inputs, no outputs and is not connected.
  router_ = std::make_shared<ScriptedRouter>();
  EXPECT_EQ(parsed(get("info")), (json{{"numberOfInputs", 0}, {"numberOfOutputs", 0}, {"connected", false},
                                       {"REST version", 1}, {"connection", "unknown"}}));
  EXPECT_EQ(parsed(get("inputs")), json::array());
  EXPECT_EQ(parsed(get("outputs")), json::array());
  EXPECT_EQ(parsed(get("inputs/0")), error("Index out of bounds"));
  EXPECT_EQ(parsed(get("outputs/0")), error("Index out of bounds"));
  // A switch refusal names the output, while the reads above use the shorter "Index out of bounds"
  // text.
  EXPECT_EQ(parsed(put("outputs/0", R"({"input": 0})")), error("Output index out of bounds"));
}

TEST_F(RestApiTest, ListsOfInputsAndOutputs) {
  router_ = std::make_shared<ScriptedRouter>(3, 2);
  // The label holds markup and quotes to show it is returned as given, with no HTML escaping.
  router_->setInputLabel(1, "Camera <b>2</b> & \"friends\"");
  // The driver works in zero-based indices; the answer shows input 3 for input index 2, since
  // inputs are reported one-based.
  router_->driver()->route(1, 2);
  EXPECT_EQ(parsed(get("inputs")),
            (json{{{"label", "Input 1"}}, {{"label", "Camera <b>2</b> & \"friends\""}}, {{"label", "Input 3"}}}));
  EXPECT_EQ(parsed(get("outputs")), (json{{{"label", "Output 1"}, {"input", 1}, {"locked", false}},
                                          {{"label", "Output 2"}, {"input", 3}, {"locked", false}}}));
  // The operator's locks show in the list; a lock list shorter than the outputs leaves the rest unlocked.
  router_->setLocked(0, true);
  // Output 0's lock shows; the router has two outputs, and the second stays unlocked.
  EXPECT_EQ(parsed(get("outputs")), (json{{{"label", "Output 1"}, {"input", 1}, {"locked", true}},
                                          {{"label", "Output 2"}, {"input", 3}, {"locked", false}}}));
}

TEST_F(RestApiTest, SingleInputsAndOutputs) {
  // Output 2 on input index 0 reads back as input 1.
  router_->driver()->route(2, 0);
  // An unknown routing of -1 reads back as input 0.
  router_->driver()->route(3, -1);  // routing not learnt
  router_->driver()->route(15, 15);
  router_->setOutputLabel(2, "Monitor");
  router_->setLocked(15, true);
  struct Case {
    const char* path;
    json answer;
  };
  // Trailing path segments after a valid index are ignored; indices must be canonical decimal, so
  // leading zeros, signs, spaces, fractions and values past 32 bits are all refused as out of
  // bounds.
  const Case cases[] = {
      {"outputs/2", {{"label", "Monitor"}, {"input", 1}, {"locked", false}}},
      {"OUTPUTS/2", {{"label", "Monitor"}, {"input", 1}, {"locked", false}}},
      {"outputs/3", {{"label", "Output 4"}, {"input", 0}, {"locked", false}}},
      {"outputs/15", {{"label", "Output 16"}, {"input", 16}, {"locked", true}}},
      {"outputs/2/ignored/too", {{"label", "Monitor"}, {"input", 1}, {"locked", false}}},
      {"outputs/16", error("Index out of bounds")},
      {"outputs/-1", error("Index out of bounds")},
      {"outputs/02", error("Index out of bounds")},
      {"outputs/+2", error("Index out of bounds")},
      {"outputs/2.0", error("Index out of bounds")},
      {"outputs/ 2", error("Index out of bounds")},
      {"outputs/x", error("Index out of bounds")},
      {"outputs/99999999999", error("Index out of bounds")},
      {"inputs/0", {{"label", "Input 1"}}},
      {"inputs/15", {{"label", "Input 16"}}},
      {"inputs/16", error("Index out of bounds")},
      {"inputs/03", error("Index out of bounds")},
      {"inputs/-1", error("Index out of bounds")},
      {"inputs/-0", error("Index out of bounds")},
      {"inputs/2147483648", error("Index out of bounds")},
  };
  // Each case is checked independently, with the path named in any failure.
  for (const auto& c : cases) EXPECT_EQ(parsed(get(c.path)), c.answer) << c.path;
}

TEST_F(RestApiTest, CanonicalIndex) {
  // Only a plain decimal with no leading zero, no plus sign, no "-0" and a value inside the 32-bit
  // signed range is accepted; "2147483648" is one past the maximum and is refused.
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> cases = {
      {"0", 0}, {"3", 3}, {"-1", -1}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"03", std::nullopt}, {"+3", std::nullopt}, {"3.0", std::nullopt}, {" 3", std::nullopt}, {"3 ", std::nullopt},
      {"-0", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt}, {"12345678901", std::nullopt}, {"1e3", std::nullopt}};
  for (const auto& [text, value] : cases) EXPECT_EQ(canonicalIndex(text), value) << text;
}

TEST_F(RestApiTest, UnknownRoutesAndMethodsAreNotFound) {
  // Paths that only start like a route, a file that does not exist and paths leaving or naming the
  // resource folder all give no answer.
  for (const char* path : {"nothing", "infos", "info/x", "outputsx", "favicon.ico", "../index.html", "Resources/index.html"})
    EXPECT_FALSE(get(path).has_value()) << path;
  // Methods other than GET and PUT, and a lower-case "get", are not found, so the method is
  // compared exactly.
  for (const char* method : {"POST", "DELETE", "OPTIONS", "HEAD", "get"})
    EXPECT_FALSE(api().respond(method, "info", {}).has_value()) << method;
  // PUT is only routed for outputs; info and inputs have no PUT.
  EXPECT_FALSE(put("info", R"({"input": 0})").has_value());
  EXPECT_FALSE(put("inputs/1", R"({"input": 0})").has_value());
}

TEST_F(RestApiTest, SwitchReachesTheDriverAndTheCache) {
  // The capture collects console lines written while it lives, for the two checks at the end.
  ConsoleLog::Capture capture;
  EXPECT_EQ(parsed(put("outputs/2", R"({"input": 0})")), (json{{"success", true}}));
  // The body's input 0 reaches the driver as a zero-based index for output 2.
  EXPECT_EQ(router_->driver()->switches(), (std::vector<std::pair<int, int>>{{2, 0}}));
  // Read back one-based: input index 0 becomes 1.
  EXPECT_EQ(parsed(get("outputs/2"))["input"], 1);
  EXPECT_TRUE(capture.contains("Received REST request to switch output 2 to input 0"));
  // Both log lines use zero-based indices; the starting routing of output 2 is input 0.
  EXPECT_TRUE(capture.contains("Asked to switch output 2 (from REST or AppleScript) from input 0 to input 0"));
}

TEST_F(RestApiTest, SwitchAnswersBeforeTheRouterConfirms) {
  // A driver that does not report the new routing: the output object's cache shows the request.
  router_->driver()->setApplySwitches(false);
  EXPECT_EQ(parsed(put("outputs/4", R"({"input": 9})")), (json{{"success", true}}));
  // The driver still holds input 0 for output 4.
  EXPECT_EQ(router_->driver()->outputState(4), 0);
  // Yet the REST answer reports 10, the requested index 9 plus one, from the output's cached
  // request.
  EXPECT_EQ(parsed(get("outputs/4"))["input"], 10);
}

// A switch that cannot reach the router, or that the driver reports as failed, is answered
// as an error (status 200 like the other errors) and the cached input stays as it was.
TEST_F(RestApiTest, SwitchThatDoesNotReachTheRouterIsAnError) {
  // Not connected: the switch never reaches the driver, as the empty switch list below shows.
  router_->driver()->setConnectedFlag(false);
  EXPECT_EQ(parsed(put("outputs/3", R"({"input": 5})")),
            (json{{"success", false}, {"error", "The router is not connected"}}));
  EXPECT_TRUE(router_->driver()->switches().empty());
  // Input 1 is the unchanged starting routing, index 0, read one-based.
  EXPECT_EQ(parsed(get("outputs/3"))["input"], 1);

  router_->driver()->setConnectedFlag(true);
  // Now the switch reaches the driver, which is recorded below, but reports failure.
  router_->driver()->setSwitchResult(false);
  EXPECT_EQ(parsed(put("outputs/3", R"({"input": 5})")),
            (json{{"success", false}, {"error", "The router did not take the switch"}}));
  EXPECT_EQ(router_->driver()->switches(), (std::vector<std::pair<int, int>>{{3, 5}}));
  // The failed switch left the cached input at its starting value.
  EXPECT_EQ(parsed(get("outputs/3"))["input"], 1);
}

// The console line names the output switched, the path's, whatever "output" the body holds.
TEST_F(RestApiTest, SwitchLogsAndSwitchesThePathsOutput) {
  ConsoleLog::Capture capture;
  // The body's "output" of 7 is ignored; only the path's 2 counts.
  EXPECT_EQ(parsed(put("outputs/2", R"({"input": 5, "output": 7})")), (json{{"success", true}}));
  EXPECT_EQ(router_->driver()->switches(), (std::vector<std::pair<int, int>>{{2, 5}}));
  EXPECT_TRUE(capture.contains("Received REST request to switch output 2 to input 5"));
  EXPECT_FALSE(capture.contains("switch output 7"));
}

TEST_F(RestApiTest, SwitchBodies) {
  // Each case gives a body for a PUT to outputs/1, the answer expected or none for not found, the
  // input index reached or none, and an optional log line.
  struct Case {
    std::string body;
    std::optional<json> answer;  // none: not found
    std::optional<int> switchedTo;
    std::optional<std::string> logged = std::nullopt;
  };
  const json ok = {{"success", true}};
  const json badInput = error("Input index out of bounds");
  // Numbers are truncated toward zero, strings are read from their leading digits with anything
  // after ignored and no digits giving 0, and out-of-range values, null, booleans, lists and
  // objects are refused; a repeated key takes its last value, keys match in exact case, and bodies
  // that are not a well-formed JSON object, including one nested 100000 deep at the top, are not
  // found, while the same depth inside another member does not stop the switch.
  const std::vector<Case> cases = {
      {R"({"input": 3})", ok, 3},
      {R"({"input": 3.99})", ok, 3},
      {R"({"input": -0.5})", ok, 0},
      {R"({"input": "7"})", ok, 7},
      {R"({"input": " 7 apples"})", ok, 7},
      {R"({"input": "apples"})", ok, 0},
      {R"({"input": ""})", ok, 0},
      {R"({"input": 1e0})", ok, 1},
      {R"({"input": 15})", ok, 15},
      {R"({"input": 16})", badInput, std::nullopt},
      {R"({"input": -1})", badInput, std::nullopt},
      {R"({"input": "-1"})", badInput, std::nullopt},
      {R"({"input": 1e300})", badInput, std::nullopt},
      {R"({"input": -1e300})", badInput, std::nullopt},
      {R"({"input": 18446744073709551615})", badInput, std::nullopt},
      {R"({"input": "99999999999999999999999"})", badInput, std::nullopt},
      {R"({"input": 4294967296})", badInput, std::nullopt},
      {R"({"input": null})", badInput, std::nullopt},
      {R"({"input": true})", badInput, std::nullopt},
      {R"({"input": false})", badInput, std::nullopt},
      {R"({"input": [1]})", badInput, std::nullopt},
      {R"({"input": {"input": 1}})", badInput, std::nullopt},
      {R"({"input": 1, "input": 2})", ok, 2},
      {R"({"other": {"input": 1}, "input": 4})", ok, 4},
      {R"({"input": 2, "output": "12x"})", ok, 2, "Received REST request to switch output 1 to input 2"},
      {R"({"input": 2, "output": [3]})", ok, 2, "Received REST request to switch output 1 to input 2"},
      {R"({"input": 2, "output": 99999999999})", ok, 2, "Received REST request to switch output 1 to input 2"},
      {R"({"input": 2, "output": -3.7})", ok, 2, "Received REST request to switch output 1 to input 2"},
      {R"({"nothing": 1})", std::nullopt, std::nullopt},
      {R"({"Input": 1})", std::nullopt, std::nullopt},
      {R"({"sub": {"input": 1}})", std::nullopt, std::nullopt},
      {R"([{"input": 1}])", std::nullopt, std::nullopt},
      {R"("input")", std::nullopt, std::nullopt},
      {R"(3)", std::nullopt, std::nullopt},
      {R"(null)", std::nullopt, std::nullopt},
      {R"({"input": 1)", std::nullopt, std::nullopt},
      {R"({"input": 1} trailing)", std::nullopt, std::nullopt},
      {"{\"input\": \"\xff\"}", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt, std::nullopt},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ", \"input\": 6}", ok, 6},
  };
  for (const auto& c : cases) {
    // A fresh router per case, so the switch list starts empty and one case cannot affect the
    // next.
    router_ = std::make_shared<ScriptedRouter>(16, 16);
    ConsoleLog::Capture capture;
    const auto answer = put("outputs/1", c.body);
    // Bodies run to 200000 characters, so only their first 60 label a failure.
    const auto label = c.body.substr(0, 60);
    // Not found and answered must match before the answer itself is compared.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << label;
    if (answer) {
      EXPECT_EQ(parsed(answer), *c.answer) << label;
    }
    const auto switches = router_->driver()->switches();
    // A successful switch is exactly one switch of output 1 to the expected input; every other
    // case leaves the driver untouched.
    if (c.switchedTo) {
      EXPECT_EQ(switches, (std::vector<std::pair<int, int>>{{1, *c.switchedTo}})) << label;
    } else {
      EXPECT_TRUE(switches.empty()) << label;
    }
    if (c.logged) {
      EXPECT_TRUE(capture.contains(*c.logged)) << label;
    }
  }
}

TEST_F(RestApiTest, SwitchChecksTheOutputBeforeTheBody) {
  // Output 99 of 16 is refused before the body is looked at, even a body that is not JSON.
  EXPECT_EQ(parsed(put("outputs/99", "not json")), error("Output index out of bounds"));
  EXPECT_EQ(parsed(put("outputs/16", R"({"input": 0})")), error("Output index out of bounds"));
  EXPECT_EQ(parsed(put("outputs/-1", R"({"input": 0})")), error("Output index out of bounds"));
  // The path's output index must also be canonical, so "01" is refused like "-1".
  EXPECT_EQ(parsed(put("outputs/01", R"({"input": 0})")), error("Output index out of bounds"));
  // The route name matches in any letter case, and only this request switches.
  EXPECT_EQ(parsed(put("OUTPUTS/1", R"({"input": 0})")), (json{{"success", true}}));
  EXPECT_EQ(router_->driver()->switches().size(), 1u);
}

TEST_F(RestApiTest, LabelsThatAreNotUtf8AreMendedNotRefused) {
  // The label carries a byte that is not valid UTF-8.
  router_->setOutputLabel(0, "bad \xff label");
  const auto answer = get("outputs/0");
  ASSERT_TRUE(answer.has_value());
  const auto document = json::parse(answer->body);
  // The invalid byte is replaced in the answer instead of the request failing.
  EXPECT_EQ(document["label"], "bad \xEF\xBF\xBD label");
}

TEST_F(RestApiTest, ListsAreWrittenLikeEveryOtherDocument) {
  router_ = std::make_shared<ScriptedRouter>(3, 2);
  // Quotes, backslash, control characters, valid two-byte UTF-8 and an invalid byte, all of which
  // the writer must escape or mend.
  router_->setInputLabel(0, "quote \" backslash \\ tab \t newline \n bell \x07 \xC3\xA9 \xff");
  // Printable ASCII from the space to the tilde needs no escaping; DEL is the first after it.
  router_->setInputLabel(1, " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~");
  // DEL is kept as it is in the output, as the check below expects.
  router_->setInputLabel(2, "delete \x7f");
  router_->driver()->route(1, 2);
  for (const char* path : {"inputs", "outputs"}) {
    const auto answer = get(path);
    ASSERT_TRUE(answer.has_value());
    // The list body must equal what the shared document writer produces from it, so lists are
    // written like the other documents; ordered_json keeps the members in their written order so
    // the comparison is exact.
    EXPECT_EQ(answer->body, RestApi::JSONWithObject(nlohmann::ordered_json::parse(answer->body))) << path;
  }
  // The invalid final byte is mended; everything else survives escaping and parsing unchanged.
  EXPECT_EQ(parsed(get("inputs"))[0]["label"], "quote \" backslash \\ tab \t newline \n bell \x07 \xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(parsed(get("inputs"))[1]["label"], " !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~");
  EXPECT_EQ(parsed(get("inputs"))[2]["label"], "delete \x7f");
  router_ = std::make_shared<ScriptedRouter>();
  // Empty lists are written as exactly "[]", with no whitespace inside.
  EXPECT_EQ(get("outputs")->body, "[]");
  EXPECT_EQ(get("inputs")->body, "[]");
}

TEST_F(RestApiTest, JsonIsPrettyPrinted) {
  const auto answer = get("info");
  ASSERT_TRUE(answer.has_value());
  // Looks for two-space indentation and the trailing comma, so numberOfInputs is on its own line
  // and is not the last member.
  EXPECT_NE(answer->body.find("\n  \"numberOfInputs\": 16,\n"), std::string::npos) << answer->body;
}

}  // namespace
}  // namespace zirido
