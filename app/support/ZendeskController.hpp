#pragma once
// The client of the maker's support desk (a Zendesk instance, REST API version 2): looks the
// customer up or creates the account by e-mail address, lists the customer's open tickets,
// reads the custom ticket fields whose options translate the application and the computer
// model into the desk's tags, uploads an attachment, and creates a ticket or adds a comment.
//
// Used from the main thread only. Every request runs in the background (HttpClient), has a
// time-out and can be cancelled; every result reaches the delegate through `dispatch`, on the
// main thread. A request that gets no answer at all (refused, reset, timed out) ends in
// checkConnectionToZendesk(): the connection alert, then zendeskConnectionDidFail().
// A cancelled request reports nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/MainWindowView.hpp"
#include "app/support/AmazonUploader.hpp"  // MainThreadDispatch
#include "app/support/SupportDeskConfiguration.hpp"

namespace zirido {

// 0 = found and verified, 1 = found but not verified, 2 = not found (the state before a lookup).
enum class ZendeskUserState : int { Verified = 0, NotVerified = 1, NotFound = 2 };

// One open ticket of the customer.
struct ZendeskRelatedTicket {
  bool selected = false;
  std::string subject;
  std::string ticketID;               // the id as the desk sent it, in decimal
  std::string zendeskApplicationTag;  // value of the ticket's custom field 246855, or ""
};

// One option of a custom ticket field: what people read ("name") and the tag ("value").
struct ZendeskTicketFieldOption {
  std::int64_t id = 0;
  std::string name;
  std::string value;
};

class ZendeskControllerDelegate {
 public:
  virtual ~ZendeskControllerDelegate() = default;
  // The application information sent with support requests: "bundleName", "bundleVersion",
  // "macOSVersionString", "contactSupportVersion", "fourChar".
  virtual nlohmann::json applicationInfo() const = 0;

  virtual void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& /*fieldID*/) {}
  virtual void ticketListingRetrieved() {}
  virtual void showUpdateTicketPanel(bool /*allowLargeFileUpload*/) {}
  virtual void setUserID(const std::string& /*userID*/) {}
  virtual void userInfoRetrieved() {}
  virtual void userInfoRetrievedFailed() {}
  virtual void newUserCreated() {}
  virtual void userHasBeenVerified() {}
  virtual void filesUploadedWithToken(const std::string& /*token*/) {}
  virtual void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& /*ticketID*/) {}
  virtual void creationTicketFailedErrorDescription(const std::string& /*text*/) {}
  virtual void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& /*ticketID*/) {}
  virtual void updateTicketFailedErrorDescription(const std::string& /*text*/) {}
  virtual void zendeskConnectionDidFail() {}

  // Outcomes the window would otherwise wait for in vain (each has a default that ignores it):
  // a field whose answer could not be read; an attachment the desk refused (for example as
  // too large) or answered without a token, with "Error Code: %li %@" or a description of
  // the unreadable answer; the end of an internal note, added or not.
  virtual void ticketFieldsInfoFailedWithFieldUniqueID(const std::string& /*fieldID*/) {}
  virtual void filesUploadFailedWithErrorDescription(const std::string& /*text*/) {}
  virtual void internalNoteFinishedForTicketUniqueID(const std::string& /*ticketID*/, bool /*added*/) {}
};

class ZendeskController {
 public:
  // Custom field ids of the desk.
  static constexpr const char* kApplicationField = "246855";
  static constexpr const char* kDeviceModelField = "263331";
  static constexpr const char* kVideoDeviceField = "246871";
  static constexpr const char* kRequesterTypeField = "263141";
  static constexpr const char* kSalesChannelField = "20566173";
  static constexpr const char* kEndUserCompanyField = "265394";
  static constexpr const char* kCompanyField = "465067";
  static constexpr const char* kOperatingSystemField = "254783";
  static constexpr const char* kApplicationVersionField = "246856";

  // Without a complete configuration nothing is sent: every operation ends at once in
  // checkConnectionToZendesk(). `alerts` may be null (no alert is then shown).
  ZendeskController(ZendeskControllerDelegate* delegate, std::optional<SupportDeskConfiguration> desk,
                    MainThreadDispatch dispatch, AlertPresenter* alerts = nullptr);
  ~ZendeskController();  // cancels what runs and waits for the background work to end
  ZendeskController(const ZendeskController&) = delete;
  ZendeskController& operator=(const ZendeskController&) = delete;

