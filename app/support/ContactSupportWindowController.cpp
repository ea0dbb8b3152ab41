#include "app/support/ContactSupportWindowController.hpp"

#include <algorithm>
#include <cmath>

#include "app/platform/ConsoleLog.hpp"
#include "app/platform/Format.hpp"
#include "app/platform/Subprocess.hpp"

namespace zirido {
namespace fs = std::filesystem;

namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
constexpr auto kSpeedPeriod = std::chrono::seconds(2);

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
constexpr const char* kRetrievingProfile = "Retrieving System Profile. This may take a while...";
constexpr const char* kAlmostDone = "You're almost done!";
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
constexpr const char* kLogsCollected =
    "All the files required for support have been collected and compressed in one file.\nYou can find the file "
    "here:\n%@\n\nNow you will need to either create or update a support ticket on our support desk from a computer "
    "with Internet access.\n\nYou can access our support desk here: %@";
constexpr const char* kNoDesk =
    "No support desk is configured for this program.\nYou can collect the logs and send them to us with your "
    "request.";

void copyAnswers(const Profiler& from, Profiler& to) {
  to.setYourName(from.yourName());
  to.setYourCompany(from.yourCompany());
  to.setEmail(from.email());
  to.setTitle(from.title());
  to.setProblemDescription(from.problemDescription());
  to.setEndUserCompany(from.endUserCompany());
  to.setRequesterType(from.requesterType());
  to.setOccuredDate(from.occuredDate());
  to.setFilesInvolved(from.filesInvolved());
  to.setSupportFilesPath(from.supportFilesPath());
  to.setAgree(from.agree());
  to.setAlreadySearchedInDB(from.alreadySearchedInDB());
}

Alert okAlert(std::string title, std::string text) { return Alert{std::move(title), std::move(text), {"OK"}, false}; }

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

std::string megabytes(std::int64_t bytes, const char* pattern) {
  return format(pattern, static_cast<double>(bytes) / kMegabyte);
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

void ContactSupportWindowController::joinWorkers() {
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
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
    askForCollectionLocation();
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
  askForCollectionLocation();
}

void ContactSupportWindowController::askForCollectionLocation() {
  awaitingLocation_ = true;
  state_.busy = true;
  state_.nextEnabled = false;
  state_.previousEnabled = false;
  render();
  view_.chooseCollectionLocation("Where do you want to save your logs?", "Save");
}

void ContactSupportWindowController::setLogsCollectionLocationPath(const std::optional<fs::path>& location) {
  if (!awaitingLocation_) return;
  awaitingLocation_ = false;
  if (!location) {
    // The customer gave up: back to the page, nothing sent.
    showPage(returnPage_);
    return;
  }
  collectionLocation_ = *location;
  showProgress(systemProfileRetrieved_ ? "Collecting logs…" : kRetrievingProfile);
  collecting_ = true;
  const std::uint64_t generation = ++collectionGeneration_;
  nlohmann::json information = application_.applicationInformationForSupport
                                   ? application_.applicationInformationForSupport()
                                   : nlohmann::json::object();
  if (application_.supportFilePathsWithDate)
    profiler_.setSupportFilesPath(application_.supportFilePathsWithDate(profiler_.occuredDate()));
  // The worker has a profiler of its own: a collection given up may still run while the
  // customer edits the answers for the next one.
  auto collecting = std::make_shared<Profiler>(static_cast<ProfilerDelegate*>(this), profiler_.sources());
  copyAnswers(profiler_, *collecting);
  SupportFolderOptions options = folderOptions_;
  options.showsDocumentsStep = application_.showInvolvedDocumentsView;
  options.now = WallClock::now();
  const std::weak_ptr<bool> alive = alive_;
  workers_.emplace_back([this, alive, generation, collecting, information = std::move(information), options,
                         location = collectionLocation_] {
    auto result = createSupportFolderAtPath(*collecting, information, location, options);
    loop_.post([this, alive, generation, collecting, result = std::move(result)]() mutable {
      if (alive.expired() || generation != collectionGeneration_) return;  // given up meanwhile
      // The collection may have added a warning about missing logs for the desk to read.
      collecting_ = false;
      profiler_.setProblemDescription(collecting->problemDescription());
      collectionFinished(std::move(result));
    });
  });
}

void ContactSupportWindowController::showErrorRetrievingFilesAlert(const std::string& title, const std::string& text) {
  const std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, title, text] {
    if (!alive.expired()) view_.showAlert(okAlert(title, text));
  });
}

