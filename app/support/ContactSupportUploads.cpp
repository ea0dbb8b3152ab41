// The support window's collection and uploads: where the support folder goes, its collection
// on a worker, the logs to the desk or (too large for an attachment) the storage service,
// the large files of a reply, and pausing, resuming and cancelling them.

#include "app/support/ContactSupportWindowController.hpp"

#include <memory>

#include "app/platform/Format.hpp"
#include "app/support/ContactSupportTexts.hpp"

namespace zirido {
namespace fs = std::filesystem;
using support_window::kAlmostDone;
using support_window::okAlert;

namespace {

constexpr const char* kRetrievingProfile = "Retrieving System Profile. This may take a while...";
constexpr const char* kLogsCollected =
    "All the files required for support have been collected and compressed in one file.\nYou can find the file "
    "here:\n%@\n\nNow you will need to either create or update a support ticket on our support desk from a computer "
    "with Internet access.\n\nYou can access our support desk here: %@";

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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Collection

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
    showPage(documentsStepShown_ ? SupportPage::documents : returnPage_);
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

void ContactSupportWindowController::joinWorkers() {
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
  workers_.clear();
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
  speed_.start(std::chrono::steady_clock::now());
}

void ContactSupportWindowController::uploadDataReceived(std::int64_t, std::int64_t written, std::int64_t expected) {
  if (uploading_ == UploadKind::none || uploadPaused_) return;
  uploadWritten_ = written;
  uploadExpected_ = expected;
  speed_.sample(written, expected, std::chrono::steady_clock::now());
  state_.progressText = progressText(written, expected);
  state_.progressDetail = speed_.speedLine();
  state_.progressFraction = expected > 0 ? static_cast<double>(written) / static_cast<double>(expected) : -1;
  render();
}

void ContactSupportWindowController::writeUploadSummary(const std::string& bucket) {
  const std::string line = speed_.summaryLine(bucket, uploadExpected_, std::chrono::steady_clock::now());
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
  state_.progressText = pausedUploadText(uploadWritten_, uploadExpected_, text);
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
  speed_.resume(uploadWritten_, std::chrono::steady_clock::now());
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
// The large files of a reply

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

}  // namespace zirido
