#pragma once
// The REST API and the web page. RestApi answers a method, a path and a body from the router
// questions alone, without sockets; KDXTessarayZiridoWebConnection puts it on the HTTP server.
//
// Every route is one row of RestApi's route table (RestApi.cpp): method, path pattern, handler,
// whether it may wait on the router, whether its answer is a list kept for all requests, and
// whether it needs the API token. api.html documents the same rows. Paths are compared in lower
// case and methods exactly; indexes are 0-based, the "input" that GET reports 1-based.
// Errors are {"success": false, "error": text} with status 200; anything else is not found.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/RouterQueries.hpp"
#include "app/server/HttpResponse.hpp"

namespace zirido {

class RenderedLists;
class RestApi;

struct RestAnswer {
  std::string body;
  ContentKind contentKind = ContentKind::json;
  std::optional<std::string> contentType = std::nullopt;  // one that no kind names; wins over the kind
  int status = 200;  // a refusal past a bound says so in its status as well as its body
};

// Whether a route's answer may wait on the router. Such answers are made on the server's
// handler queue; the others on the loop that serves the sockets, so reads never wait behind
// a switch.
enum class RouterWait {
  never,             // reads what is already known, or only the settings
  always,            // several switches, each confirmed (a preset recall)
  whenSwitchesWait,  // one switch: made on the spot when the driver only queues it
};

// What a handler is given: what stands in the place of its pattern's "{n}" or "{name}", in its
// own case (empty when the path has nothing there), and the request body.
struct RouteRequest {
  std::string_view parameter;
  std::string_view body;
};

// One REST route. A path pattern is a path without its leading "/": literal text matches only
// itself; "{name}" stands for one path component; "{n}", always last, for an index and whatever
// follows it (absent or not in canonical form, the index is out of every range and the handler
// answers so).
struct RestRoute {
  using Handler = std::optional<RestAnswer> (RestApi::*)(const RouteRequest&) const;
  using ListHandler = std::shared_ptr<const std::string> (RestApi::*)() const;

  std::string_view method;
  std::string_view path;
  Handler handler;   // none for a list, which has instead:
  ListHandler list;  // the rendering kept for all requests until the router's lists change
  RouterWait wait;
  bool needsToken;  // a server with an API token answers 401 to a request without it

  constexpr bool cachedList() const { return list != nullptr; }
};

// The route that answers a request, and what stands in its pattern's place for a parameter.
struct RouteMatch {
  const RestRoute* route = nullptr;
  std::string parameter;
};

class RestApi {
 public:
  RestApi(std::shared_ptr<const RouterQueries> router, std::filesystem::path resourceDirectory);
  // The folder shared with the other connections' APIs: nothing of it is copied for each.
  RestApi(std::shared_ptr<const RouterQueries> router, std::shared_ptr<const std::filesystem::path> resourceDirectory);

  // Every route, in the order they are tried.
  static std::span<const RestRoute> routes();
  // The route of `method` on `path` (the request path without its leading "/", in any case);
  // no route when there is none.
  static RouteMatch findRoute(std::string_view method, std::string_view path);
  // Whether the route needs the API token (the server asks for it on every PUT, POST and
  // DELETE in any case).
  static bool needsToken(std::string_view method, std::string_view path);

  // The answer to `method` on `path` (the request path without its leading "/") with the
  // request body `body`; nothing when there is no such route (the server answers 404).
  std::optional<RestAnswer> respond(const std::string& method, const std::string& path, std::string_view body) const;

  // For a route whose answer is a list that every open web page polls: that list as kept for all
  // requests until the routing, the size or a label changes. None for other routes.
  std::shared_ptr<const std::string> sharedList(std::string_view method, std::string_view path) const;

  // Whether the answer to `method` on `path` may wait on the router.
  bool mayWaitOnRouter(std::string_view method, std::string_view path) const;

  static std::string JSONWithErrorString(const std::string& error);
  // Pretty-printed; text that is not UTF-8 is mended rather than refused.
  static std::string JSONWithObject(const nlohmann::ordered_json& object);

 private:
  static const RestRoute kRoutes[];

  // The handlers of the table's rows; those of the presets are in PresetRoutes.cpp.
  std::optional<RestAnswer> indexPage(const RouteRequest&) const;
  std::optional<RestAnswer> apiPage(const RouteRequest&) const;
  std::optional<RestAnswer> jquery(const RouteRequest&) const;
  std::optional<RestAnswer> favicon(const RouteRequest&) const;
  std::optional<RestAnswer> info(const RouteRequest&) const;
  std::shared_ptr<const std::string> inputList() const;
  std::shared_ptr<const std::string> outputList() const;
  std::optional<RestAnswer> input(const RouteRequest& request) const;
  std::optional<RestAnswer> output(const RouteRequest& request) const;
  std::optional<RestAnswer> switchOutput(const RouteRequest& request) const;
  std::optional<RestAnswer> presetNames(const RouteRequest&) const;
  std::optional<RestAnswer> presetRouting(const RouteRequest& request) const;
  std::optional<RestAnswer> savePreset(const RouteRequest& request) const;
  std::optional<RestAnswer> deletePreset(const RouteRequest& request) const;
  std::optional<RestAnswer> recallPreset(const RouteRequest& request) const;

  std::optional<RestAnswer> file(const std::string& name, ContentKind kind) const;
  RenderedLists& lists() const;

  std::shared_ptr<const RouterQueries> router_;
  mutable std::shared_ptr<RenderedLists> lists_;  // looked up on first use
  std::shared_ptr<const std::filesystem::path> resourceDirectory_;
};

// n in a path counts only in the form "%i" prints: "3" and "-1", not "03", "+3" or " 3".
std::optional<std::int32_t> canonicalIndex(std::string_view text);
// The "connection" value of a connection method.
std::string connectionName(std::int32_t connectionMethod);

// The member of a PUT body that the switch route reads ("input"; the output is the path's).
// Only it is kept: the body is scanned, not built into a document, so a large body costs no
// more than its bytes.
struct SwitchBody {
  enum class Kind { absent, number, text, other };
  struct Member {
    Kind kind = Kind::absent;
    double number = 0;          // numbers: integer or fraction
    std::int64_t integer = 0;   // numbers without fraction, exactly
    bool isInteger = false;
    std::string text;
  };
  bool isObject = false;  // the body is a JSON object
  Member input;
};
// Nothing when the body is not JSON.
std::optional<SwitchBody> parseSwitchBody(std::string_view body);
// The integer value of a member: a number with its fraction cut off, a string read as its
// leading decimal number; nothing for absent members and other JSON types. Values beyond the
// 64-bit range saturate.
std::optional<std::int64_t> integerValue(const SwitchBody::Member& member);

// The folder "Resources" beside the running program.
std::filesystem::path defaultResourceDirectory();

}  // namespace zirido