void ContactSupportWindowController::collectionFinished(SupportFolderResult result) {
  systemProfileRetrieved_ = true;
  if (!result.ok()) {
    preparePage(returnPage_);
    fail("The logs could not be collected: " + result.error);
    return;
  }
  supportFolderPath_ = result.folder;
  supportFolderName_ = result.folder.filename().string();
  zipPath_ = result.zip;
  logsTooLarge_ = result.logsTooLarge;
  if (zendeskCurrentAction_ == Action::collectLogs) {
    confirm(kAlmostDone, format(kLogsCollected, zipPath_.string(), deskAddress()));
    return;
  }
  if (deskReady()) desk_->setIsSupportFolderTooLarge(logsTooLarge_);
  uploadLogs();
}

// ---------------------------------------------------------------------------------------------
// Uploads

void ContactSupportWindowController::uploadLogs() {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(zipPath_, ec));
  if (static_cast<std::uintmax_t>(size) > kLargestAttachedZipBytes) {
    uploading_ = UploadKind::logs;
    uploadPaused_ = false;
    cancelling_ = false;
    showProgress("Uploading logs…", progressText(0, size));
    startUploadClock(size);
    uploader_.uploadFileToAmazon(zipPath_, "logs/");
    return;
  }
  // The desk's upload reports no progress: no figures that would stand still.
  showProgress("Uploading logs…");
  desk_->uploadFilesAtPath(zipPath_);
}

void ContactSupportWindowController::filesUploadedWithToken(const std::string& token) {
  if (state_.page != SupportPage::progress) return;
  if (token.empty()) {
    filesUploadFailedWithErrorDescription("the support desk gave no token for the attachment");
    return;
  }
  logsReady(token, std::nullopt);
}

void ContactSupportWindowController::filesUploadFailedWithErrorDescription(const std::string& text) {
  if (state_.page != SupportPage::progress) return;
  logsReady({}, text);
}

void ContactSupportWindowController::logsReady(const std::optional<std::string>& token,
                                               const std::optional<std::string>& error) {
  uploading_ = UploadKind::none;
  showProgress(zendeskCurrentAction_ == Action::reply ? "Sending your reply…" : "Sending your request…");
  if (zendeskCurrentAction_ == Action::reply) {
    sendReply(token.value_or(""), error);
  } else {
    submitTheTicketToZendesk(token.value_or(""), error);
  }
}

void ContactSupportWindowController::startUploadClock(std::int64_t expected) {
  uploadExpected_ = expected;
  uploadWritten_ = 0;
  uploadStart_ = periodStart_ = std::chrono::steady_clock::now();
  periodStartBytes_ = 0;
  minSpeed_ = maxSpeed_ = 0;
  speedLine_.clear();
}

void ContactSupportWindowController::uploadDataReceived(std::int64_t, std::int64_t written, std::int64_t expected) {
  if (uploading_ == UploadKind::none || uploadPaused_) return;
  uploadWritten_ = written;
  uploadExpected_ = expected;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - periodStart_).count();
  if (now - periodStart_ > kSpeedPeriod && elapsed > 0) {
    const double speed = static_cast<double>(written - periodStartBytes_) / elapsed;
    if (speed > 0) {
      minSpeed_ = minSpeed_ == 0 ? speed : std::min(minSpeed_, speed);
      maxSpeed_ = std::max(maxSpeed_, speed);
      speedLine_ = speedText(speed) + remainingText(static_cast<double>(expected - written) / speed);
    }
    periodStart_ = now;
    periodStartBytes_ = written;
  }
  state_.progressText = progressText(written, expected);
  state_.progressDetail = speedLine_;
  state_.progressFraction = expected > 0 ? static_cast<double>(written) / static_cast<double>(expected) : -1;
  render();
}

