#include "app/support/ZendeskController.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/HttpClient.hpp"

namespace zirido {

namespace {

// Larger answers are not read: no answer of the desk that this client reads comes near it,
// and a runaway one must not take the memory of the program.
constexpr std::size_t kMaxDeskReplyBody = 16u << 20;

// In place of the status line of a failure text, when a success carries nothing readable.
constexpr const char* kUnreadableAnswer = "The support desk's answer could not be read.";

using OrderedJson = nlohmann::ordered_json;

std::string textOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return {};
}

// An id as the desk sends it (a number; a text of digits is taken too); "" otherwise.
std::string idOf(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_number_unsigned()) return textOf(*it);
  if (it->is_string()) {
    const auto text = it->get<std::string>();
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return text;
  }
  return {};
}

nlohmann::json parse(std::string_view body) { return nlohmann::json::parse(body, nullptr, false); }

// Everything but the unreserved characters percent-encoded, so that a name or an address can
// never end a path segment or a query value early ("&", "#", "+", "/", "?").
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool succeeded(long status) { return status >= 200 && status <= 399; }
bool refused(long status) { return status >= 400 && status <= 499; }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The length of the markup at `at` that a comment may carry (a line break, a rule, a plain web
// link or its end), 0 when there is none.
std::size_t allowedMarkupAt(std::string_view text, std::size_t at) {
  static constexpr std::string_view kFixed[] = {"<br />", "<br/>", "<br>", "<hr />", "<hr/>", "<hr>", "</a>"};
  const auto rest = text.substr(at);
  for (const auto tag : kFixed) {
    if (rest.substr(0, tag.size()) == tag) return tag.size();
  }
  for (const std::string_view open : {"<a href='http://", "<a href='https://"}) {
    if (rest.substr(0, open.size()) != open) continue;
    std::size_t i = open.size();
    while (i < rest.size() && rest[i] != '\'' && rest[i] != '<' && rest[i] != '>' && rest[i] != '"' &&
           !std::isspace(static_cast<unsigned char>(rest[i])))
      ++i;
    if (i > open.size() && rest.substr(i, 2) == "'>") return i + 2;
  }
  return 0;
}

}  // namespace

// ---- the background requests ----

// Every request goes through the program's HTTP client, so requests run concurrently, each
// has its own time-out, and any of them can be taken off at once. Finished requests go to
// the main thread through the controller's dispatch; the main thread drops those that were
// cancelled in the meantime.
struct ZendeskController::Engine {
  HttpClient& client = HttpClient::shared();
  std::set<HttpClient::Id> pending;  // main thread: requests whose results are still wanted
  std::set<HttpClient::Id> uploads;  // main thread: the pending attachment uploads

  // Once cancel() returns the request reports nothing more, so the controller may go.
  void cancel(HttpClient::Id id) { client.cancel(id); }
  ~Engine() {
    for (const auto id : pending) client.cancel(id);
  }
};

ZendeskController::ZendeskController(ZendeskControllerDelegate* delegate, std::optional<SupportDeskConfiguration> desk,
                                     MainThreadDispatch dispatch, AlertPresenter* alerts)
    : _delegate(delegate),
      desk_(std::move(desk)),
      dispatch_(std::move(dispatch)),
      alerts_(alerts),
      engine_(std::make_unique<Engine>()) {
  if (desk_ && !desk_->complete()) desk_.reset();
}

ZendeskController::~ZendeskController() { engine_.reset(); }

