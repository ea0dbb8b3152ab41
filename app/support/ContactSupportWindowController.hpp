#pragma once
// The support window's logic: the three ways of contacting support (a new ticket, a reply to
// an open ticket, the logs collected only), the e-mail check against the support desk, the
// customer's answers, the collection and zip of the support folder, its upload (the desk's
// attachment, or the storage service for a large zip), the ticket, and the texts that
// confirm it. No toolkit here: the Qt dialog renders ContactSupportWindowState and sends the
// user's actions back; tests record it.
//
// The page flow is in ContactSupportPageFlow.cpp, the collection and the uploads in
// ContactSupportUploads.cpp, the progress sheet's figures in UploadProgressText.
//
// Everything runs on the main loop given at construction; the collection runs on a worker
// of its own and reports back there.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/MainWindowView.hpp"
#include "app/platform/Clock.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/support/AmazonUploaderController.hpp"
#include "app/support/Profiler.hpp"
#include "app/support/SupportFolder.hpp"
#include "app/support/UploadProgressText.hpp"
#include "app/support/ZendeskController.hpp"

namespace zirido {

// `documents` comes last so that the pages keep their numbers; in the flow it comes after the
// page that asks for the logs (new ticket, reply, collect logs), before the collection.
enum class SupportPage { contactType, collectLogs, newTicket, ticketList, reply, progress, confirmation, documents };
enum class SupportContactType { newTicket = 0, updateTicket = 1, collectLogs = 2 };
enum class SupportTone { plain, error, success };

// What the customer typed and chose; the window hands it over before each action.
struct SupportAnswers {
  SupportContactType contactType = SupportContactType::newTicket;
  std::string email;
  std::string name;
  std::string company;
  std::string requesterType;  // one of kRequesterTypes, or kRequesterTypePrompt
  std::string endUserCompany;
  std::string title;
  std::string description;  // of a new ticket
  std::string reply;        // the text of a reply to an open ticket
  WallClock::time_point occurred = WallClock::now();
  bool attachLogs = true;
  bool alreadySearched = false;
  std::vector<std::filesystem::path> largeFiles;  // sent with a reply when the ticket allows it
};

inline constexpr const char* kRequesterTypePrompt = "Select...";
inline constexpr const char* kRequesterTypes[] = {"end-user", "reseller", "third-party"};

struct SupportTicketRow {
  std::string ticketID;
  std::string subject;
  bool operator==(const SupportTicketRow&) const = default;
};

// One document the customer chose for "Files Involved".
struct SupportDocumentRow {
  std::filesystem::path path;
  std::string problem;          // why it is left out; "" when it goes with the logs
  bool secretsRemoved = false;  // this program's settings file: copied without its secrets
  bool operator==(const SupportDocumentRow&) const = default;
};

// Everything the window shows; the view renders the whole of it after every change.
struct ContactSupportWindowState {
  SupportPage page = SupportPage::contactType;
  SupportContactType contactType = SupportContactType::newTicket;
  bool deskConfigured = true;  // false: only "Collect Logs" is offered
  std::string notice;          // the first page's explanation when there is no desk
  std::string status;          // the current page's status line
  SupportTone tone = SupportTone::plain;
  bool checkMark = false;
  bool previousEnabled = false;
  bool nextEnabled = true;
  bool busy = false;  // a request or an upload runs: the answers cannot change

  // Ticket list and reply.
  std::string ticketListTitle;
  std::vector<SupportTicketRow> tickets;
  std::string noTicketsText;  // shown instead of the list when it is empty
  std::string replyTitle;     // "#id - subject"
  bool largeFilesAllowed = false;

  // Documents step.
  std::vector<SupportDocumentRow> documents;
  std::uintmax_t largestDocumentBytes = 0;

  // Progress sheet.
  std::string progressTitle;
  std::string progressText;      // "12 MB of 40 MB", or the error line
  std::string progressDetail;    // speed and remaining time
  double progressFraction = -1;  // below 0: no measure yet
  std::string progressButton;    // "Cancel", "Resume", "Next", "Done" or nothing
  bool canCancel = false;        // a second button that gives up a paused upload

