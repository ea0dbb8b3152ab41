#pragma once
// The REST API and the web page. RestApi answers a method, a path and a body from the router
// questions alone, without sockets; KDXTessarayZiridoWebConnection puts it on the HTTP server.
//
// Routes (paths compared in lower case; indexes 0-based; the "input" that GET reports 1-based):
//   GET  "" / index.html, api.html, jquery-2.1.0.min.js, favicon.ico   files of the resource folder
//   GET  info                    {"numberOfInputs", "numberOfOutputs", "connected",
//                                 "REST version": 1, "connection"}
//   GET  inputs, inputs/<n>      [{"label"}], {"label"}
//   GET  outputs, outputs/<n>    [{"label", "input", "locked"}], {"label", "input", "locked"}
//   PUT  outputs/<n>  {"input": i}   switches output n to input i, locked or not: {"success": true}
//   presets, presets/<name>[/recall]  see PresetRoutes.hpp
// Errors are {"success": false, "error": text} with status 200; anything else is not found.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/core/RouterQueries.hpp"
#include "app/server/HttpResponse.hpp"

namespace zirido {

class RenderedLists;

struct RestAnswer {
  std::string body;
  ContentKind contentKind = ContentKind::json;
  std::optional<std::string> contentType = std::nullopt;  // one that no kind names; wins over the kind
};

class RestApi {
 public:
  RestApi(std::shared_ptr<const RouterQueries> router, std::filesystem::path resourceDirectory);
  // The folder shared with the other connections' APIs: nothing of it is copied for each.
  RestApi(std::shared_ptr<const RouterQueries> router, std::shared_ptr<const std::filesystem::path> resourceDirectory);

  // The answer to `method` on `path` (the request path without its leading "/") with the
  // request body `body`; nothing when there is no such route (the server answers 404).
  std::optional<RestAnswer> respond(const std::string& method, const std::string& path, std::string_view body) const;

  // The lists that every open web page polls, as kept for all requests until the routing, the
  // size or a label changes: GET "inputs" and "outputs" (`lowerPath` in lower case); none for
  // anything else.
  std::shared_ptr<const std::string> sharedList(const std::string& method, const std::string& lowerPath) const;

  static std::string JSONWithErrorString(const std::string& error);
  // Pretty-printed; text that is not UTF-8 is mended rather than refused.
  static std::string JSONWithObject(const nlohmann::ordered_json& object);

 private:
  std::optional<RestAnswer> readRoute(const std::string& path, const std::string& lowerPath) const;
  std::optional<RestAnswer> switchRoute(const std::string& path, std::string_view body) const;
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

// The members of a PUT body that the switch route reads. Only these are kept: the body is
// scanned, not built into a document, so a large body costs no more than its bytes.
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
  Member output;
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