void ZendeskController::processRequest(const std::string& path, const std::string& method,
                                       const std::string& contentType, std::string body,
                                       const std::string& authenticationEmail,
                                       std::function<void(const Reply&)> completion, Kind kind) {
  if (!desk_) {
    // Nowhere to send it: the same outcome as a desk that cannot be reached, reported after
    // the caller has returned, like every other result.
    dispatch_([weak = std::weak_ptr<int>(alive_), this] {
      if (weak.lock()) checkConnectionToZendesk();
    });
    return;
  }
  HttpClient::Request request;
  request.method = method;
  request.url = desk_->baseAddress + path;
  request.body = std::move(body);
  request.headers.push_back("Expect:");
  if (!contentType.empty()) request.headers.push_back("Content-Type: " + contentType);
  const std::string credentials = authenticationEmail + "/token:" + desk_->apiToken;
  request.headers.push_back("Authorization: Basic " + AmazonUploader::base64EncodeData(credentials));
  request.userAgent = "Tessaray Zirido support";
  request.maxResponseBytes = kMaxDeskReplyBody;
  const auto timeout = std::max(requestTimeout_, std::chrono::milliseconds(1));
  request.timeouts.connect = timeout;
  if (kind == Kind::Upload) {
    // A large attachment on a slow line may take long; it fails when it stops moving.
    request.timeouts.stalled = timeout;
  } else {
    request.timeouts.total = timeout;
  }

  // The id is known only once the request is started; the completion may run before that.
  auto id = std::make_shared<std::atomic<HttpClient::Id>>(0);
  const auto done = [this, id, weak = std::weak_ptr<int>(alive_),
                     completion = std::move(completion)](HttpClient::Response response) {
    Reply reply;
    reply.status = response.status;
    if (response.outcome == HttpClient::Outcome::answered) {
      reply.body = std::move(response.body);
    } else if (response.outcome != HttpClient::Outcome::tooLarge) {
      // An answer too large to read is one that cannot be read; no answer is a failure.
      reply.transportFailed = true;
      reply.transportError = std::move(response.error);
    }
    dispatch_([this, id, weak, completion, reply = std::move(reply)] {
      if (!weak.lock()) return;
      if (engine_->pending.erase(*id) == 0) return;  // cancelled after it ended
      engine_->uploads.erase(*id);
      if (reply.transportFailed) {
        checkConnectionToZendesk();
        return;
      }
      completion(reply);
    });
  };
  *id = engine_->client.start(std::move(request), done);
  engine_->pending.insert(*id);
  if (kind == Kind::Upload) engine_->uploads.insert(*id);
}

void ZendeskController::cancelAllRequests() {
  for (const auto id : engine_->pending) engine_->cancel(id);
  engine_->pending.clear();
  engine_->uploads.clear();
}

bool ZendeskController::busy() const { return !engine_->pending.empty(); }

void ZendeskController::setCancelZendeskTicketUpload(bool cancel) {
  _cancelZendeskTicketUpload = cancel;
  if (!cancel) return;
  for (const auto id : engine_->uploads) {
    engine_->cancel(id);
    engine_->pending.erase(id);
  }
  engine_->uploads.clear();
}

void ZendeskController::checkConnectionToZendesk() {
  if (alerts_ != nullptr)
    alerts_->runModal(
        {"Error",
         "We could not connect to the Quorvel Support Desk. Check your Internet connection and your Firewall.",
         {"OK"}});
  if (_delegate != nullptr) _delegate->zendeskConnectionDidFail();
}

// ---- ticket fields ----

void ZendeskController::getTicketFieldsInfoWithID(const std::string& fieldID) {
  processRequest("/api/v2/ticket_fields/" + percentEncode(fieldID) + ".json", "GET", "", "",
                 desk_ ? desk_->agentEmail : "", [this, fieldID](const Reply& reply) {
                   const auto json = parse(reply.body);
                   const auto field =
                       json.is_object() ? json.value("ticket_field", nlohmann::json()) : nlohmann::json();
                   const std::string id = idOf(field, "id");
                   const auto options =
                       field.is_object() ? field.value("custom_field_options", nlohmann::json()) : nlohmann::json();
                   if (id.empty() || !options.is_array()) {
                     ConsoleLog::log("The support desk's answer for ticket field %@ could not be read (status %li)",
                                     fieldID, reply.status);
                     if (_delegate != nullptr) _delegate->ticketFieldsInfoFailedWithFieldUniqueID(fieldID);
                     return;
                   }
                   std::vector<ZendeskTicketFieldOption> list;
                   for (const auto& option : options) {
                     if (!option.is_object()) continue;
                     const std::string optionID = idOf(option, "id");
                     std::int64_t number = 0;  // stays 0 for an id beyond the type's range
                     std::from_chars(optionID.data(), optionID.data() + optionID.size(), number);
                     list.push_back({number, textOf(option.value("name", nlohmann::json())),
                                     textOf(option.value("value", nlohmann::json()))});
                   }
                   _ticketFieldsInfoDict[id] = std::move(list);
                   if (_delegate != nullptr) _delegate->ticketFieldsInfoRetrievedWithFieldUniqueID(id);
                 });
}