  // The longest a request may take from start to last byte (default 60 s); an attachment
  // upload may take longer as long as bytes keep moving (it fails after `time-out` without
  // progress).
  void setRequestTimeout(std::chrono::milliseconds timeout) { requestTimeout_ = timeout; }
  std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }

  // ---- requests ----
  // Each ends in the delegate call named beside it in the delegate, on the main thread; an
  // e-mail address of the requests API is also the account the request signs in as.
  void getTicketFieldsInfoWithID(const std::string& fieldID);
  void getTicketsWithCustomerEmail(const std::string& email);
  void getTicketsWithCurrentOrganization();
  void getTicketsWithCc();
  void getTicketAllowLargeFileUpload(const std::string& ticketID);
  void getUserInfoWithEmail(const std::string& email);
  void createUserWithEmail(const std::string& email, const std::string& loginName);
  void verifyUserWithEmail(const std::string& email);
  void uploadFilesAtPath(const std::filesystem::path& file);
  // A non-empty upload token is listed under the comment's "uploads", so the attachment is
  // part of the new ticket or the comment. `name` is not sent: the desk knows the account
  // that `email` signs in as. Texts are prepared with encodeStringForPost().
  void createZendeskTicketWithUploadToken(const std::string& uploadToken, const std::string& name,
                                          const std::string& email, const std::string& title,
                                          const std::string& description, const std::string& company,
                                          const std::string& endUserCompany, const std::string& requesterType);
  void updateZendeskTicketWithUploadToken(const std::string& uploadToken, const std::string& ticketUniqueID,
                                          const std::string& comment, const std::string& email, bool isInternalNote);
  // Stops every running request; none of them reports anything afterwards.
  void cancelAllRequests();
  // True while any request is under way.
  bool busy() const;

  // The connection alert ("Error"), then the delegate's zendeskConnectionDidFail().
  void checkConnectionToZendesk();

  // ---- tags ----
  std::string zendeskFieldTagForApplicationName(const std::string& applicationName) const;
  std::string zendeskFieldTagForOSVersion() const;
  void setZendeskFieldTagForDeviceModelName(const std::string& modelName);
  const std::string& zendeskFieldTagForDeviceModelName() const { return _zendeskFieldTagForDeviceModelName; }
  std::string applicationName() const;     // "bundleName" of the delegate's information
  std::string applicationVersion() const;  // "bundleVersion"

  // ---- texts ----
  // The text of a comment body: nothing gives ""; double quotes become single quotes, tabs
  // spaces, line breaks (and the two characters backslash "n") "<br />", any other backslash
  // not followed by "n" or "t" "|"; then every markup but line breaks, rules and plain web
  // links (<br/>, <hr/>, <a href='http(s)://…'>…</a>) is escaped, so a customer's text can
  // never carry markup into the desk.
  static std::string encodeStringForPost(const std::optional<std::string>& text);
  // `text` with &, < and > written as character references.
  static std::string escapeString(std::string_view text);
  // "Error Code: %li %@" and the two-level message of a failed ticket creation or update.
  std::string ticketFailureDescription(bool update, long status) const;

  // Adds the open tickets of a listing answer ("requests", or "tickets" as the organisation
  // and copied-ticket listings answer) to relatedTickets.
  void addRelatedTicketsFromJSONData(std::string_view body);

  // ---- state ----
  const std::vector<ZendeskRelatedTicket>& relatedTickets() const { return _relatedTickets; }
  std::vector<ZendeskRelatedTicket>& relatedTickets() { return _relatedTickets; }
  const std::map<std::string, std::vector<ZendeskTicketFieldOption>>& ticketFieldsInfoDict() const {
    return _ticketFieldsInfoDict;
  }
  const std::string& userName() const { return _userName; }
  const std::string& userID() const { return _userID; }
  const std::string& organizationID() const { return _organizationID; }
  ZendeskUserState zendeskUserState() const { return _zendeskUserState; }
  bool isSupportFolderTooLarge() const { return _isSupportFolderTooLarge; }
  void setIsSupportFolderTooLarge(bool v) { _isSupportFolderTooLarge = v; }
  // Set by the window to abandon a running attachment upload: the upload stops and reports
  // nothing. The next uploadFilesAtPath() clears it.
  bool cancelZendeskTicketUpload() const { return _cancelZendeskTicketUpload; }
  void setCancelZendeskTicketUpload(bool cancel);
  const std::optional<SupportDeskConfiguration>& desk() const { return desk_; }

 private:
  struct Reply {
    bool transportFailed = false;
    std::string transportError;
    long status = 0;
    std::string body;
  };
  struct Engine;  // the background requests

  enum class Kind { Plain, Upload };
  void processRequest(const std::string& path, const std::string& method, const std::string& contentType,
                      std::string body, const std::string& authenticationEmail,
                      std::function<void(const Reply&)> completion, Kind kind = Kind::Plain);
  void readUserReply(const Reply& reply, bool created);
  std::string information(const char* key) const;  // an entry of the delegate's information
  // The two-level text of a failed ticket creation or update around `reason`.
  std::string failureText(bool update, const std::string& reason, bool clientError) const;

  ZendeskControllerDelegate* _delegate;
  std::optional<SupportDeskConfiguration> desk_;
  MainThreadDispatch dispatch_;
  AlertPresenter* alerts_;
  std::chrono::milliseconds requestTimeout_{60000};

  std::vector<ZendeskRelatedTicket> _relatedTickets;
  std::map<std::string, std::vector<ZendeskTicketFieldOption>> _ticketFieldsInfoDict;
  std::string _userName, _userID;
  std::string _organizationID = "null";
  ZendeskUserState _zendeskUserState = ZendeskUserState::NotFound;
  std::string _zendeskUserID;
  std::string _zendeskFieldTagForDeviceModelName = "unknown_device";
  bool _isSupportFolderTooLarge = false;
  bool _cancelZendeskTicketUpload = false;

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::unique_ptr<Engine> engine_;
};

}  // namespace zirido