std::string ContactSupportWindowController::progressText(std::int64_t written, std::int64_t expected) {
  const char* pattern = static_cast<double>(expected) < kMegabyte ? "%.3f" : "%.0f";
  return format(std::string(pattern) + " MB of %@ MB", static_cast<double>(written) / kMegabyte,
                megabytes(expected, pattern));
}

std::string ContactSupportWindowController::speedText(double bytesPerSecond) {
  const double kilobytes = bytesPerSecond / 1024.0;
  if (kilobytes > 1000) return format("%.2f MB/s", kilobytes / 1024.0);
  return format("%.0f KB/s", kilobytes);
}

std::string ContactSupportWindowController::remainingText(double seconds) {
  if (!(seconds >= 0) || std::isinf(seconds)) return {};
  const auto whole = static_cast<long long>(std::ceil(seconds));
  if (whole >= 86400) return format("-  About %li day(s) remaining", whole / 86400);
  if (whole >= 3600) return format("-  About %li h remaining", whole / 3600);
  if (whole >= 60) return format("-  About %li min remaining", whole / 60);
  return format("-  About %li s remaining", whole);
}

std::string ContactSupportWindowController::durationText(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds));
  return format("%02li:%02li:%02li", whole / 3600, whole / 60 % 60, whole % 60);
}

void ContactSupportWindowController::writeUploadSummary(const std::string& bucket) {
  const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - uploadStart_).count();
  const double average = duration > 0 ? static_cast<double>(uploadExpected_) / duration : 0;
  // A transfer shorter than one speed period measured nothing on the way: its average is all
  // there is.
  const double low = minSpeed_ > 0 ? minSpeed_ : average;
  const double high = maxSpeed_ > 0 ? maxSpeed_ : average;
  const std::string line = format(
      "Logs file uploaded to: '%@'. File Size: %.0f MB. Upload Duration: %@. Average Upload Speed: %.2f KB/s. Minimum "
      "Upload Speed: %.2f KB/s. Maximum Upload Speed: %.2f KB/s.",
      bucket, static_cast<double>(uploadExpected_) / kMegabyte, durationText(duration), average / 1024.0, low / 1024.0,
      high / 1024.0);
  if (application_.technicalLog) application_.technicalLog(line);
}

void ContactSupportWindowController::amazonFileUploadedSuccessfully(const std::string& objectUrl, const fs::path& file,
                                                                    const std::string& bucketName) {
  if (uploading_ == UploadKind::logs) {
    uploadWritten_ = uploadExpected_;
    writeUploadSummary(bucketName);
    storedLogsAddress_ = objectUrl;
    logsReady(std::nullopt, std::nullopt);
  } else if (uploading_ == UploadKind::files) {
    storedFiles_.emplace_back(objectUrl, file.filename().string());
    ++largeFileIndex_;
    uploadNextLargeFile();
  }
}

void ContactSupportWindowController::amazonFileUploadError(const std::string& text) {
  if (uploading_ == UploadKind::none) return;
  if (cancelling_) {
    uploadStopped("The upload was cancelled.");
    return;
  }
  uploadStopped(text);
}

void ContactSupportWindowController::amazonSegmentFileUploadError(const std::string& text) {
  if (uploading_ == UploadKind::none || cancelling_) return;
  // The acknowledged parts stay; the customer resumes or gives up.
  uploadPaused_ = true;
  state_.progressTitle =
      uploading_ == UploadKind::logs ? "Error: Could not upload logs" : "Error: Could not upload files";
  state_.progressText = format("%.0f MB of %.0f MB -  %@", static_cast<double>(uploadWritten_) / kMegabyte,
                               static_cast<double>(uploadExpected_) / kMegabyte, text);
  state_.progressDetail.clear();
  state_.progressButton = "Resume";
  state_.canCancel = true;
  render();
}