// ---- ticket listing ----

void ZendeskController::getTicketsWithCustomerEmail(const std::string& email) {
  _relatedTickets.clear();
  processRequest("/api/v2/requests.json", "GET", "", "", email, [this](const Reply& reply) {
    addRelatedTicketsFromJSONData(reply.body);
    getTicketsWithCurrentOrganization();
  });
}

void ZendeskController::getTicketsWithCurrentOrganization() {
  if (_organizationID == "null") {
    getTicketsWithCc();
    return;
  }
  processRequest("/api/v2/organizations/" + percentEncode(_organizationID) + "/tickets.json", "GET", "", "",
                 desk_ ? desk_->agentEmail : "", [this](const Reply& reply) {
                   addRelatedTicketsFromJSONData(reply.body);
                   getTicketsWithCc();
                 });
}

void ZendeskController::getTicketsWithCc() {
  if (_zendeskUserID.empty()) {
    if (_delegate != nullptr) _delegate->ticketListingRetrieved();
    return;
  }
  processRequest("/api/v2/users/" + percentEncode(_zendeskUserID) + "/tickets/ccd.json", "GET", "", "",
                 desk_ ? desk_->agentEmail : "", [this](const Reply& reply) {
                   addRelatedTicketsFromJSONData(reply.body);
                   if (_delegate != nullptr) _delegate->ticketListingRetrieved();
                 });
}

void ZendeskController::addRelatedTicketsFromJSONData(std::string_view body) {
  const auto json = parse(body);
  if (!json.is_object()) return;
  const nlohmann::json* list = nullptr;
  for (const char* key : {"requests", "tickets"}) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_array()) {
      list = &*it;
      break;
    }
  }
  if (list == nullptr) return;
  std::set<std::string> known;
  for (const auto& t : _relatedTickets) known.insert(t.ticketID);
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const std::string status = textOf(entry.value("status", nlohmann::json()));
    if (status == "solved" || status == "closed") continue;
    ZendeskRelatedTicket ticket;
    ticket.ticketID = idOf(entry, "id");
    // A ticket without an id cannot be updated; one already listed (a customer's own ticket
    // of the organisation, say) is listed once.
    if (ticket.ticketID.empty() || !known.insert(ticket.ticketID).second) continue;
    ticket.subject = textOf(entry.value("subject", nlohmann::json()));
    const auto fields = entry.value("custom_fields", nlohmann::json());
    if (fields.is_array()) {
      for (const auto& field : fields) {
        if (idOf(field, "id") == kApplicationField) {
          ticket.zendeskApplicationTag = textOf(field.value("value", nlohmann::json()));
          break;
        }
      }
    }
    _relatedTickets.push_back(std::move(ticket));
  }
}

void ZendeskController::getTicketAllowLargeFileUpload(const std::string& ticketID) {
  processRequest("/api/v2/tickets/" + percentEncode(ticketID) + ".json", "GET", "", "", desk_ ? desk_->agentEmail : "",
                 [this](const Reply& reply) {
                   bool allowed = false;
                   const auto json = parse(reply.body);
                   const auto ticket = json.is_object() ? json.value("ticket", nlohmann::json()) : nlohmann::json();
                   if (succeeded(reply.status) && ticket.is_object()) {
                     const auto tags = ticket.value("tags", nlohmann::json());
                     allowed =
                         tags.is_array() && std::find(tags.begin(), tags.end(), "allowlargefileupload") != tags.end();
                   }
                   if (_delegate != nullptr) _delegate->showUpdateTicketPanel(allowed);
                 });
}

// ---- users ----

void ZendeskController::getUserInfoWithEmail(const std::string& email) {
  if (email.empty()) {
    ConsoleLog::write("Error no email entered");
    return;
  }
  processRequest("/api/v2/users/search.json?query=" + percentEncode(email), "GET", "", "",
                 desk_ ? desk_->agentEmail : "", [this](const Reply& reply) { readUserReply(reply, false); });
}

void ZendeskController::createUserWithEmail(const std::string& email, const std::string& loginName) {
  if (email.empty() || loginName.empty()) {
    ConsoleLog::write("Error no email or login entered");
    return;
  }
  const OrderedJson body = {{"user", {{"email", email}, {"name", loginName}, {"verified", true}}}};
  processRequest("/api/v2/users.json", "POST", "application/json", body.dump(), desk_ ? desk_->agentEmail : "",
                 [this](const Reply& reply) { readUserReply(reply, true); });
}