  // Confirmation.
  std::string confirmationTitle;
  std::string confirmationText;  // addresses in it are links
  std::string ticketAddress;
};

class ContactSupportWindowView {
 public:
  virtual ~ContactSupportWindowView() = default;
  virtual void render(const ContactSupportWindowState& state) = 0;
  virtual void showWindow() = 0;
  virtual void shake() = 0;
  // Shown without waiting: the flow goes on at once, every alert of the flow has one button.
  virtual void showAlert(const Alert& alert) = 0;
  // Asks where the support folder goes; the answer comes back through
  // setLogsCollectionLocationPath (nothing when the customer cancelled).
  virtual void chooseCollectionLocation(const std::string& prompt, const std::string& button) = 0;
};

// What the window needs of the application.
struct ContactSupportApplication {
  std::function<nlohmann::json()> applicationInformationForSupport;
  std::function<std::vector<std::filesystem::path>(WallClock::time_point)> supportFilePathsWithDate;
  bool showInvolvedDocumentsView = false;
  std::function<void(const std::string&)> technicalLog;  // the upload summary
  // Where the collect-logs text sends the customer when no desk is configured.
  std::string fallbackSupportAddress;
};

class ContactSupportWindowController final : public ZendeskControllerDelegate,
                                             private AmazonUploaderControllerDelegate,
                                             private ProfilerDelegate {
 public:
  static constexpr std::uintmax_t kLargestUploadTotalBytes = 107374182400ull;  // 100 GiB
  static constexpr std::chrono::milliseconds kValidEmailPause{1500};

  // `desk` nothing (or incomplete): no support desk is configured and only the logs can be
  // collected. Create and use on `loop`'s thread.
  ContactSupportWindowController(RunLoop& loop, ContactSupportWindowView& view, ContactSupportApplication application,
                                 std::optional<SupportDeskConfiguration> desk,
                                 std::optional<StorageConfiguration> storage, ProfilerSources sources,
                                 SupportFolderOptions folderOptions = {});
  ~ContactSupportWindowController() override;
  ContactSupportWindowController(const ContactSupportWindowController&) = delete;
  ContactSupportWindowController& operator=(const ContactSupportWindowController&) = delete;

  // contactSupport: loads the desk's custom fields the first time and shows the first page.
  void showWindow();
  const ContactSupportWindowState& state() const { return state_; }

  // The user's actions.
  void setAnswers(SupportAnswers answers);
  const SupportAnswers& answers() const { return answers_; }
  void nextButtonPushed();
  void previousButtonPushed();
  void submitNewTicket();
  void selectTicket(std::size_t row);
  void startUpload();  // the reply page's "Send"
  void collectLogs();  // the collect-logs page's button
  // The documents step: files of the customer's own for "Files Involved". A file chosen twice
  // is listed once; one that cannot go says why in its row and is left out.
  void addInvolvedDocuments(const std::vector<std::filesystem::path>& files);
  void removeInvolvedDocument(std::size_t row);
  void setLogsCollectionLocationPath(const std::optional<std::filesystem::path>& location);
  void cancelAmazonUpload();  // gives up the running or paused upload
  void resumeMultiPartUpload();
  void progressButtonPushed();  // the sheet's button: Cancel, Resume, Next or Done
  // Back to the first page with the answers kept; a running upload or request is given up.
  void resetToFirstPage();

  // The e-mail as accepted: blanks removed; nothing when it is not an address.
  static std::optional<std::string> checkEmailAddress(const std::string& field);
  static std::string progressText(std::int64_t written, std::int64_t expected) {
    return uploadProgressText(written, expected);
  }
  static std::string speedText(double bytesPerSecond) { return uploadSpeedText(bytesPerSecond); }
  static std::string remainingText(double seconds) { return remainingTimeText(seconds); }
  static std::string durationText(double seconds) { return uploadDurationText(seconds); }
  std::string getTicketDescription(const std::string& description, const std::optional<std::string>& errorMessage);
  int uploadStatus() const { return uploadStatus_; }
  const Profiler& profiler() const { return profiler_; }

  // ZendeskControllerDelegate: the desk's answers, on the main loop.
  nlohmann::json applicationInfo() const override;
  void setUserID(const std::string& id) override;
  void userInfoRetrieved() override;
  void userInfoRetrievedFailed() override;
  void newUserCreated() override;
  void userHasBeenVerified() override;
  void ticketListingRetrieved() override;
  void showUpdateTicketPanel(bool allowLargeFiles) override;
  void filesUploadedWithToken(const std::string& token) override;
  void filesUploadFailedWithErrorDescription(const std::string& text) override;
  void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) override;
  void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& ticketID) override;
  void creationTicketFailedErrorDescription(const std::string& text) override;
  void updateTicketFailedErrorDescription(const std::string& text) override;
  void zendeskConnectionDidFail() override;
  void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& fieldID) override;
  void ticketFieldsInfoFailedWithFieldUniqueID(const std::string& fieldID) override;
  void internalNoteFinishedForTicketUniqueID(const std::string& ticketID, bool added) override;
  ZendeskController* desk() { return desk_.get(); }

 private:
  enum class Action { update = 0, newTicket = 1, collectLogs = 2, reply = 4 };
  enum class UploadKind { none, logs, files };

  // AmazonUploaderControllerDelegate.
  void amazonFileUploadedSuccessfully(const std::string& objectUrl, const std::filesystem::path& file,
                                      const std::string& bucketName) override;
  void amazonFileUploadError(const std::string& text) override;
  void amazonSegmentFileUploadError(const std::string& text) override;
  void uploadDataReceived(std::int64_t sent, std::int64_t written, std::int64_t expected) override;
  void cancelMultipartUploadSuccessfully() override;
  void cancelUpload() override;
  // ProfilerDelegate: called on the collection's worker.
  void showErrorRetrievingFilesAlert(const std::string& title, const std::string& text) override;

  void render();
  void setStatus(std::string text, SupportTone tone, bool checkMark = false);
  void fail(std::string text);  // red status and a shake
  // Shows `page` in one drawing; a page that opens with Next off says so here, so that the
  // window never shows it enabled in between.
  void showPage(SupportPage page, bool nextEnabled = true);
  // The same without drawing, for a caller that adds a status and then draws once.
  void preparePage(SupportPage page, bool nextEnabled = true);
  void showProgress(std::string title, std::string text = {});
  bool mandatoryAnswersGiven(bool reply) const;
  void applyAnswersToProfiler();
  void askForCollectionLocation();
  // Shows the documents step when the application has one; false: go on without it.
  bool showDocumentsStep();
  void documentsChosen();
  void sendNewTicket();
  SupportDocumentRow documentRow(const std::filesystem::path& file) const;
  void refreshDocuments();  // and draws
  void collectionFinished(SupportFolderResult result);
  void uploadLogs();
  void logsReady(const std::optional<std::string>& token, const std::optional<std::string>& error);
  void submitTheTicketToZendesk(const std::string& token, const std::optional<std::string>& error);
  void sendReply(const std::string& token, const std::optional<std::string>& error);
  void uploadNextLargeFile();
  void largeFilesDone();
  void askForNextTicketField();
  void confirmUpdate();
  void confirm(std::string title, std::string text);
  void deskFailed(const std::string& text);
  void startUploadClock(std::int64_t expected);
  void writeUploadSummary(const std::string& bucket);
  void uploadStopped(const std::string& text);
  std::string deskAddress() const;
  std::string ticketAddress(const std::string& ticketID) const;
  std::string deskHostName() const;
  bool deskReady() const { return desk_ != nullptr; }
  void joinWorkers();

  RunLoop& loop_;
  ContactSupportWindowView& view_;
  ContactSupportApplication application_;
  std::unique_ptr<ZendeskController> desk_;  // none without a configured desk
  std::vector<std::string> fieldsAsked_;
  AmazonUploaderController uploader_;
  Profiler profiler_;
  SupportFolderOptions folderOptions_;
  ContactSupportWindowState state_;
  SupportAnswers answers_;
  bool loaded_ = false;
  SupportPage returnPage_ = SupportPage::contactType;  // where a failure or a cancel leads back
  bool awaitingLocation_ = false;
  bool documentsStepShown_ = false;  // for this request: a cancelled location leads back to it

  Action zendeskCurrentAction_ = Action::newTicket;
  bool needToCreateNewUser_ = false;
  bool newUserCreated_ = false;
  bool systemProfileRetrieved_ = false;
  bool ticketAllowsLargeFiles_ = false;
  std::string selectedTicketID_, selectedTicketSubject_;

  std::filesystem::path collectionLocation_;
  std::string supportFolderName_;
  std::filesystem::path supportFolderPath_;
  std::filesystem::path zipPath_;
  std::string storedLogsAddress_;
  bool logsTooLarge_ = false;

  UploadKind uploading_ = UploadKind::none;
  std::vector<std::filesystem::path> largeFiles_;
  std::size_t largeFileIndex_ = 0;
  std::vector<std::pair<std::string, std::string>> storedFiles_;  // address, file name
  std::string largeFilesError_;
  bool uploadPaused_ = false;
  bool cancelling_ = false;
  std::int64_t uploadExpected_ = 0;
  std::int64_t uploadWritten_ = 0;
  UploadSpeedMeter speed_;
  int uploadStatus_ = 0;

  Timer validEmailTimer_;
  std::vector<std::thread> workers_;        // collections; one given up may still run
  std::uint64_t collectionGeneration_ = 0;  // a result of a given-up collection is dropped
  bool collecting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zirido