void ContactSupportWindowController::resumeMultiPartUpload() {
  if (uploading_ == UploadKind::none || !uploadPaused_) return;
  uploadPaused_ = false;
  state_.progressTitle = uploading_ == UploadKind::logs ? "Uploading logs…" : "Uploading files…";
  state_.progressButton = "Cancel";
  state_.canCancel = false;
  periodStart_ = std::chrono::steady_clock::now();
  periodStartBytes_ = uploadWritten_;
  render();
  uploader_.resumeMultiPartUpload();
}

void ContactSupportWindowController::cancelAmazonUpload() {
  if (uploading_ == UploadKind::none || cancelling_) return;
  cancelling_ = true;
  state_.progressButton.clear();
  state_.canCancel = false;
  render();
  uploader_.abortAmazonUpload();
}

void ContactSupportWindowController::cancelMultipartUploadSuccessfully() {
  if (uploading_ != UploadKind::none) uploadStopped("The upload was cancelled.");
}

void ContactSupportWindowController::cancelUpload() {
  if (uploading_ != UploadKind::none) uploadStopped("The upload was cancelled.");
}

void ContactSupportWindowController::uploadStopped(const std::string& text) {
  const UploadKind kind = uploading_;
  cancelling_ = false;
  uploadPaused_ = false;
  if (kind == UploadKind::logs) {
    // The request is never lost: the ticket goes with the error in its text.
    logsReady(std::nullopt, text);
    return;
  }
  // A large file that did not arrive: the next one follows, the customer is told at the end.
  if (!largeFilesError_.empty()) largeFilesError_ += "; ";
  largeFilesError_ += largeFiles_[largeFileIndex_].filename().string() + ": " + text;
  ++largeFileIndex_;
  uploadNextLargeFile();
}

void ContactSupportWindowController::progressButtonPushed() {
  if (state_.page != SupportPage::progress) return;
  if (state_.progressButton == "Resume") {
    resumeMultiPartUpload();
  } else if (uploading_ != UploadKind::none) {
    cancelAmazonUpload();
  } else if (collecting_) {
    // The collection: its result is dropped when it arrives.
    collecting_ = false;
    ++collectionGeneration_;
    showPage(returnPage_);
  } else if (desk_) {
    // A desk request: given up, nothing reported as sent.
    desk_->cancelAllRequests();
    preparePage(returnPage_);
    setStatus("The request was cancelled.", SupportTone::error);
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

void ContactSupportWindowController::uploadNextLargeFile() {
  if (largeFileIndex_ >= largeFiles_.size()) {
    uploading_ = UploadKind::none;
    largeFilesDone();
    return;
  }
  const fs::path& file = largeFiles_[largeFileIndex_];
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(file, ec));
  showProgress(format("Uploading files… (%lu of %lu)", largeFileIndex_ + 1, largeFiles_.size()),
               progressText(0, ec ? 0 : size));
  startUploadClock(ec ? 0 : size);
  uploadPaused_ = false;
  cancelling_ = false;
  uploader_.uploadFileToAmazon(file, "files/" + supportFolderName_ + "/");
}

void ContactSupportWindowController::largeFilesDone() {
  if (storedFiles_.empty()) {
    confirmUpdate();
    return;
  }
  // The note is the agents' only way to the stored files: the confirmation waits for it.
  std::string note = "The user has uploaded following files:";
  for (const auto& [address, name] : storedFiles_) note += format("<br/> - <a href='%@'>%@</a>", address, name);
  showProgress("Sending your reply…");
  desk_->updateZendeskTicketWithUploadToken({}, selectedTicketID_, note, desk_->desk()->agentEmail, true);
}

void ContactSupportWindowController::internalNoteFinishedForTicketUniqueID(const std::string&, bool added) {
  if (state_.page != SupportPage::progress || zendeskCurrentAction_ != Action::reply) return;
  if (!added) {
    if (!largeFilesError_.empty()) largeFilesError_ += "; ";
    largeFilesError_ += "the list of the stored files could not be added to the ticket";
  }
  confirmUpdate();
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