void ZendeskController::readUserReply(const Reply& reply, bool created) {
  auto failed = [&](const char* why) {
    if (why != nullptr) ConsoleLog::log("The support desk's user answer %s (status %li)", why, reply.status);
    if (_delegate != nullptr) _delegate->userInfoRetrievedFailed();
  };
  if (refused(reply.status)) return failed(nullptr);
  const auto json = parse(reply.body);
  // A search answers a list under "users"; a creation answers the one new user under "user".
  nlohmann::json users;
  if (json.is_object() && json.contains("users") && json["users"].is_array()) {
    users = json["users"];
  } else if (json.is_object() && json.contains("user") && json["user"].is_object()) {
    users = nlohmann::json::array({json["user"]});
  } else {
    return failed("could not be read");
  }
  if (users.empty()) {
    // A created user that is not in the answer was not created.
    if (created) return failed("names no user");
    _zendeskUserState = ZendeskUserState::NotFound;
    _userID.clear();
    _userName.clear();
    _zendeskUserID.clear();
    _organizationID = "null";
    if (_delegate != nullptr) _delegate->userInfoRetrieved();
    return;
  }
  const auto& user = users.front();
  const std::string id = idOf(user, "id");
  if (id.empty()) return failed("names a user without an id");
  const auto verified = user.value("verified", nlohmann::json());
  _zendeskUserState =
      verified.is_boolean() && verified.get<bool>() ? ZendeskUserState::Verified : ZendeskUserState::NotVerified;
  _userID = id;
  _zendeskUserID = id;  // the copied-tickets listing and the verification address this user
  _organizationID = idOf(user, "organization_id");
  _userName = textOf(user.value("name", nlohmann::json()));
  if (_delegate == nullptr) return;
  _delegate->setUserID(_userID);
  if (created) {
    _delegate->newUserCreated();
  } else {
    _delegate->userInfoRetrieved();
  }
}

void ZendeskController::verifyUserWithEmail(const std::string& /*email*/) {
  if (_zendeskUserID.empty()) {
    ConsoleLog::write("Error no support desk user to verify");
    return;
  }
  const OrderedJson body = {{"user", {{"verified", true}}}};
  processRequest("/api/v2/users/" + percentEncode(_zendeskUserID) + ".json", "PUT", "application/json", body.dump(),
                 desk_ ? desk_->agentEmail : "", [this](const Reply& reply) {
                   if (!succeeded(reply.status)) {
                     ConsoleLog::log("The support desk did not verify the user (status %li)", reply.status);
                     return;
                   }
                   _zendeskUserState = ZendeskUserState::Verified;
                   if (_delegate != nullptr) _delegate->userHasBeenVerified();
                 });
}

// ---- attachment ----

void ZendeskController::uploadFilesAtPath(const std::filesystem::path& file) {
  _cancelZendeskTicketUpload = false;
  std::error_code ec;
  std::ifstream in;
  std::string bytes;
  if (std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary);
  if (in.is_open()) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    ConsoleLog::log("Cannot read the attachment %@", file.string());
    dispatch_([this, weak = std::weak_ptr<int>(alive_), file] {
      if (weak.lock() && _delegate != nullptr)
        _delegate->filesUploadFailedWithErrorDescription("The file " + file.filename().string() +
                                                         " could not be read.");
    });
    return;
  }
  processRequest(
      "/api/v2/uploads.json?filename=" + percentEncode(file.filename().string()), "POST", "application/binary",
      std::move(bytes), desk_ ? desk_->agentEmail : "",
      [this](const Reply& reply) {
        if (_cancelZendeskTicketUpload || _delegate == nullptr) return;
        if (!succeeded(reply.status)) {
          _delegate->filesUploadFailedWithErrorDescription(
              format("Error Code: %li %@", reply.status, AmazonUploader::statusText(reply.status)));
          return;
        }
        // The token stands at the top of the answer, or inside "upload" as the desk documents it.
        const auto json = parse(reply.body);
        std::string token;
        if (json.is_object()) {
          token = textOf(json.value("token", nlohmann::json()));
          if (token.empty() && json.contains("upload") && json["upload"].is_object())
            token = textOf(json["upload"].value("token", nlohmann::json()));
        }
        if (token.empty()) {
          _delegate->filesUploadFailedWithErrorDescription("The support desk's answer to the upload carries no token.");
          return;
        }
        _delegate->filesUploadedWithToken(token);
      },
      Kind::Upload);
}

