// The REST route table: every row answers the paths its pattern stands for and no earlier row
// takes them, the server treats each row's request as its columns say (whether it waits on the
// router, whether it needs the token), and api.html documents the same rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedRouter.hpp"
#include "TestClient.hpp"
#include "app/core/Presets.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/HandlerQueue.hpp"
#include "app/server/KDXTessarayZiridoWebConnection.hpp"
#include "app/server/KDXWebServer.hpp"
#include "app/server/RestApi.hpp"

namespace zirido {
namespace {

using testing::ScriptedRouter;

std::string upper(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A path of `pattern` with `parameter` in the place of "{n}" or "{name}"; its literal text in
// upper case when `shout`.
std::string pathOf(std::string_view pattern, const std::string& parameter, bool shout = false) {
  std::string path;
  std::size_t start = 0;
  while (start < pattern.size()) {
    const auto open = pattern.find('{', start);
    const auto literal = std::string(pattern.substr(start, open == std::string_view::npos ? open : open - start));
    path += shout ? upper(literal) : literal;
    if (open == std::string_view::npos) break;
    path += parameter;
    start = pattern.find('}', open) + 1;
  }
  return path;
}

bool hasParameter(std::string_view pattern) { return pattern.find('{') != std::string_view::npos; }

std::string describe(const RestRoute& route) { return std::string(route.method) + " " + std::string(route.path); }

TEST(RestRouteTable, EveryRowAnswersThePathsOfItsPatternAndNoEarlierRowTakesThem) {
  for (const auto& route : RestApi::routes()) {
    struct Sample {
      std::string path;
      std::string parameter;
    };
    std::vector<Sample> samples;
    for (const std::string parameter : {"7", "Studio B", "-1"}) {
      if (!hasParameter(route.path) && parameter != "7") continue;
      const std::string expected = hasParameter(route.path) ? parameter : "";
      samples.push_back({pathOf(route.path, parameter), expected});
      samples.push_back({pathOf(route.path, parameter, true), expected});  // paths are compared in lower case
    }
    // An index route takes the rest of the path, and answers an absent index as out of range.
    if (route.path.ends_with("{n}")) {
      samples.push_back({pathOf(route.path, "7/ignored/too"), "7"});
      samples.push_back({pathOf(route.path, ""), ""});
    }
    for (const auto& sample : samples) {
      const auto match = RestApi::findRoute(route.method, sample.path);
      ASSERT_NE(match.route, nullptr) << describe(route) << ": " << sample.path;
      EXPECT_EQ(match.route, &route) << describe(route) << ": " << sample.path << " taken by "
                                     << describe(*match.route);
      EXPECT_EQ(match.parameter, sample.parameter) << describe(route) << ": " << sample.path;
    }
  }
}

// Each row answers one way: a handler, or a rendered list kept for all requests, which only a
// read can be.
TEST(RestRouteTable, EachRowHasOneHandlerAndOnlyReadsAreKeptLists) {
  for (const RestRoute& route : RestApi::routes()) {
    SCOPED_TRACE(std::string(route.method) + " " + std::string(route.path));
    EXPECT_NE(route.handler == nullptr, route.list == nullptr);
    if (route.list != nullptr) {
      EXPECT_EQ(route.method, "GET");
    }
  }
}

TEST(RestRouteTable, PathsBesideThePatternsAreNotRoutes) {
  const std::pair<const char*, const char*> cases[] = {
      // Literal paths match only themselves.
      {"GET", "info/x"}, {"GET", "infos"}, {"GET", "/info"}, {"GET", "outputsx/1"}, {"PUT", "outputs"},
      // Methods are compared exactly.
      {"get", "info"}, {"HEAD", ""}, {"PUT", "inputs/1"}, {"DELETE", "presets"}, {"GET", "presets/a/recall"},
      // "{name}" is one component, no more and no less.
      {"GET", "presets/a/b"}, {"POST", "presets/a"}, {"POST", "presets/a/b"}, {"POST", "presets/a/recall/x"},
  };
  for (const auto& [method, path] : cases)
    EXPECT_EQ(RestApi::findRoute(method, path).route, nullptr) << method << " " << path;
}

// The routes that api.html's table lists: each row's data-method, and the data-path of each
// path in it. The visible text must say the same: the method in its first cell, and each path
// with "/" before it and its parameters written as <var>n</var>.
std::vector<std::pair<std::string, std::string>> documentedRoutes(const std::string& page) {
  std::vector<std::pair<std::string, std::string>> routes;
  const auto begin = page.find("<table class=\"routes\">");
  const auto end = page.find("</table>", begin);
  EXPECT_NE(begin, std::string::npos) << "api.html has no table of routes";
  EXPECT_NE(end, std::string::npos);
  if (begin == std::string::npos || end == std::string::npos) return routes;
  const std::string table = page.substr(begin, end - begin);

  const std::regex rowPattern(R"re(<tr( data-method="([^"]*)")?>([\s\S]*?)</tr>)re");
  const std::regex methodCell(R"re(^<td class="method">([^<]*)</td>)re");
  const std::regex codePattern(R"re(<code( data-path="([^"]*)")?>([\s\S]*?)</code>)re");
  const std::regex parameterPattern(R"re(\{([a-z]+)\})re");
  for (auto row = std::sregex_iterator(table.begin(), table.end(), rowPattern); row != std::sregex_iterator(); ++row) {
    const std::string cells = (*row)[3];
    if (cells.starts_with("<th>")) continue;
    EXPECT_TRUE((*row)[1].matched) << "a row without data-method: " << cells;
    const std::string method = (*row)[2];
    std::smatch shown;
    EXPECT_TRUE(std::regex_search(cells, shown, methodCell) && shown[1] == method) << method << ": " << cells;
    int paths = 0;
    for (auto code = std::sregex_iterator(cells.begin(), cells.end(), codePattern); code != std::sregex_iterator();
         ++code) {
      EXPECT_TRUE((*code)[1].matched) << "a path without data-path: " << (*code)[0];
      const std::string path = (*code)[2];
      EXPECT_EQ((*code)[3], "/" + std::regex_replace(path, parameterPattern, "<var>$1</var>")) << method << " " << path;
      routes.emplace_back(method, path);
      ++paths;
    }
    EXPECT_GT(paths, 0) << "a row without a path: " << cells;
  }
  return routes;
}

TEST(RestRouteTable, ApiPageListsTheSameRoutes) {
  std::ifstream in(std::filesystem::path(ZIRIDO_RESOURCE_SOURCES) / "api.html");
  ASSERT_TRUE(in) << "api.html not found";
  std::ostringstream page;
  page << in.rdbuf();
  auto documented = documentedRoutes(page.str());
  std::vector<std::pair<std::string, std::string>> served;
  for (const auto& route : RestApi::routes()) served.emplace_back(route.method, route.path);
  std::sort(documented.begin(), documented.end());
  std::sort(served.begin(), served.end());
  for (const auto& route : served)
    EXPECT_TRUE(std::binary_search(documented.begin(), documented.end(), route))
        << route.first << " " << route.second << " is served but api.html does not list it";
  for (const auto& route : documented)
    EXPECT_TRUE(std::binary_search(served.begin(), served.end(), route))
        << route.first << " " << route.second << " is listed in api.html but not served";
  EXPECT_EQ(std::adjacent_find(documented.begin(), documented.end()), documented.end()) << "a route listed twice";
}

// The server, over loopback, with a request of every row: refused without the token exactly
// where the row says so, and made on the handler queue exactly where it says it may wait (the
// queue is closed here, so a request that goes there is answered 503 and never reaches the
// router).
class RouteColumnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConsoleLog::setEchoToStderr(false);
    router_ = std::make_shared<ScriptedRouter>(16, 16, 0);
    server_ = std::make_unique<KDXWebServer>(0, "_matrixswitcher._tcp.", std::nullopt, "routes", std::nullopt);
    server_->setConnectionClass<KDXTessarayZiridoWebConnection>(std::shared_ptr<const RouterQueries>(router_),
                                                                std::filesystem::temp_directory_path());
    ASSERT_TRUE(server_->start());
    port_ = server_->listeningPort();
  }

  static std::string requestFor(const RestRoute& route, const std::string& extraHeaders = "",
                                const std::string& body = "{}") {
    std::string request = std::string(route.method) + " /" + pathOf(route.path, "3") + " HTTP/1.1\r\n" + extraHeaders;
    if (route.method == "PUT" || route.method == "POST")
      return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request + "\r\n";
  }

  std::shared_ptr<ScriptedRouter> router_;
  std::unique_ptr<KDXWebServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(RouteColumnsTest, OnlyTheRowsThatSaySoNeedTheToken) {
  server_->setAccessPolicyProvider([] { return HttpAccessPolicy{{}, "route-token"}; });
  for (const auto& route : RestApi::routes()) {
    const auto without = testing::exchange(port_, requestFor(route));
    EXPECT_EQ(without.status == 401, route.needsToken) << describe(route) << ": " << without.status;
    const auto with = testing::exchange(port_, requestFor(route, "Authorization: Bearer route-token\r\n"));
    EXPECT_NE(with.status, 401) << describe(route);
  }
}

TEST_F(RouteColumnsTest, OnlyTheRowsThatMayWaitGoToTheHandlerQueue) {
  auto handlers = std::make_shared<HandlerQueue>();
  handlers->close();
  server_->setHandlerQueue(handlers);
  for (const bool queuedSwitches : {false, true}) {
    router_->driver()->setSwitchesWithoutWaiting(queuedSwitches);
    for (const auto& route : RestApi::routes()) {
      const bool waits =
          route.wait == RouterWait::always || (route.wait == RouterWait::whenSwitchesWait && !queuedSwitches);
      const auto reply = testing::exchange(port_, requestFor(route));
      EXPECT_EQ(reply.status == 503, waits)
          << describe(route) << (queuedSwitches ? ", driver queues" : "") << ": " << reply.status;
    }
  }
  // A request that no route answers waits on nothing.
  EXPECT_EQ(testing::exchange(port_, "POST /presets/a HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}").status, 404);
}

TEST_F(RouteColumnsTest, EverySwitchThatARequestMakesIsMadeOnTheHandlerQueue) {
  // A driver whose switches wait for the router: whatever route switches must not do it on
  // the threads that serve the sockets.
  auto handlers = std::make_shared<HandlerQueue>();
  server_->setHandlerQueue(handlers);
  std::promise<std::thread::id> worker;
  handlers->post([&worker] { worker.set_value(std::this_thread::get_id()); }, [] {});
  const auto handlerThread = worker.get_future().get();

  const auto folder = std::filesystem::temp_directory_path() / ("zirido-route-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  router_->keepPresetsIn(folder / "settings.json");
  std::mutex mutex;
  std::vector<std::thread::id> switchThreads;
  router_->driver()->setOnSwitch([&](int, int) {
    std::lock_guard lock(mutex);
    switchThreads.push_back(std::this_thread::get_id());
  });

  int routesThatSwitched = 0;
  for (const auto& route : RestApi::routes()) {
    // Output 0 away from the input that the preset "3" and a switch to input 1 would give it.
    router_->driver()->route(0, 0);
    router_->driver()->route(3, 0);
    ASSERT_TRUE(router_->presets()->save("3", Preset{{0, 5}}));
    const auto before = router_->driver()->switches().size();
    testing::exchange(port_, requestFor(route, "", R"({"input": 1})"));
    if (router_->driver()->switches().size() > before) ++routesThatSwitched;
    std::lock_guard lock(mutex);
    for (const auto id : switchThreads) EXPECT_EQ(id, handlerThread) << describe(route);
    switchThreads.clear();
  }
  EXPECT_GE(routesThatSwitched, 2) << "the switch and the recall";
  handlers->close();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zirido
