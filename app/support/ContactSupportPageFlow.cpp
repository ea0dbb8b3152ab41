#include "app/support/ContactSupportWindowController.hpp"

#include <algorithm>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/support/ContactSupportTexts.hpp"

namespace zirido {
namespace fs = std::filesystem;
using support_window::kAlmostDone;
using support_window::okAlert;

namespace {

constexpr const char* kInvalidEmail = "Invalid email address.";
constexpr const char* kValidatingEmail = "Validating email address…";
constexpr const char* kEmailUnknownUpdate =
    "Email does not exist in our support desk.\nPlease verify it and try again.";
constexpr const char* kEmailUnknownNew =
    "Email does not exist in our support desk.\nClick on continue to create a new account with\nemail address %@";
constexpr const char* kEmailValid = "Email address is valid";
constexpr const char* kNoConnection = "We could not connect to the Quorvel Support Desk.";
constexpr const char* kMandatory = "Fields marked with an asterisk (*) are mandatory.";
constexpr const char* kSelectTicket = "Select the Ticket you want to update";
constexpr const char* kNoTickets =
    "No Tickets found for this email address:\n%@.\n\nNote that this will work only if you have \na valid account on "
    "our support desk (%@) \nand that your email address has been verified \n(you should have received a "
    "verification email).";
constexpr const char* kThankYou = "Thank you!";
constexpr const char* kUpdatedWithErrors =
    "Your support ticket has been updated but some files could not be uploaded.\n";
constexpr const char* kCollectedHere =
    "We have collected and compressed all of them in one file that you can find here:\n%@\n";
constexpr const char* kCompleteByHand =
    "\nTo complete the process, upload this file to an FTP server or a file sharing service and send us the link "
    "through the support desk:\n%@";
constexpr const char* kNewAccountAndTicket =
    "We have now created a new Account and a new Ticket in our support desk\nusing the email address that you provided "
    "%@.\n\nClick on the link below to set a password for your new account.\n%@\n\nOnce set, you will be able to "
    "review the status of your request and\nadd additional comments to your ticket %@\n\nHere is the url to your "
    "ticket if needed (login required):\n%@\n\nWe have also sent you an email with the confirmation ticket.\nYou can "
    "simply reply to that email to update your ticket.\n\nWe will get back to you shortly!";
constexpr const char* kNewTicket =
    "A new support ticket (#%@) has now been created.\nYou can review the status of your ticket and add additional "
    "comments\n by following this link:\n%@\n\nA confirmation email has been sent to this address: %@.\n\nWe will get "
    "back to you shortly!";
constexpr const char* kTicketUpdated =
    "Your ticket (#%@ - %@) has been updated.\n\nTo review the status of the ticket and add additional comments, "
    "follow "
    "the link below:\n%@\n\nAn email has been sent to this address: %@.\n\nWe will get back to you shortly!";
constexpr const char* kNoDesk =
    "No support desk is configured for this program.\nYou can collect the logs and send them to us with your "
    "request.";

std::string remove(std::string text, std::string_view characters) {
  std::erase_if(text, [&](char c) { return characters.find(c) != std::string_view::npos; });
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

ContactSupportWindowController::ContactSupportWindowController(RunLoop& loop, ContactSupportWindowView& view,
                                                               ContactSupportApplication application,
                                                               std::optional<SupportDeskConfiguration> desk,
                                                               std::optional<StorageConfiguration> storage,
                                                               ProfilerSources sources,
                                                               SupportFolderOptions folderOptions)
    : loop_(loop),
      view_(view),
      application_(std::move(application)),
      uploader_(this, storage, [&loop](std::function<void()> fn) { loop.post(std::move(fn)); }),
      profiler_(this, std::move(sources)),
      folderOptions_(std::move(folderOptions)) {
  if (desk && desk->complete()) {
    // Its alert would block the loop: the window shows the connection alert itself.
    desk_ = std::make_unique<ZendeskController>(
        this, std::move(desk), [&loop](std::function<void()> fn) { loop.post(std::move(fn)); }, nullptr);
  }
  state_.deskConfigured = deskReady();
  state_.largestDocumentBytes = profiler_.sources().maxCopiedFileBytes;
  if (!deskReady()) {
    state_.notice = kNoDesk;
    state_.contactType = SupportContactType::collectLogs;
    answers_.contactType = SupportContactType::collectLogs;
  }
}

ContactSupportWindowController::~ContactSupportWindowController() {
  if (desk_) desk_->cancelAllRequests();
  joinWorkers();
}

// ---------------------------------------------------------------------------------------------
// Showing

void ContactSupportWindowController::render() { view_.render(state_); }

void ContactSupportWindowController::setStatus(std::string text, SupportTone tone, bool checkMark) {
  state_.status = std::move(text);
  state_.tone = tone;
  state_.checkMark = checkMark;
  render();
}

void ContactSupportWindowController::fail(std::string text) {
  state_.busy = false;
  state_.nextEnabled = true;
  state_.previousEnabled = state_.page != SupportPage::contactType;
  view_.shake();
  setStatus(std::move(text), SupportTone::error);
}

void ContactSupportWindowController::showPage(SupportPage page, bool nextEnabled) {
  preparePage(page, nextEnabled);
  render();
}

void ContactSupportWindowController::preparePage(SupportPage page, bool nextEnabled) {
  state_.page = page;
  state_.busy = false;
  state_.status.clear();
  state_.tone = SupportTone::plain;
  state_.checkMark = false;
  state_.nextEnabled = nextEnabled;
  state_.previousEnabled = page != SupportPage::contactType && page != SupportPage::confirmation;
  state_.progressButton.clear();
  state_.canCancel = false;
}

void ContactSupportWindowController::showProgress(std::string title, std::string text) {
  state_.page = SupportPage::progress;
  state_.busy = true;
  state_.previousEnabled = false;
  state_.nextEnabled = false;
  state_.progressTitle = std::move(title);
  state_.progressText = std::move(text);
  state_.progressDetail.clear();
  state_.progressFraction = -1;
  state_.progressButton = "Cancel";
  state_.canCancel = false;
  render();
}

void ContactSupportWindowController::showWindow() {
  if (!loaded_) {
    loaded_ = true;
    profiler_.getDeviceModelName();
    if (deskReady()) {
      askForNextTicketField();
    }
    render();
  }
  view_.showWindow();
}

nlohmann::json ContactSupportWindowController::applicationInfo() const {
  return application_.applicationInformationForSupport ? application_.applicationInformationForSupport()
                                                       : nlohmann::json::object();
}

// The three custom fields are asked for in turn; one that cannot be read is not asked again.
void ContactSupportWindowController::askForNextTicketField() {
  for (const char* id : {ZendeskController::kApplicationField, ZendeskController::kOperatingSystemField,
                         ZendeskController::kDeviceModelField}) {
    if (std::find(fieldsAsked_.begin(), fieldsAsked_.end(), id) != fieldsAsked_.end()) continue;
    fieldsAsked_.emplace_back(id);
    desk_->getTicketFieldsInfoWithID(id);
    return;
  }
  desk_->setZendeskFieldTagForDeviceModelName(profiler_.deviceModelName());
}

void ContactSupportWindowController::ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string&) {
  if (deskReady()) askForNextTicketField();
}

void ContactSupportWindowController::ticketFieldsInfoFailedWithFieldUniqueID(const std::string&) {
  if (deskReady()) askForNextTicketField();
}

std::string ContactSupportWindowController::deskAddress() const {
  return deskReady() ? desk_->desk()->baseAddress : application_.fallbackSupportAddress;
}

std::string ContactSupportWindowController::ticketAddress(const std::string& ticketID) const {
  return deskAddress() + "/tickets/" + ticketID;
}

std::string ContactSupportWindowController::deskHostName() const {
  std::string host = deskAddress();
  if (const auto scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (const auto slash = host.find('/'); slash != std::string::npos) host.erase(slash);
  return host;
}

// ---------------------------------------------------------------------------------------------
// The first page and the e-mail check

std::optional<std::string> ContactSupportWindowController::checkEmailAddress(const std::string& field) {
  const std::string address = remove(field, "\t\n\r ");
  const auto parts = split(address, '@');
  if (parts.size() != 2 || parts[0].empty()) return std::nullopt;
  const auto domain = split(parts[1], '.');
  if (domain.size() < 2 || domain[0].empty() || domain[1].empty()) return std::nullopt;
  return address;
}

void ContactSupportWindowController::setAnswers(SupportAnswers answers) {
  if (!deskReady()) answers.contactType = SupportContactType::collectLogs;
  // An account was to be made for the address shown; another address is looked up anew.
  if (needToCreateNewUser_ && remove(answers.email, "\t\n\r ") != profiler_.email()) needToCreateNewUser_ = false;
  answers_ = std::move(answers);
  state_.contactType = answers_.contactType;
}

void ContactSupportWindowController::nextButtonPushed() {
  if (state_.busy || validEmailTimer_.pending()) return;
  switch (state_.page) {
    case SupportPage::contactType:
      break;
    case SupportPage::newTicket:
      submitNewTicket();
      return;
    case SupportPage::reply:
      startUpload();
      return;
    case SupportPage::collectLogs:
      collectLogs();
      return;
    case SupportPage::documents:
      documentsChosen();
      return;
    case SupportPage::ticketList:
    case SupportPage::progress:
    case SupportPage::confirmation:
      return;
  }
  if (answers_.contactType == SupportContactType::collectLogs) {
    zendeskCurrentAction_ = Action::collectLogs;
    showPage(SupportPage::collectLogs);
    return;
  }
  const auto email = checkEmailAddress(answers_.email);
  if (!email) {
    fail(kInvalidEmail);
    return;
  }
  profiler_.setEmail(*email);
  if (needToCreateNewUser_ && answers_.contactType == SupportContactType::newTicket) {
    zendeskCurrentAction_ = Action::newTicket;
    showPage(SupportPage::newTicket);
    return;
  }
  needToCreateNewUser_ = false;
  state_.busy = true;
  state_.nextEnabled = false;
  state_.previousEnabled = false;
  setStatus(kValidatingEmail, SupportTone::plain);
  desk_->getUserInfoWithEmail(*email);
}

void ContactSupportWindowController::setUserID(const std::string& id) { folderOptions_.deskUserId = id; }

void ContactSupportWindowController::userInfoRetrieved() {
  if (state_.page != SupportPage::contactType || !state_.busy) return;
  state_.busy = false;
  state_.nextEnabled = true;
  switch (desk_->zendeskUserState()) {
    case ZendeskUserState::NotFound:
      if (answers_.contactType == SupportContactType::updateTicket) {
        fail(kEmailUnknownUpdate);
      } else {
        needToCreateNewUser_ = true;
        fail(format(kEmailUnknownNew, profiler_.email()));
      }
      return;
    case ZendeskUserState::NotVerified:
      desk_->verifyUserWithEmail(profiler_.email());
      setStatus({}, SupportTone::plain);
      return;
    case ZendeskUserState::Verified:
      break;
  }
  state_.nextEnabled = false;
  setStatus(kEmailValid, SupportTone::success, true);
  const std::weak_ptr<bool> alive = alive_;
  validEmailTimer_ = loop_.postAfter(kValidEmailPause, [this, alive] {
    if (alive.expired() || state_.page != SupportPage::contactType) return;
    if (answers_.contactType == SupportContactType::updateTicket) {
      zendeskCurrentAction_ = Action::update;
      state_.busy = true;
      state_.nextEnabled = false;
      setStatus(kValidatingEmail, SupportTone::plain);
      desk_->getTicketsWithCustomerEmail(profiler_.email());
    } else {
      zendeskCurrentAction_ = Action::newTicket;
      showPage(SupportPage::newTicket);
    }
  });
}

void ContactSupportWindowController::userInfoRetrievedFailed() {
  if (state_.page == SupportPage::progress && needToCreateNewUser_) {
    // The account could not be made: nothing was filed.
    deskFailed("We could not create your account on the Quorvel Support Desk.");
    return;
  }
  if (state_.page != SupportPage::contactType || !state_.busy) return;
  view_.showAlert(okAlert(
      "Connection failed !",
      "This version of \"Contact Support\" can not connect to the Quorvel Support Desk. Thus, you can only use "
      "\"Collect Logs\" and create a ticket from a web browser:\n" +
          deskAddress() +
          "\n\nMake sure to update your Quorvel application to the latest version if you want to be able to Submit or "
          "Update a ticket online."));
  answers_.contactType = SupportContactType::collectLogs;
  state_.contactType = SupportContactType::collectLogs;
  preparePage(SupportPage::contactType);
  setStatus(kNoConnection, SupportTone::error);
}

void ContactSupportWindowController::userHasBeenVerified() {
  if (state_.page == SupportPage::contactType) render();
}

void ContactSupportWindowController::zendeskConnectionDidFail() {
  // During the e-mail check the lookup's own alert says it all, and leads to "Collect Logs".
  if (state_.page == SupportPage::contactType && state_.busy) {
    userInfoRetrievedFailed();
    return;
  }
  // A background request (the custom fields) that fails bothers nobody: the tags fall back.
  if (!state_.busy) return;
  view_.showAlert(okAlert(
      "Error", "We could not connect to the Quorvel Support Desk. Check your Internet connection and your Firewall."));
  uploading_ = UploadKind::none;
  preparePage(returnPage_);
  setStatus(kNoConnection, SupportTone::error);
}

// ---------------------------------------------------------------------------------------------
// Ticket list and reply page

void ContactSupportWindowController::ticketListingRetrieved() {
  if (state_.page != SupportPage::contactType || zendeskCurrentAction_ != Action::update) return;
  state_.tickets.clear();
  for (const auto& ticket : desk_->relatedTickets()) state_.tickets.push_back({ticket.ticketID, ticket.subject});
  state_.ticketListTitle = kSelectTicket;
  state_.noTicketsText = state_.tickets.empty() ? format(kNoTickets, profiler_.email(), deskHostName()) : std::string();
  showPage(SupportPage::ticketList, false);
}

void ContactSupportWindowController::selectTicket(std::size_t row) {
  if (state_.page != SupportPage::ticketList || row >= state_.tickets.size()) return;
  selectedTicketID_ = state_.tickets[row].ticketID;
  selectedTicketSubject_ = state_.tickets[row].subject;
  ticketAllowsLargeFiles_ = false;
  state_.largeFilesAllowed = false;
  state_.replyTitle = format("#%@ - %@", selectedTicketID_, selectedTicketSubject_);
  showPage(SupportPage::reply);
  desk_->getTicketAllowLargeFileUpload(selectedTicketID_);
}

void ContactSupportWindowController::showUpdateTicketPanel(bool allowLargeFiles) {
  ticketAllowsLargeFiles_ = allowLargeFiles;
  state_.largeFilesAllowed = allowLargeFiles;
  render();
}

void ContactSupportWindowController::previousButtonPushed() {
  if (state_.busy) return;
  switch (state_.page) {
    case SupportPage::reply:
      showPage(SupportPage::ticketList, false);
      return;
    case SupportPage::newTicket:
    case SupportPage::ticketList:
    case SupportPage::collectLogs:
      showPage(SupportPage::contactType);
      return;
    case SupportPage::documents:
      showPage(returnPage_);
      return;
    case SupportPage::contactType:
    case SupportPage::progress:
    case SupportPage::confirmation:
      return;
  }
}

void ContactSupportWindowController::resetToFirstPage() {
  validEmailTimer_.cancel();
  collecting_ = false;
  ++collectionGeneration_;
  if (uploading_ != UploadKind::none) {
    cancelling_ = true;
    uploader_.abortAmazonUpload();
  }
  uploading_ = UploadKind::none;
  if (desk_) desk_->cancelAllRequests();
  needToCreateNewUser_ = false;
  newUserCreated_ = false;
  showPage(SupportPage::contactType);
}

// ---------------------------------------------------------------------------------------------
// New ticket, reply, collect logs: the answers, then the collection

bool ContactSupportWindowController::mandatoryAnswersGiven(bool reply) const {
  auto given = [](const std::string& text) { return text.find_first_not_of(" \t\r\n") != std::string::npos; };
  if (reply) return given(answers_.reply);
  const bool typeChosen = std::find(std::begin(kRequesterTypes), std::end(kRequesterTypes), answers_.requesterType) !=
                          std::end(kRequesterTypes);
  return given(answers_.name) && typeChosen && given(answers_.title) && given(answers_.description);
}

void ContactSupportWindowController::applyAnswersToProfiler() {
  profiler_.setYourName(answers_.name);
  profiler_.setYourCompany(answers_.company);
  profiler_.setRequesterType(answers_.requesterType);
  // An end user works for the company they name.
  profiler_.setEndUserCompany(answers_.requesterType == "end-user" ? answers_.company : answers_.endUserCompany);
  profiler_.setTitle(zendeskCurrentAction_ == Action::reply ? selectedTicketSubject_ : answers_.title);
  profiler_.setProblemDescription(zendeskCurrentAction_ == Action::reply ? answers_.reply : answers_.description);
  profiler_.setOccuredDate(answers_.occurred);
  profiler_.setAlreadySearchedInDB(answers_.alreadySearched);
  uploadStatus_ = 0;
  // Only a folder collected for this request may tag it as too large.
  if (deskReady()) desk_->setIsSupportFolderTooLarge(false);
  storedLogsAddress_.clear();
  zipPath_.clear();
  supportFolderPath_.clear();
  documentsStepShown_ = false;
}

void ContactSupportWindowController::submitNewTicket() {
  if (state_.busy || state_.page != SupportPage::newTicket) return;
  if (!mandatoryAnswersGiven(false)) {
    fail(kMandatory);
    return;
  }
  zendeskCurrentAction_ = Action::newTicket;
  returnPage_ = SupportPage::newTicket;
  applyAnswersToProfiler();
  // The documents go with the logs: without logs there is nothing to add them to.
  if (answers_.attachLogs && showDocumentsStep()) return;
  sendNewTicket();
}

void ContactSupportWindowController::sendNewTicket() {
  if (needToCreateNewUser_ && !newUserCreated_) {
    showProgress("Creating your account…");
    desk_->createUserWithEmail(profiler_.email(), profiler_.yourName());
    return;
  }
  if (!answers_.attachLogs) {
    showProgress("Sending your request…");
    submitTheTicketToZendesk({}, std::nullopt);
    return;
  }
  askForCollectionLocation();
}

void ContactSupportWindowController::newUserCreated() {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::newTicket) return;
  newUserCreated_ = true;
  needToCreateNewUser_ = false;
  if (!answers_.attachLogs) {
    showProgress("Sending your request…");
    submitTheTicketToZendesk({}, std::nullopt);
  } else {
    askForCollectionLocation();
  }
}

void ContactSupportWindowController::startUpload() {
  if (state_.busy || state_.page != SupportPage::reply) return;
  if (!mandatoryAnswersGiven(true)) {
    fail(kMandatory);
    return;
  }
  zendeskCurrentAction_ = Action::reply;
  returnPage_ = SupportPage::reply;
  applyAnswersToProfiler();
  largeFiles_.clear();
  storedFiles_.clear();
  largeFilesError_.clear();
  largeFileIndex_ = 0;
  if (ticketAllowsLargeFiles_ && !answers_.largeFiles.empty()) {
    std::uintmax_t total = 0;
    for (const auto& file : answers_.largeFiles) {
      std::error_code ec;
      total += fs::file_size(file, ec);
    }
    if (total > kLargestUploadTotalBytes) {
      view_.showAlert(okAlert("Files too large",
                              "The files you attached add up to more than 100 GB.\nPlease send fewer files at a "
                              "time."));
      return;
    }
    largeFiles_ = answers_.largeFiles;
  }
  if (answers_.attachLogs) {
    if (!showDocumentsStep()) askForCollectionLocation();
    return;
  }
  showProgress("Sending your reply…");
  sendReply({}, std::nullopt);
}

void ContactSupportWindowController::collectLogs() {
  if (state_.busy || state_.page != SupportPage::collectLogs) return;
  zendeskCurrentAction_ = Action::collectLogs;
  returnPage_ = SupportPage::collectLogs;
  applyAnswersToProfiler();
  if (!showDocumentsStep()) askForCollectionLocation();
}

// ---------------------------------------------------------------------------------------------
// The documents step

bool ContactSupportWindowController::showDocumentsStep() {
  if (!application_.showInvolvedDocumentsView) return false;
  documentsStepShown_ = true;
  // Back on the step, the rows are looked at again and the status line says what is left out.
  preparePage(SupportPage::documents);
  refreshDocuments();
  return true;
}

SupportDocumentRow ContactSupportWindowController::documentRow(const fs::path& file) const {
  SupportDocumentRow row;
  row.path = file;
  row.problem = profiler_.involvedDocumentProblem(file);
  row.secretsRemoved = row.problem.empty() && profiler_.isSettingsFile(file);
  return row;
}

void ContactSupportWindowController::addInvolvedDocuments(const std::vector<fs::path>& files) {
  if (state_.busy) return;
  for (const auto& file : files) {
    std::error_code ec;
    fs::path path = fs::absolute(file, ec).lexically_normal();
    if (ec) path = file;
    const bool listed = std::any_of(state_.documents.begin(), state_.documents.end(),
                                    [&](const SupportDocumentRow& row) { return row.path == path; });
    if (!listed) state_.documents.push_back({path, {}, false});
  }
  refreshDocuments();
}

void ContactSupportWindowController::removeInvolvedDocument(std::size_t row) {
  if (state_.busy || row >= state_.documents.size()) return;
  state_.documents.erase(state_.documents.begin() + static_cast<std::ptrdiff_t>(row));
  refreshDocuments();
}

// Every row is looked at again: a file may have changed since it was chosen, and removing one
// of two documents of the same name lets the other go.
void ContactSupportWindowController::refreshDocuments() {
  std::vector<fs::path> names;
  std::size_t leftOut = 0;
  for (auto& row : state_.documents) {
    row = documentRow(row.path);
    if (row.problem.empty() && std::find(names.begin(), names.end(), row.path.filename()) != names.end())
      row.problem = "has the name of another document in the list";
    if (row.problem.empty()) {
      names.push_back(row.path.filename());
    } else {
      ++leftOut;
    }
  }
  if (state_.page != SupportPage::documents) {
    render();
  } else if (leftOut == 0) {
    setStatus({}, SupportTone::plain);
  } else {
    setStatus(leftOut == 1 ? "One file is left out: its row says why."
                           : std::to_string(leftOut) + " files are left out: their rows say why.",
              SupportTone::error);
  }
}

void ContactSupportWindowController::documentsChosen() {
  refreshDocuments();
  std::vector<fs::path> files;
  for (const auto& row : state_.documents)
    if (row.problem.empty()) files.push_back(row.path);
  profiler_.setFilesInvolved(std::move(files));
  if (zendeskCurrentAction_ == Action::newTicket) {
    sendNewTicket();
  } else {
    askForCollectionLocation();
  }
}

// ---------------------------------------------------------------------------------------------
// The ticket

std::string ContactSupportWindowController::getTicketDescription(const std::string& description,
                                                                 const std::optional<std::string>& errorMessage) {
  if (!storedLogsAddress_.empty()) {
    return format("%@<br/><br/>---------<br/>Attachments :<br/><a href='%@'>%@</a>", description, storedLogsAddress_,
                  zipPath_.filename().string());
  }
  if (errorMessage) {
    uploadStatus_ = 1;
    return description + "<br/><br/><hr/>The upload of the file(s) threw an error : " + *errorMessage;
  }
  return description;
}

void ContactSupportWindowController::submitTheTicketToZendesk(const std::string& token,
                                                              const std::optional<std::string>& error) {
  desk_->createZendeskTicketWithUploadToken(token, profiler_.yourName(), profiler_.email(), profiler_.title(),
                                            getTicketDescription(profiler_.problemDescription(), error),
                                            profiler_.yourCompany(), profiler_.endUserCompany(),
                                            profiler_.requesterType());
}

void ContactSupportWindowController::sendReply(const std::string& token, const std::optional<std::string>& error) {
  desk_->updateZendeskTicketWithUploadToken(
      token, selectedTicketID_, getTicketDescription(profiler_.problemDescription(), error), profiler_.email(), false);
}

void ContactSupportWindowController::zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& ticketID) {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::newTicket) return;
  const std::string address = ticketAddress(ticketID);
  state_.ticketAddress = address;
  if (uploadStatus_ == 1) {
    confirm(kAlmostDone, std::string(kUpdatedWithErrors) + format(kCollectedHere, zipPath_.string()) +
                             format(kCompleteByHand, address));
  } else if (newUserCreated_) {
    confirm(kThankYou,
            format(kNewAccountAndTicket, profiler_.email(), deskAddress() + "/access/help", ticketID, address));
  } else {
    confirm(kThankYou, format(kNewTicket, ticketID, address, profiler_.email()));
  }
}