// ---- tickets ----

std::string ZendeskController::ticketFailureDescription(bool update, long status) const {
  return failureText(update,
                     refused(status) ? format("Error Code: %li %@", status, AmazonUploader::statusText(status))
                                     : format("Error Code:%li %@", status, AmazonUploader::statusText(status)),
                     refused(status));
}

std::string ZendeskController::failureText(bool update, const std::string& reason, bool clientError) const {
  const std::string what =
      update ? "We could not update your support ticket." : "We could not create your support ticket.";
  const char* advice =
      clientError ? "%@\n\n%@\n\nPlease try again or manually create a ticket on our support desk."
                  : "%@\n\n%@\n\nPlease try again later or choose \"Collect Logs\" and send us the logs by email.";
  return format(advice, what, reason) + "\n" + (desk_ ? desk_->baseAddress : std::string()) + ".";
}

namespace {

OrderedJson commentWith(const std::string& text, const std::string& uploadToken) {
  OrderedJson comment = {{"html_body", ZendeskController::encodeStringForPost(text)}};
  // Listed under "uploads" the attachment becomes part of the comment.
  if (!uploadToken.empty()) comment["uploads"] = OrderedJson::array({uploadToken});
  return comment;
}

}  // namespace

void ZendeskController::createZendeskTicketWithUploadToken(const std::string& uploadToken, const std::string& /*name*/,
                                                           const std::string& email, const std::string& title,
                                                           const std::string& description, const std::string& company,
                                                           const std::string& endUserCompany,
                                                           const std::string& requesterType) {
  auto field = [](const char* id, const std::string& value) {
    return OrderedJson{{"id", std::stoll(id)}, {"value", value}};
  };
  const OrderedJson fields = OrderedJson::array({
      field(kApplicationField, zendeskFieldTagForApplicationName(applicationName())),
      field(kDeviceModelField, _zendeskFieldTagForDeviceModelName),
      field(kVideoDeviceField, "unknown_video_device"),
      field(kRequesterTypeField, requesterType),
      field(kSalesChannelField, "unknow_saleschannel"),
      field(kEndUserCompanyField, endUserCompany.empty() ? "-" : endUserCompany),
      field(kCompanyField, company.empty() ? "-" : company),
      field(kOperatingSystemField, zendeskFieldTagForOSVersion()),
      field(kApplicationVersionField, applicationVersion()),
  });
  const OrderedJson body = {
      {"request",
       {{"subject", title},
        {"comment", commentWith(description, uploadToken)},
        {"custom_fields", fields},
        {"tags", _isSupportFolderTooLarge ? OrderedJson::array({"logstoolarge"}) : OrderedJson::array()}}}};
  processRequest("/api/v2/requests.json", "POST", "application/json", body.dump(), email, [this](const Reply& reply) {
    if (_delegate == nullptr) return;
    if (!succeeded(reply.status)) {
      _delegate->creationTicketFailedErrorDescription(ticketFailureDescription(false, reply.status));
      return;
    }
    const auto json = parse(reply.body);
    const std::string id = json.is_object() ? idOf(json.value("request", nlohmann::json()), "id") : std::string();
    if (id.empty()) {
      // Without the new ticket's id there is nothing to confirm to the customer.
      _delegate->creationTicketFailedErrorDescription(failureText(false, kUnreadableAnswer, false));
      return;
    }
    _delegate->zendeskTicketSentSuccessFullyWithTicketUniqueID(id);
  });
}

