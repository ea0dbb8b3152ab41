#include "app/server/RestApi.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "app/core/ConnectionMethod.hpp"
#include "app/core/MatrixZiridoer.hpp"
#include "app/platform/ConsoleLog.hpp"
#include "app/server/HttpRequest.hpp"
#include "app/server/PresetRoutes.hpp"

namespace zirido {

using ordered_json = nlohmann::ordered_json;

namespace {

std::string toLower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

RestAnswer jsonAnswer(std::string body) { return RestAnswer{std::move(body), ContentKind::json}; }

// A JSON string; text that is not UTF-8 is mended, as in RestApi::JSONWithObject.
std::string jsonString(const std::string& text) {
  // Most labels and names are printable ASCII without quotes or backslashes: written as they are.
  const bool plain =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    quoted += text;
    quoted += '"';
    return quoted;
  }
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Counts from the router are kept within the size bound of the tables.
std::int32_t clampCount(std::int32_t n) { return std::clamp<std::int32_t>(n, 0, kMaxPorts); }

// Keeps "input" of the top-level object and skips everything else.
class SwitchBodyScanner {
 public:
  using Member = SwitchBody::Member;
  using Kind = SwitchBody::Kind;

  bool null() { return assign([](Member& m) { m.kind = Kind::other; }); }
  bool boolean(bool) { return assign([](Member& m) { m.kind = Kind::other; }); }
  bool number_integer(std::int64_t value) {
    return assign([value](Member& m) {
      m.kind = Kind::number;
      m.isInteger = true;
      m.integer = value;
      m.number = static_cast<double>(value);
    });
  }
  bool number_unsigned(std::uint64_t value) {
    return assign([value](Member& m) {
      m.kind = Kind::number;
      m.isInteger = true;
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      m.integer = static_cast<std::int64_t>(std::min(value, kMax));
      m.number = static_cast<double>(value);
    });
  }
  bool number_float(double value, const std::string&) {
    return assign([value](Member& m) {
      m.kind = Kind::number;
      m.isInteger = false;
      m.number = value;
    });
  }
  bool string(std::string& value) {
    return assign([&value](Member& m) {
      m.kind = Kind::text;
      m.text = std::move(value);
    });
  }
  bool binary(nlohmann::json::binary_t&) { return assign([](Member& m) { m.kind = Kind::other; }); }
  bool start_object(std::size_t) {
    if (depth_ == 0) result.isObject = true;
    assign([](Member& m) { m.kind = Kind::other; });
    ++depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) pending_ = name == "input" ? &result.input : nullptr;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    assign([](Member& m) { m.kind = Kind::other; });
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  SwitchBody result;

 private:
  // A value at the top level of the object that belongs to a member we keep; the last
  // occurrence of a member wins.
  template <typename Fn>
  bool assign(Fn&& fn) {
    if (depth_ == 1 && pending_) {
      *pending_ = Member{};
      fn(*pending_);
      pending_ = nullptr;
    }
    return true;
  }

  std::size_t depth_ = 0;
  Member* pending_ = nullptr;
};

// Writes the lists of inputs and outputs (up to 1024 entries, polled by every open web page)
// straight into text, in the same pretty form as RestApi::JSONWithObject, without building a
// document first. One entry of either list is written here and nowhere else.
class ListWriter {
 public:
  void add(const std::string& label, std::optional<std::int32_t> input, std::optional<bool> locked = std::nullopt,
           bool lockedByRouter = false) {
    text_ += text_.size() == 1 ? "\n  {\n    \"label\": " : ",\n  {\n    \"label\": ";
    text_ += jsonString(label);
    if (input) {
      text_ += ",\n    \"input\": ";
      text_ += std::to_string(*input);
    }
    if (locked) text_ += *locked ? ",\n    \"locked\": true" : ",\n    \"locked\": false";
    if (lockedByRouter) text_ += ",\n    \"lockedBy\": \"router\"";
    text_ += "\n  }";
  }
  std::string finish() {
    text_ += text_.size() == 1 ? "]" : "\n]";
    return std::move(text_);
  }