void ContactSupportWindowController::zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& ticketID) {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::reply) return;
  state_.ticketAddress = ticketAddress(ticketID.empty() ? selectedTicketID_ : ticketID);
  if (largeFileIndex_ < largeFiles_.size()) {
    if (supportFolderName_.empty() || zipPath_.empty()) {
      std::string fourChar;
      if (application_.applicationInformationForSupport) {
        const auto information = application_.applicationInformationForSupport();
        if (information.contains("fourChar") && information["fourChar"].is_string()) fourChar = information["fourChar"];
      }
      supportFolderName_ = getFolderNameBasedOnUserInfo(
          folderOptions_.deskUserId, profiler_.occuredDate(),
          folderOptions_.hostName.empty() ? machineHostName() : folderOptions_.hostName, fourChar, WallClock::now());
    }
    uploading_ = UploadKind::files;
    uploadNextLargeFile();
    return;
  }
  largeFilesDone();
}

void ContactSupportWindowController::confirmUpdate() {
  if (!largeFilesError_.empty()) uploadStatus_ = 1;
  const std::string address = state_.ticketAddress;
  if (uploadStatus_ == 1) {
    std::string text = kUpdatedWithErrors;
    if (!zipPath_.empty()) text += format(kCollectedHere, zipPath_.string());
    text += format(kCompleteByHand, address);
    if (!largeFilesError_.empty()) text += "\n\n" + largeFilesError_;
    confirm(kAlmostDone, text);
  } else {
    confirm(kThankYou, format(kTicketUpdated, selectedTicketID_, selectedTicketSubject_, address, profiler_.email()));
  }
}

void ContactSupportWindowController::creationTicketFailedErrorDescription(const std::string& text) {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::newTicket) return;
  deskFailed(text);
}

void ContactSupportWindowController::updateTicketFailedErrorDescription(const std::string& text) {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::reply) return;
  largeFiles_.clear();
  deskFailed(text);
}

void ContactSupportWindowController::deskFailed(const std::string& text) {
  uploading_ = UploadKind::none;
  view_.showAlert(okAlert("Error!", text));
  preparePage(returnPage_);
  setStatus(text.substr(0, text.find('\n')), SupportTone::error);
}

void ContactSupportWindowController::confirm(std::string title, std::string text) {
  state_.confirmationTitle = std::move(title);
  state_.confirmationText = std::move(text);
  showPage(SupportPage::confirmation);  // Next reads "Done" there
}

}  // namespace zirido