void ZendeskController::updateZendeskTicketWithUploadToken(const std::string& uploadToken,
                                                           const std::string& ticketUniqueID,
                                                           const std::string& comment, const std::string& email,
                                                           bool isInternalNote) {
  OrderedJson body;
  if (isInternalNote) {
    auto note = commentWith(comment, uploadToken);
    note["public"] = false;
    body = {{"ticket", {{"comment", note}}}};
  } else {
    body = {{"request", {{"comment", commentWith(comment, uploadToken)}}}};
  }
  const std::string path =
      (isInternalNote ? "/api/v2/tickets/" : "/api/v2/requests/") + percentEncode(ticketUniqueID) + ".json";
  processRequest(
      path, "PUT", "application/json", body.dump(), email, [this, isInternalNote, ticketUniqueID](const Reply& reply) {
        if (_delegate == nullptr) return;
        if (isInternalNote) {
          _delegate->internalNoteFinishedForTicketUniqueID(ticketUniqueID, succeeded(reply.status));
          return;
        }
        if (!succeeded(reply.status)) {
          _delegate->updateTicketFailedErrorDescription(ticketFailureDescription(true, reply.status));
          return;
        }
        const auto json = parse(reply.body);
        const std::string id = json.is_object() ? idOf(json.value("request", nlohmann::json()), "id") : std::string();
        if (id.empty()) {
          _delegate->updateTicketFailedErrorDescription(failureText(true, kUnreadableAnswer, false));
          return;
        }
        _delegate->zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(id);
      });
}

// ---- tags ----

std::string ZendeskController::information(const char* key) const {
  if (_delegate == nullptr) return {};
  const auto info = _delegate->applicationInfo();
  return info.is_object() ? textOf(info.value(key, nlohmann::json())) : std::string();
}

std::string ZendeskController::applicationName() const { return information("bundleName"); }

std::string ZendeskController::applicationVersion() const { return information("bundleVersion"); }

std::string ZendeskController::zendeskFieldTagForApplicationName(const std::string& applicationName) const {
  auto trim = [](std::string text, auto&& drop) {
    while (!text.empty() && drop(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && drop(static_cast<unsigned char>(text[first]))) ++first;
    return text.substr(first);
  };
  const std::string name = trim(trim(applicationName, [](unsigned char c) { return std::isdigit(c) != 0; }),
                                [](unsigned char c) { return std::isspace(c) != 0; });
  if (const auto it = _ticketFieldsInfoDict.find(kApplicationField); it != _ticketFieldsInfoDict.end()) {
    for (const auto& option : it->second) {
      if (option.name == name) return option.value;
    }
  }
  return "unknown_application";
}

std::string ZendeskController::zendeskFieldTagForOSVersion() const {
  const std::string version = information("macOSVersionString");
  const auto dot = version.find('.');
  if (dot == std::string::npos) return "unknown_os";
  const auto end = version.find('.', dot + 1);
  return "osx_" + version.substr(0, dot) + "." +
         version.substr(dot + 1, end == std::string::npos ? end : end - dot - 1);
}

void ZendeskController::setZendeskFieldTagForDeviceModelName(const std::string& modelName) {
  std::string tag;
  for (const unsigned char c : modelName) tag += c == ' ' ? '_' : static_cast<char>(std::tolower(c));
  _zendeskFieldTagForDeviceModelName = "unknown_device";
  if (const auto it = _ticketFieldsInfoDict.find(kDeviceModelField); it != _ticketFieldsInfoDict.end()) {
    for (const auto& option : it->second) {
      if (option.value == tag) {
        _zendeskFieldTagForDeviceModelName = tag;
        return;
      }
    }
  }
}

// ---- texts ----

std::string ZendeskController::escapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ZendeskController::encodeStringForPost(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string s = *text;
  std::replace(s.begin(), s.end(), '"', '\'');
  std::replace(s.begin(), s.end(), '\t', ' ');
  replaceAll(s, "\r\n", "<br />");
  replaceAll(s, "\n", "<br />");
  replaceAll(s, "\\n", "<br />");
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && (i + 1 >= s.size() || (s[i + 1] != 'n' && s[i + 1] != 't'))) s[i] = '|';
  }
  // The body is read as HTML: only the markup that the texts themselves are built with stays
  // markup; anything else a customer typed arrives as the characters typed.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = s[i] == '<' ? allowedMarkupAt(s, i) : 0; n != 0) {
      const auto tag = std::string_view(s).substr(i, n);
      // "&" inside a link's address is written as the reference HTML asks for.
      for (const char c : tag) out += c == '&' ? std::string("&amp;") : std::string(1, c);
      i += n;
    } else {
      out += escapeString(std::string_view(s).substr(i, 1));
      ++i;
    }
  }
  return out;
}

}  // namespace zirido