 private:
  std::string text_ = "[";
};

// The router itself reports the output locked by another of its clients (a Videohub's "L").
bool lockedByRouter(const std::shared_ptr<MatrixZiridoerOutput>& output) {
  if (!output) return false;
  const auto device = output->device();
  return device && device->outputLockedByRouter(output->index());
}

std::string renderInputs(const RouterQueries& router, std::int32_t count) {
  ListWriter list;
  for (std::int32_t i = 0; i < count; ++i) list.add(router.inputLabelAtIndex(i), std::nullopt);
  return list.finish();
}

std::string renderOutputs(const RouterQueries& router, std::int32_t count) {
  ListWriter list;
  const auto outputs = router.outputs();
  const auto locks = router.lockedOutputs();
  // The output objects are rebuilt after the driver's count changes: never read past them.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), outputs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool byRouter = lockedByRouter(outputs[i]);
    list.add(router.outputLabelAtIndex(static_cast<std::int32_t>(i)), outputs[i] ? outputs[i]->input() : 0,
             (i < locks.size() && locks[i]) || byRouter, byRouter);
  }
  return list.finish();
}

}  // namespace

// The lists of one router as last rendered, kept while its listsVersion() and the list's size
// stay the same: rendering a list of 1024 labels costs far more than sending it, and every open
// web page polls both. The version is read before the router is, so a change made during a
// rendering leaves a version behind that the next request no longer matches.
class RenderedLists {
 public:
  // The one set of lists of `router`, shared by all its connections.
  static std::shared_ptr<RenderedLists> forRouter(const std::shared_ptr<const RouterQueries>& router) {
    static std::mutex mutex;
    static std::vector<std::pair<std::weak_ptr<const RouterQueries>, std::shared_ptr<RenderedLists>>> all;
    std::lock_guard lock(mutex);
    std::erase_if(all, [](const auto& entry) { return entry.first.expired(); });
    for (const auto& [owner, lists] : all)
      if (!owner.owner_before(router) && !router.owner_before(owner)) return lists;
    all.emplace_back(router, std::make_shared<RenderedLists>());
    return all.back().second;
  }

  std::shared_ptr<const std::string> inputs(const RouterQueries& router) {
    return get(inputs_, router, clampCount(router.numberOfInputs()), renderInputs);
  }
  std::shared_ptr<const std::string> outputs(const RouterQueries& router) {
    return get(outputs_, router, clampCount(router.numberOfOutputs()), renderOutputs);
  }

 private:
  struct Rendered {
    std::uint64_t version = 0;
    std::int32_t count = 0;
    std::shared_ptr<const std::string> text;
  };

  template <typename Render>
  std::shared_ptr<const std::string> get(Rendered& slot, const RouterQueries& router, std::int32_t count,
                                         Render render) {
    const auto version = router.listsVersion();
    if (!version) return std::make_shared<const std::string>(render(router, count));
    {
      std::lock_guard lock(mutex_);
      if (slot.version == *version && slot.count == count && slot.text) return slot.text;
    }
    auto text = std::make_shared<const std::string>(render(router, count));
    std::lock_guard lock(mutex_);
    if (!slot.text || slot.version <= *version) slot = Rendered{*version, count, text};
    return text;
  }

  std::mutex mutex_;  // held only to look at or replace a slot
  Rendered inputs_;
  Rendered outputs_;
};

std::optional<std::int32_t> canonicalIndex(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  if (negative && digits == "0") return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The index that a route's "{n}" stands for; -1 (out of every range) when the path names none
// in the canonical form.
static std::int32_t indexOf(const RouteRequest& request) { return canonicalIndex(request.parameter).value_or(-1); }

std::string connectionName(std::int32_t connectionMethod) {
  const auto method = connectionMethodFromValue(connectionMethod);
  return method ? connectionMethodInfo(*method).restName : "unknown";
}

std::optional<SwitchBody> parseSwitchBody(std::string_view body) {
  SwitchBodyScanner scanner;
  try {
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &scanner)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(scanner.result);
}

std::optional<std::int64_t> integerValue(const SwitchBody::Member& member) {
  switch (member.kind) {
    case SwitchBody::Kind::number: {
      if (member.isInteger) return member.integer;
      const double cut = std::trunc(member.number);
      if (cut >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (cut <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(cut);
    }
    case SwitchBody::Kind::text:
      return leadingInteger(member.text);
    case SwitchBody::Kind::absent:
    case SwitchBody::Kind::other:
      break;
  }
  return std::nullopt;
}

std::filesystem::path defaultResourceDirectory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("Resources");
  return exe.parent_path() / "Resources";
}

// ---------------------------------------------------------------------------------------------

RestApi::RestApi(std::shared_ptr<const RouterQueries> router, std::filesystem::path resourceDirectory)
    : RestApi(std::move(router), std::make_shared<const std::filesystem::path>(std::move(resourceDirectory))) {}

RestApi::RestApi(std::shared_ptr<const RouterQueries> router,
                 std::shared_ptr<const std::filesystem::path> resourceDirectory)
    : router_(std::move(router)), resourceDirectory_(std::move(resourceDirectory)) {}

std::string RestApi::JSONWithObject(const ordered_json& object) {
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RestApi::JSONWithErrorString(const std::string& error) {
  ordered_json object;
  object["success"] = false;
  object["error"] = error;
  return JSONWithObject(object);
}

// ---------------------------------------------------------------------------------------------
// The routes. Adding one takes a row here and its handler; api.html lists the same rows.

namespace {
constexpr auto kNever = RouterWait::never;
constexpr auto kAlways = RouterWait::always;
constexpr auto kWhenSwitchesWait = RouterWait::whenSwitchesWait;
constexpr bool kToken = true;
constexpr bool kOpen = false;
}  // namespace

// clang-format off
constexpr RestRoute RestApi::kRoutes[] = {
  // method   path pattern             handler                  cached list             waits on router     token
  {"GET",     "",                      &RestApi::indexPage,     nullptr,                kNever,             kOpen},
  {"GET",     "index.html",            &RestApi::indexPage,     nullptr,                kNever,             kOpen},
  {"GET",     "api.html",              &RestApi::apiPage,       nullptr,                kNever,             kOpen},
  {"GET",     "jquery-2.1.0.min.js",   &RestApi::jquery,        nullptr,                kNever,             kOpen},
  {"GET",     "favicon.ico",           &RestApi::favicon,       nullptr,                kNever,             kOpen},
  {"GET",     "info",                  &RestApi::info,          nullptr,                kNever,             kOpen},
  {"GET",     "inputs",                nullptr,                 &RestApi::inputList,    kNever,             kOpen},
  {"GET",     "outputs",               nullptr,                 &RestApi::outputList,   kNever,             kOpen},
  {"GET",     "inputs/{n}",            &RestApi::input,         nullptr,                kNever,             kOpen},
  {"GET",     "outputs/{n}",           &RestApi::output,        nullptr,                kNever,             kOpen},
  {"PUT",     "outputs/{n}",           &RestApi::switchOutput,  nullptr,                kWhenSwitchesWait,  kToken},
  {"GET",     "presets",               &RestApi::presetNames,   nullptr,                kNever,             kOpen},
  {"GET",     "presets/{name}",        &RestApi::presetRouting, nullptr,                kNever,             kOpen},
  {"PUT",     "presets/{name}",        &RestApi::savePreset,    nullptr,                kNever,             kToken},
  {"DELETE",  "presets/{name}",        &RestApi::deletePreset,  nullptr,                kNever,             kToken},
  {"POST",    "presets/{name}/recall", &RestApi::recallPreset,  nullptr,                kAlways,            kToken},
};
// clang-format on

namespace {

constexpr bool isLowerCase(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "{n}" stands for the rest of the path: nothing may follow it.
constexpr bool indexIsLast(std::string_view pattern) {
  const auto at = pattern.find("{n}");
  return at == std::string_view::npos || at + 3 == pattern.size();
}

// Checked when compiling. That each row has one handler (an answer, or a list kept for all
// requests, read-only) is checked by the route table's test instead: with the undefined-
// behaviour sanitizer, a member pointer's comparison is no constant expression.
constexpr bool rowsAreWellFormed(std::span<const RestRoute> routes) {
  for (const auto& route : routes) {
    // Reads never wait behind a switch.
    if (route.method == "GET" && route.wait != RouterWait::never) return false;
    // The server asks every request that carries a body, and every DELETE, for the token.
    const bool changes = route.method == "PUT" || route.method == "POST" || route.method == "DELETE";
    if (changes && !route.needsToken) return false;
    // Paths are compared in lower case.
    if (!isLowerCase(route.path) || !indexIsLast(route.path)) return false;
  }
  return true;
}

// A pattern with "{n}" or "{name}" in it: the path begins with the pattern's first component
// and a "/", and its components (empty ones left out) match the pattern's in number and in
// their literal text; "{n}" matches the rest, even nothing. The position of the parameter in
// the path when they match.
std::optional<std::size_t> matchPattern(std::string_view pattern, std::string_view lowerPath,
                                        const std::vector<std::string>& components) {
  const auto head = pattern.substr(0, pattern.find('/') + 1);
  if (!lowerPath.starts_with(head)) return std::nullopt;
  std::optional<std::size_t> parameter;
  std::size_t i = 0;
  for (std::size_t start = 0; start <= pattern.size(); ++i) {
    auto end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    const auto part = pattern.substr(start, end - start);
    start = end + 1;
    if (part == "{n}") return parameter.value_or(i);
    if (i >= components.size()) return std::nullopt;
    if (part == "{name}") {
      if (!parameter) parameter = i;
    } else if (!equalsIgnoringCase(components[i], part)) {
      return std::nullopt;
    }
  }
  if (i != components.size()) return std::nullopt;
  return parameter;
}

}  // namespace

std::span<const RestRoute> RestApi::routes() {
  static_assert(rowsAreWellFormed(kRoutes), "a row of the route table is malformed");
  return kRoutes;
}

RouteMatch RestApi::findRoute(std::string_view method, std::string_view path) {
  const std::string lowerPath = toLower(std::string(path));
  std::optional<std::vector<std::string>> components;  // split once, for the first pattern tried
  for (const auto& route : kRoutes) {
    if (route.method != method) continue;
    if (route.path.find('{') == std::string_view::npos) {
      if (lowerPath == route.path) return {&route, {}};
      continue;
    }
    if (!components) components = splitPathComponents(path);
    const auto at = matchPattern(route.path, lowerPath, *components);
    if (!at) continue;
    return {&route, *at < components->size() ? (*components)[*at] : std::string()};
  }
  return {};
}

bool RestApi::needsToken(std::string_view method, std::string_view path) {
  const auto match = findRoute(method, path);
  return match.route && match.route->needsToken;
}

std::optional<RestAnswer> RestApi::respond(const std::string& method, const std::string& path,
                                           std::string_view body) const {
  const auto match = findRoute(method, path);
  if (!match.route) return std::nullopt;
  if (match.route->cachedList()) return jsonAnswer(*(this->*match.route->list)());
  return (this->*match.route->handler)(RouteRequest{match.parameter, body});
}

std::shared_ptr<const std::string> RestApi::sharedList(std::string_view method, std::string_view path) const {
  const auto match = findRoute(method, path);
  if (!match.route || !match.route->cachedList()) return nullptr;
  return (this->*match.route->list)();
}

bool RestApi::mayWaitOnRouter(std::string_view method, std::string_view path) const {
  const auto match = findRoute(method, path);
  if (!match.route) return false;
  switch (match.route->wait) {
    case RouterWait::never:
      return false;
    case RouterWait::always:
      return true;
    case RouterWait::whenSwitchesWait:
      // A switch that the driver only queues is made on the spot, without a turn of the
      // handler queue between the request and the router.
      return !router_->switchesWithoutWaiting();
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The handlers

std::optional<RestAnswer> RestApi::file(const std::string& name, ContentKind kind) const {
  std::ifstream in(*resourceDirectory_ / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return RestAnswer{content.str(), kind};
}

std::optional<RestAnswer> RestApi::indexPage(const RouteRequest&) const {
  return file("index.html", ContentKind::html);
}

std::optional<RestAnswer> RestApi::apiPage(const RouteRequest&) const { return file("api.html", ContentKind::html); }

std::optional<RestAnswer> RestApi::jquery(const RouteRequest&) const {
  return file("jquery-2.1.0.min.js", ContentKind::javascript);
}

// Browsers ask for it by themselves; an icon spares them a 404 on every page load.
std::optional<RestAnswer> RestApi::favicon(const RouteRequest&) const {
  auto icon = file("favicon.ico", ContentKind::binary);
  if (icon) icon->contentType = "image/x-icon";
  return icon;
}

std::optional<RestAnswer> RestApi::info(const RouteRequest&) const {
  // Polled by every client: written straight into text, in the form of JSONWithObject.
  std::string info = "{\n  \"numberOfInputs\": ";
  info += std::to_string(clampCount(router_->numberOfInputs()));
  info += ",\n  \"numberOfOutputs\": ";
  info += std::to_string(clampCount(router_->numberOfOutputs()));
  info += router_->isConnected() ? ",\n  \"connected\": true" : ",\n  \"connected\": false";
  info += ",\n  \"REST version\": 1,\n  \"connection\": ";
  info += jsonString(connectionName(router_->connectionMethod()));
  // Only a router that says so has a take mode of its own.
  if (const auto takeMode = router_->routerTakeMode()) info += *takeMode ? ",\n  \"routerTakeMode\": true" : ",\n  \"routerTakeMode\": false";
  info += "\n}";
  return jsonAnswer(std::move(info));
}

std::shared_ptr<const std::string> RestApi::inputList() const { return lists().inputs(*router_); }

std::shared_ptr<const std::string> RestApi::outputList() const { return lists().outputs(*router_); }

RenderedLists& RestApi::lists() const {
  if (!lists_) lists_ = RenderedLists::forRouter(router_);
  return *lists_;
}

std::optional<RestAnswer> RestApi::input(const RouteRequest& request) const {
  const std::int32_t n = indexOf(request);
  if (n < 0 || n >= clampCount(router_->numberOfInputs()))
    return jsonAnswer(JSONWithErrorString("Index out of bounds"));
  return jsonAnswer(JSONWithObject(ordered_json{{"label", router_->inputLabelAtIndex(n)}}));
}

std::optional<RestAnswer> RestApi::output(const RouteRequest& request) const {
  const std::int32_t n = indexOf(request);
  const auto output = router_->outputAtIndex(n);
  if (!output) return jsonAnswer(JSONWithErrorString("Index out of bounds"));
  const auto locks = router_->lockedOutputs();
  const bool byRouter = lockedByRouter(output);
  ordered_json answer{{"label", router_->outputLabelAtIndex(n)},
                      {"input", output->input()},
                      {"locked", (static_cast<std::size_t>(n) < locks.size() && locks[n]) || byRouter}};
  if (byRouter) answer["lockedBy"] = "router";
  return jsonAnswer(JSONWithObject(answer));
}

std::optional<RestAnswer> RestApi::switchOutput(const RouteRequest& request) const {
  const std::int32_t n = indexOf(request);
  const auto output = router_->outputAtIndex(n);
  if (!output) return jsonAnswer(JSONWithErrorString("Output index out of bounds"));

  const auto parsed = parseSwitchBody(request.body);
  if (!parsed || !parsed->isObject || parsed->input.kind == SwitchBody::Kind::absent) return std::nullopt;
  // An "input" that is neither a number nor a string (null, a boolean, an array, an object)
  // names no input.
  const auto input = integerValue(parsed->input);
  if (!input || *input < 0 || *input >= clampCount(router_->numberOfInputs()))
    return jsonAnswer(JSONWithErrorString("Input index out of bounds"));
  const auto i = static_cast<std::int32_t>(*input);

  // A switch that the driver only queues has its lines written once it is on its way, not
  // before; one that waits for the router has them at once, so the console shows it waiting.
  std::optional<ConsoleLog::Batch> lines;
  if (router_->switchesWithoutWaiting()) lines.emplace();
  // The output is the path's: a body's "output" member, which clients rarely send, says nothing.
  ConsoleLog::log("Received REST request to switch output %i to input %i", n, i);
  if (const auto result = output->switchToInput(i); !result)
    return jsonAnswer(JSONWithErrorString(result.error));

  ordered_json success;
  success["success"] = true;
  return jsonAnswer(JSONWithObject(success));
}

}  // namespace zirido
