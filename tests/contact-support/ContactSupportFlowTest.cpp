// The support window's flow without a window: the three ways (new ticket, reply to an open
// ticket, logs only) end to end against the simulated support desk and s3rver on loopback,
// with the customer's mistakes, a desk that refuses or is gone, upload errors folded into
// the ticket, and a request given up.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>

#include "app/support/ContactSupportWindowController.hpp"
#include "tests/contact-support/StorageTestPeers.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"
#include "tools/support-desk-sim/SupportDeskSim.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::SupportDeskSim;

constexpr const char* kLogsBucket = "support-logs";
constexpr const char* kVerified = "pat@studio.example";

// Polls `done` until it holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<fs::path> zipsIn(const fs::path& folder) {
  std::vector<fs::path> zips;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".zip") zips.push_back(entry.path());
  return zips;
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 random(7);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// Records what the controller shows; answers the location question with `location`.
class RecordingView : public ContactSupportWindowView {
 public:
  void render(const ContactSupportWindowState& state) override {
    std::lock_guard lock(mutex_);
    state_ = state;
    pages_.push_back(state.page);
    changed_.notify_all();
  }
  void showWindow() override {
    std::lock_guard lock(mutex_);
    shown_ = true;
  }
  void shake() override {
    std::lock_guard lock(mutex_);
    ++shakes_;
    changed_.notify_all();
  }
  void showAlert(const Alert& alert) override {
    std::lock_guard lock(mutex_);
    alerts_.push_back(alert);
    changed_.notify_all();
  }
  void chooseCollectionLocation(const std::string& prompt, const std::string& button) override {
    std::lock_guard lock(mutex_);
    questions_.push_back(prompt + "|" + button);
    loop->post([this] { controller->setLogsCollectionLocationPath(location); });
  }

  // Waits until `done` holds for what was shown; false after `limit`.
  bool waitFor(const std::function<bool(const ContactSupportWindowState&)>& done, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(state_); });
  }
  bool waitForPage(SupportPage page, std::chrono::seconds limit = 30s) {
    return waitFor([page](const ContactSupportWindowState& s) { return s.page == page && !s.busy; }, limit);
  }
  ContactSupportWindowState state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::vector<Alert> alerts() {
    std::lock_guard lock(mutex_);
    return alerts_;
  }
  int shakes() {
    std::lock_guard lock(mutex_);
    return shakes_;
  }
  std::vector<std::string> questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  bool sawPage(SupportPage page) {
    std::lock_guard lock(mutex_);
    return std::find(pages_.begin(), pages_.end(), page) != pages_.end();
  }

  RunLoop* loop = nullptr;
  ContactSupportWindowController* controller = nullptr;
  std::optional<fs::path> location;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  ContactSupportWindowState state_;
  std::vector<SupportPage> pages_;
  std::vector<Alert> alerts_;
  std::vector<std::string> questions_;
  int shakes_ = 0;
  bool shown_ = false;
};

class SupportFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desk.listening());
    thread = std::thread([this] { loop.run(); });
    const auto src = dir.path() / "sources";
    sources.actionsFolder = src / "Actions";
    test::writeFile(sources.actionsFolder / "Switch all.txt", "route 1 to 2");
    sources.preferencesFile = src / "settings.json";
    test::writeFile(sources.preferencesFile, R"({"Connection Method": 1})");
    sources.configFolder = src;
    sources.systemLogFolder = src / "log";
    sources.ttyClassFolder = src / "tty";
    sources.productNameFile = src / "product_name";
    test::writeFile(sources.productNameFile, "Rack Server 2000\n");
    // Only zip: the system tools are missing here, which the collection notes and passes.
    sources.toolSearchPath = (dir.path() / "bin").string();
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink("/usr/bin/zip", dir.path() / "bin" / "zip");
    folderOptions.collectSystemJournal = false;
    folderOptions.hostName = "rack-7";
    view.loop = &loop;
    view.location = dir.path() / "out";
    verifiedId = desk.addUser({0, kVerified, "Pat Doe", true, std::nullopt});
  }

  void TearDown() override {
    loop.runSync([this] { controller.reset(); });
    loop.stop();
    thread.join();
  }

  // A zip larger than the desk's attachment limit of the flow: incompressible bytes.
  void makeLogsLarge() { test::writeFile(sources.actionsFolder / "capture.bin", randomBytes(7300000)); }

  void start(std::optional<SupportDeskConfiguration> deskConfiguration, std::optional<StorageConfiguration> storage) {
    ContactSupportApplication application;
    application.applicationInformationForSupport = [] {
      return nlohmann::json{{"bundleName", "Tessaray Zirido 2"},
                            {"bundleVersion", "1.4.0"},
                            {"macOSVersionString", "12.4"},
                            {"contactSupportVersion", "2.0"},
                            {"fourChar", "TSRY"}};
    };
    application.supportFilePathsWithDate = [this](WallClock::time_point) {
      return std::vector<fs::path>{dir.path() / "sources" / "settings.json"};
    };
    application.technicalLog = [this](const std::string& line) {
      std::lock_guard lock(logMutex);
      technicalLog.push_back(line);
    };
    application.fallbackSupportAddress = "https://www.tessaray.example/support";
    application.showInvolvedDocumentsView = documentsStep;
    loop.runSync([&] {
      controller = std::make_unique<ContactSupportWindowController>(
          loop, view, std::move(application), std::move(deskConfiguration), std::move(storage), sources, folderOptions);
      view.controller = controller.get();
      if (controller->desk() != nullptr) controller->desk()->setRequestTimeout(5s);
      controller->showWindow();
    });
  }
  void startWithDesk(std::optional<StorageConfiguration> storage = std::nullopt) {
    start(SupportDeskConfiguration{desk.baseAddress(), desk.agentEmail(), desk.apiToken()}, std::move(storage));
  }

  void act(const std::function<void(ContactSupportWindowController&)>& fn) {
    loop.runSync([&] { fn(*controller); });
  }
  // Types the answers and presses the page's button.
  void next(const SupportAnswers& answers) {
    act([&](ContactSupportWindowController& c) {
      c.setAnswers(answers);
      c.nextButtonPushed();
    });
  }

  SupportAnswers newTicketAnswers(std::string email = kVerified) const {
    SupportAnswers a;
    a.contactType = SupportContactType::newTicket;
    a.email = std::move(email);
    a.name = "Pat Doe";
    a.company = "Studio B";
    a.requesterType = "end-user";
    a.title = "Output 3 \"stuck\"";
    a.description = "Output 3 does not switch.\nSince Monday.";
    a.occurred = WallClock::now() - 1h;
    return a;
  }

  // From the first page to the new-ticket page, through the e-mail check.
  void reachNewTicketPage(const SupportAnswers& answers) {
    next(answers);
    ASSERT_TRUE(view.waitForPage(SupportPage::newTicket)) << view.state().status;
  }

  std::optional<SupportDeskSim::Ticket> onlyTicket() {
    const auto tickets = desk.tickets();
    if (tickets.size() != 1) return std::nullopt;
    return tickets.front();
  }

  test::TempDir dir;
  SupportDeskSim desk;
  RunLoop loop;
  std::thread thread;
  RecordingView view;
  ProfilerSources sources;
  SupportFolderOptions folderOptions;
  std::unique_ptr<ContactSupportWindowController> controller;
  bool documentsStep = false;  // whether the application shows the documents step
  std::uint64_t verifiedId = 0;
  std::mutex logMutex;
  std::vector<std::string> technicalLog;
};

TEST(SupportEmailCheck, AcceptsAddressesAsTheDeskWouldTakeThem) {
  const struct {
    const char* field;
    const char* accepted;  // nullptr: refused
  } cases[] = {
      {"pat@studio.example", "pat@studio.example"},
      {" pat @ studio.example\t\r\n", "pat@studio.example"},  // blanks removed
      {"pat@studio.co.uk", "pat@studio.co.uk"},
      {"pat@studio", nullptr},           // no dot after the @
      {"pat@.example", nullptr},         // empty part before the dot
      {"pat@studio.", nullptr},          // empty part after the dot
      {"pat@@studio.example", nullptr},  // three parts
      {"@studio.example", nullptr},
      {"pat.studio.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto accepted = ContactSupportWindowController::checkEmailAddress(c.field);
    if (c.accepted == nullptr) {
      EXPECT_FALSE(accepted) << c.field;
    } else {
      EXPECT_EQ(accepted.value_or("<refused>"), c.accepted) << c.field;
    }
  }
}

TEST(SupportUploadTexts, ProgressSpeedRemainingAndDuration) {
  using C = ContactSupportWindowController;
  EXPECT_EQ(C::progressText(262144, 524288), "0.250 MB of 0.500 MB");
  EXPECT_EQ(C::progressText(3 * 1048576, 40 * 1048576), "3 MB of 40 MB");
  EXPECT_EQ(C::speedText(512 * 1024), "512 KB/s");
  EXPECT_EQ(C::speedText(2.5 * 1048576), "2.50 MB/s");
  EXPECT_EQ(C::remainingText(42), "-  About 42 s remaining");
  EXPECT_EQ(C::remainingText(600), "-  About 10 min remaining");
  EXPECT_EQ(C::remainingText(7300), "-  About 2 h remaining");
  EXPECT_EQ(C::remainingText(3 * 86400.0), "-  About 3 day(s) remaining");
  EXPECT_EQ(C::remainingText(std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(C::durationText(3725), "01:02:05");
}

TEST_F(SupportFlow, NewTicketWithSmallLogsAttachedThroughTheDesk) {
  startWithDesk();
  auto answers = newTicketAnswers(" pat@studio.example ");
  next(answers);
  // The address is valid: the green line with its mark, then the form after a pause.
  ASSERT_TRUE(view.waitFor([](const auto& s) { return s.checkMark; }));
  EXPECT_EQ(view.state().status, "Email address is valid");
  EXPECT_EQ(view.state().tone, SupportTone::success);
  ASSERT_TRUE(view.waitForPage(SupportPage::newTicket));

  answers.attachLogs = true;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
  EXPECT_EQ(view.questions(), std::vector<std::string>{"Where do you want to save your logs?|Save"});
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->subject, answers.title);
  EXPECT_EQ(ticket->requesterId, verifiedId);
  ASSERT_FALSE(ticket->comments.empty());
  // The zip arrived as the desk's attachment, and its token went with the ticket.
  const auto& description = ticket->comments.front().htmlBody;
  EXPECT_NE(description.find("Output 3 does not switch."), std::string::npos) << description;
  const auto state = view.state();
  const std::string id = std::to_string(ticket->id);
  const std::string address = desk.baseAddress() + "/tickets/" + id;
  EXPECT_EQ(state.confirmationTitle, "Thank you!");
  EXPECT_EQ(state.confirmationText,
            "A new support ticket (#" + id +
                ") has now been created.\nYou can review the status of your ticket and add additional comments\n by "
                "following this link:\n" +
                address +
                "\n\nA confirmation email has been sent to this address: pat@studio.example.\n\nWe will get "
                "back to you shortly!");
  bool uploaded = false;
  for (const auto& request : desk.requests()) uploaded |= request.target.starts_with("/api/v2/uploads.json?filename=");
  EXPECT_TRUE(uploaded);
  EXPECT_EQ(controller->uploadStatus(), 0);
  const auto zips = zipsIn(view.location.value());
  ASSERT_EQ(zips.size(), 1u);
}

TEST_F(SupportFlow, TheDocumentsStepComesBeforeAnythingIsSentAndItsFilesGoInTheFolder) {
  documentsStep = true;
  const auto docs = dir.path() / "docs";
  test::writeFile(docs / "routing.png", "png bytes");
  startWithDesk();
  auto answers = newTicketAnswers("new.customer@studio.example");
  next(answers);
  ASSERT_TRUE(view.waitFor([](const auto& s) { return !s.busy && s.tone == SupportTone::error; }));
  reachNewTicketPage(answers);
  answers.attachLogs = true;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::documents)) << view.state().status;
  auto posted = [this] {
    std::size_t n = 0;
    for (const auto& request : desk.requests()) n += request.method == "POST" ? 1 : 0;
    return n;
  };
  // Neither the account nor the ticket yet, and no question about the folder.
  EXPECT_EQ(posted(), 0u);
  EXPECT_TRUE(view.questions().empty());

  act([&](ContactSupportWindowController& c) { c.addInvolvedDocuments({docs / "routing.png", docs / "gone.png"}); });
  auto state = view.state();
  ASSERT_EQ(state.documents.size(), 2u);
  EXPECT_EQ(state.documents[0].problem, "");
  EXPECT_EQ(state.documents[1].problem, "cannot be read (No such file or directory)");
  EXPECT_EQ(state.status, "One file is left out: its row says why.");
  EXPECT_EQ(state.tone, SupportTone::error);

  // Previous leads to the form and the form back to the step, the list kept.
  act([](ContactSupportWindowController& c) { c.previousButtonPushed(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::newTicket));
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::documents));
  EXPECT_EQ(view.state().documents.size(), 2u);
  EXPECT_EQ(view.state().status, "One file is left out: its row says why.");

  // No folder chosen: back to the step, the account made once.
  view.location = std::nullopt;
  act([](ContactSupportWindowController& c) { c.nextButtonPushed(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::documents)) << view.state().status;
  EXPECT_EQ(view.questions().size(), 1u);
  EXPECT_TRUE(desk.tickets().empty());
  view.location = dir.path() / "out";
  act([](ContactSupportWindowController& c) { c.nextButtonPushed(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
  EXPECT_EQ(view.questions().size(), 2u);
  ASSERT_TRUE(onlyTicket());
  std::size_t accounts = 0;
  for (const auto& request : desk.requests())
    accounts += request.method == "POST" && request.target.starts_with("/api/v2/users") ? 1 : 0;
  EXPECT_EQ(accounts, 1u);

  const auto zips = zipsIn(dir.path() / "out");
  ASSERT_EQ(zips.size(), 1u);
  const fs::path folder = zips.front().parent_path() / zips.front().stem();
  std::vector<std::string> involved;
  for (const auto& entry : fs::directory_iterator(folder / "Files Involved"))
    involved.push_back(entry.path().filename().string());
  EXPECT_EQ(involved, std::vector<std::string>{"routing.png"});
  std::ifstream in(folder / "Files Involved" / "routing.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png bytes");
}

TEST_F(SupportFlow, WithoutTheLogsOrWithoutTheStepNoDocumentsAreAskedFor) {
  for (const bool step : {false, true}) {
    SCOPED_TRACE(step);
    documentsStep = step;
    startWithDesk();
    auto answers = newTicketAnswers();
    answers.attachLogs = !step;  // with the step but no logs, there is nothing to add documents to
    reachNewTicketPage(answers);
    next(answers);
    ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
    EXPECT_FALSE(view.sawPage(SupportPage::documents));
    loop.runSync([this] { controller.reset(); });
  }
}

TEST_F(SupportFlow, UnknownAddressCreatesTheAccountThenTheTicket) {
  startWithDesk();
  auto answers = newTicketAnswers("new.customer@studio.example");
  next(answers);
  ASSERT_TRUE(view.waitFor([](const auto& s) { return !s.busy && s.tone == SupportTone::error; }));
  EXPECT_EQ(view.state().status,
            "Email does not exist in our support desk.\nClick on continue to create a new account with\nemail address "
            "new.customer@studio.example");
  EXPECT_EQ(view.shakes(), 1);
  EXPECT_EQ(view.state().page, SupportPage::contactType);

  // Continue again: the account is to be made, the form comes at once.
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::newTicket));
  answers.attachLogs = false;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
  const auto user = desk.userByEmail("new.customer@studio.example");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "Pat Doe");
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->requesterId, user->id);
  const std::string id = std::to_string(ticket->id);
  const auto state = view.state();
  EXPECT_EQ(state.confirmationTitle, "Thank you!");
  EXPECT_EQ(state.confirmationText,
            "We have now created a new Account and a new Ticket in our support desk\nusing the email address that you "
            "provided new.customer@studio.example.\n\nClick on the link below to set a password for your new "
            "account.\n" +
                desk.baseAddress() +
                "/access/help\n\nOnce set, you will be able to review the status of your request and\nadd additional "
                "comments to your ticket " +
                id + "\n\nHere is the url to your ticket if needed (login required):\n" + desk.baseAddress() +
                "/tickets/" + id +
                "\n\nWe have also sent you an email with the confirmation ticket.\nYou can simply reply to that email "
                "to update your ticket.\n\nWe will get back to you shortly!");
  EXPECT_TRUE(view.questions().empty());  // no logs: no location asked
}

TEST_F(SupportFlow, CustomerMistakesAreShownAndNothingIsSent) {
  startWithDesk();
  auto answers = newTicketAnswers("pat@studio");
  next(answers);
  EXPECT_EQ(view.state().status, "Invalid email address.");
  EXPECT_EQ(view.state().tone, SupportTone::error);
  EXPECT_EQ(view.shakes(), 1);

  // Updating a ticket of an address the desk does not know.
  answers.contactType = SupportContactType::updateTicket;
  answers.email = "nobody@studio.example";
  next(answers);
  ASSERT_TRUE(view.waitFor([](const auto& s) { return !s.busy && s.tone == SupportTone::error; }));
  EXPECT_EQ(view.state().status, "Email does not exist in our support desk.\nPlease verify it and try again.");

  answers.contactType = SupportContactType::newTicket;
  answers.email = kVerified;
  reachNewTicketPage(answers);
  const struct {
    const char* what;
    std::function<void(SupportAnswers&)> spoil;
  } missing[] = {
      {"name", [](SupportAnswers& a) { a.name = "  "; }},
      {"requester type", [](SupportAnswers& a) { a.requesterType = kRequesterTypePrompt; }},
      {"subject", [](SupportAnswers& a) { a.title.clear(); }},
      {"description", [](SupportAnswers& a) { a.description = "\n\t"; }},
  };
  for (const auto& m : missing) {
    auto spoiled = answers;
    m.spoil(spoiled);
    const int shakes = view.shakes();
    next(spoiled);
    EXPECT_EQ(view.state().status, "Fields marked with an asterisk (*) are mandatory.") << m.what;
    EXPECT_EQ(view.state().page, SupportPage::newTicket) << m.what;
    EXPECT_EQ(view.shakes(), shakes + 1) << m.what;
  }
  EXPECT_TRUE(desk.tickets().empty());
  EXPECT_TRUE(view.questions().empty());
}

TEST_F(SupportFlow, UnverifiedAddressIsVerifiedThenAccepted) {
  desk.addUser({0, "sam@studio.example", "Sam Roe", false, std::nullopt});
  startWithDesk();
  auto answers = newTicketAnswers("sam@studio.example");
  next(answers);
  // The desk is asked to verify the address; the customer continues once more.
  ASSERT_TRUE(view.waitFor([](const auto& s) { return s.page == SupportPage::contactType && !s.busy; }));
  ASSERT_TRUE(eventually([&] { return desk.userByEmail("sam@studio.example").value().verified; }));
  EXPECT_EQ(view.shakes(), 0);
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::newTicket));
}

// A new ticket whose logs (more than one part of 10 MiB) are cut on their way to the
// storage service after 3 MiB: the window shows the error and offers to resume.
class CutUpload : public SupportFlow {
 protected:
  void SetUp() override {
    SupportFlow::SetUp();
    ASSERT_TRUE(storage.ready()) << storage.log();
    test::writeFile(sources.actionsFolder / "capture.bin", randomBytes(12u << 20));
    startWithDesk(
        StorageConfiguration{proxy.endpoint(), kLogsBucket, test::S3rver::kAccessKey, test::S3rver::kSecretKey});
    auto answers = newTicketAnswers();
    reachNewTicketPage(answers);
    proxy.cutAfter(3u << 20);
    next(answers);
    ASSERT_TRUE(view.waitFor([](const auto& s) { return s.progressButton == "Resume"; }, 60s))
        << view.state().progressTitle;
    const auto state = view.state();
    EXPECT_EQ(state.progressTitle, "Error: Could not upload logs");
    EXPECT_TRUE(std::regex_search(state.progressText, std::regex("^[0-9]+ MB of 12 MB -  "))) << state.progressText;
    EXPECT_TRUE(state.canCancel);
    EXPECT_TRUE(desk.tickets().empty());  // the ticket waits for the logs
  }

  test::S3rver storage{kLogsBucket};
  test::CuttingProxy proxy{storage.port()};
};

TEST_F(CutUpload, ResumedFromTheWindowTheLinkLeadsToTheWholeZip) {
  act([](ContactSupportWindowController& c) { c.progressButtonPushed(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation, 60s)) << view.state().progressText;
  EXPECT_EQ(controller->uploadStatus(), 0);
  const auto zips = zipsIn(view.location.value());
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(test::readObject(storage.endpoint(),
                             AmazonUploader::resourcePath(kLogsBucket, "logs/" + zips.front().filename().string()),
                             test::S3rver::kAccessKey, test::S3rver::kSecretKey),
            test::readFile(zips.front()));
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  EXPECT_NE(ticket->comments.front().htmlBody.find(zips.front().filename().string()), std::string::npos);
  EXPECT_EQ(view.state().confirmationTitle, "Thank you!");
}

TEST_F(CutUpload, GivenUpTheTicketIsStillSentWithTheReason) {
  act([](ContactSupportWindowController& c) { c.cancelAmazonUpload(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation, 60s)) << view.state().progressText;
  EXPECT_EQ(controller->uploadStatus(), 1);
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  EXPECT_NE(
      ticket->comments.front().htmlBody.find("The upload of the file(s) threw an error : The upload was cancelled."),
      std::string::npos)
      << ticket->comments.front().htmlBody;
  EXPECT_EQ(view.state().confirmationTitle, "You're almost done!");
}

TEST_F(SupportFlow, LargeFilesOfAReplyAreStoredAndListedInAnInternalNote) {
  test::S3rver storage(kLogsBucket);
  ASSERT_TRUE(storage.ready()) << storage.log();
  SupportDeskSim::Ticket open;
  open.subject = "Need the capture";
  open.requesterId = verifiedId;
  open.tags = {"allowlargefileupload"};
  const auto openId = desk.addTicket(open);
  startWithDesk(
      StorageConfiguration{storage.endpoint(), kLogsBucket, test::S3rver::kAccessKey, test::S3rver::kSecretKey});
  const auto capture = dir.path() / "files" / "capture 1.mov";
  test::writeFile(capture, randomBytes(300000));
  const auto missing = dir.path() / "files" / "gone.mov";

  SupportAnswers answers;
  answers.contactType = SupportContactType::updateTicket;
  answers.email = kVerified;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::ticketList));
  act([](ContactSupportWindowController& c) { c.selectTicket(0); });
  ASSERT_TRUE(view.waitFor([](const auto& s) { return s.page == SupportPage::reply && s.largeFilesAllowed; }));

  answers.reply = "Here is the capture.";
  answers.attachLogs = false;
  answers.largeFiles = {capture, missing};
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation, 60s)) << view.state().progressText;
  const auto ticket = desk.ticket(openId);
  ASSERT_TRUE(ticket);
  ASSERT_EQ(ticket->comments.size(), 2u);
  EXPECT_EQ(ticket->comments[0].htmlBody.find("Here is the capture."), 0u) << ticket->comments[0].htmlBody;
  EXPECT_TRUE(ticket->comments[0].isPublic);
  // The note for the agents: one link per stored file, the missing one not among them.
  const auto& note = ticket->comments[1];
  EXPECT_FALSE(note.isPublic);
  EXPECT_TRUE(note.htmlBody.starts_with("The user has uploaded following files:")) << note.htmlBody;
  EXPECT_NE(note.htmlBody.find("capture 1.mov</a>"), std::string::npos) << note.htmlBody;
  EXPECT_EQ(note.htmlBody.find("gone.mov"), std::string::npos) << note.htmlBody;
  const std::smatch found = [&] {
    std::smatch m;
    std::regex_search(note.htmlBody, m, std::regex("href='" + storage.endpoint() + "/([^']+)'"));
    return m;
  }();
  ASSERT_FALSE(found.empty()) << note.htmlBody;
  EXPECT_TRUE(found[1].str().starts_with(std::string(kLogsBucket) + "/files/")) << found[1];
  EXPECT_EQ(test::readObject(storage.endpoint(), found[1].str(), test::S3rver::kAccessKey, test::S3rver::kSecretKey),
            test::readFile(capture));
  // The file that could not be read is named to the customer.
  const auto state = view.state();
  EXPECT_EQ(state.confirmationTitle, "You're almost done!");
  EXPECT_NE(state.confirmationText.find("gone.mov"), std::string::npos) << state.confirmationText;
}

TEST_F(SupportFlow, NoOpenTicketsSaysWhereToLook) {
  SupportDeskSim::Ticket closed;
  closed.subject = "Answered long ago";
  closed.status = "closed";
  closed.requesterId = verifiedId;
  desk.addTicket(closed);
  startWithDesk();
  SupportAnswers answers;
  answers.contactType = SupportContactType::updateTicket;
  answers.email = kVerified;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::ticketList));
  const auto state = view.state();
  EXPECT_TRUE(state.tickets.empty());
  EXPECT_FALSE(state.nextEnabled);
  EXPECT_EQ(state.noTicketsText,
            "No Tickets found for this email address:\npat@studio.example.\n\nNote that this will work only if you "
            "have \na valid account on our support desk (127.0.0.1:" +
                std::to_string(desk.port()) +
                ") \nand that your email address has been verified \n(you should have received a verification "
                "email).");
  // Nothing to choose: a row that is not there does nothing.
  act([](ContactSupportWindowController& c) { c.selectTicket(0); });
  EXPECT_EQ(view.state().page, SupportPage::ticketList);
}

TEST_F(SupportFlow, ReplyToAnOpenTicketWithLargeLogsStoredInTheBucket) {
  test::S3rver storage(kLogsBucket);
  ASSERT_TRUE(storage.ready()) << storage.log();
  SupportDeskSim::Ticket open;
  open.subject = "Router drops its link";
  open.requesterId = verifiedId;
  const auto openId = desk.addTicket(open);
  SupportDeskSim::Ticket solved;
  solved.subject = "Old question";
  solved.status = "solved";
  solved.requesterId = verifiedId;
  desk.addTicket(solved);
  makeLogsLarge();
  startWithDesk(
      StorageConfiguration{storage.endpoint(), kLogsBucket, test::S3rver::kAccessKey, test::S3rver::kSecretKey});

  SupportAnswers answers;
  answers.contactType = SupportContactType::updateTicket;
  answers.email = kVerified;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::ticketList));
  auto state = view.state();
  EXPECT_EQ(state.ticketListTitle, "Select the Ticket you want to update");
  ASSERT_EQ(state.tickets, (std::vector<SupportTicketRow>{{std::to_string(openId), open.subject}}));

  act([](ContactSupportWindowController& c) { c.selectTicket(0); });
  ASSERT_TRUE(view.waitForPage(SupportPage::reply));
  EXPECT_EQ(view.state().replyTitle, "#" + std::to_string(openId) + " - Router drops its link");

  answers.reply = "It happened again at 10:00.";
  answers.attachLogs = true;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation, 60s)) << view.state().status << view.state().progressText;
  EXPECT_TRUE(view.sawPage(SupportPage::progress));

  const auto ticket = desk.ticket(openId);
  ASSERT_TRUE(ticket);
  ASSERT_EQ(ticket->comments.size(), 1u);
  const auto zips = zipsIn(view.location.value());
  ASSERT_EQ(zips.size(), 1u);
  const std::string zipName = zips.front().filename().string();
  const std::string& comment = ticket->comments.front().htmlBody;
  EXPECT_NE(comment.find("It happened again at 10:00."), std::string::npos) << comment;
  EXPECT_NE(comment.find("Attachments :"), std::string::npos) << comment;
  EXPECT_NE(comment.find(zipName), std::string::npos) << comment;
  // What the link names is the zip, byte for byte.
  EXPECT_EQ(test::readObject(storage.endpoint(), AmazonUploader::resourcePath(kLogsBucket, "logs/" + zipName),
                             test::S3rver::kAccessKey, test::S3rver::kSecretKey),
            test::readFile(zips.front()));

  state = view.state();
  EXPECT_EQ(state.confirmationTitle, "Thank you!");
  EXPECT_EQ(state.confirmationText,
            "Your ticket (#" + std::to_string(openId) +
                " - Router drops its link) has been updated.\n\nTo review the status of the ticket and add additional "
                "comments, follow the link below:\n" +
                desk.baseAddress() + "/tickets/" + std::to_string(openId) +
                "\n\nAn email has been sent to this address: pat@studio.example.\n\nWe will get back to you shortly!");
  std::lock_guard lock(logMutex);
  ASSERT_EQ(technicalLog.size(), 1u);
  EXPECT_TRUE(
      technicalLog.front().starts_with("Logs file uploaded to: 'support-logs'. File Size: 7 MB. Upload "
                                       "Duration: 00:00:"))
      << technicalLog.front();
  EXPECT_NE(technicalLog.front().find("Maximum Upload Speed: "), std::string::npos);
}

TEST_F(SupportFlow, RefusedStorageUploadIsFoldedIntoTheTicketWhichIsStillSent) {
  test::S3rver storage(kLogsBucket);
  ASSERT_TRUE(storage.ready()) << storage.log();
  makeLogsLarge();
  startWithDesk(StorageConfiguration{storage.endpoint(), kLogsBucket, "WRONGKEY", "WRONGSECRET"});
  auto answers = newTicketAnswers();
  reachNewTicketPage(answers);
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation, 60s)) << view.state().status;
  EXPECT_EQ(controller->uploadStatus(), 1);
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  const std::string& description = ticket->comments.front().htmlBody;
  EXPECT_NE(description.find("The upload of the file(s) threw an error : "), std::string::npos) << description;
  const auto zips = zipsIn(view.location.value());
  ASSERT_EQ(zips.size(), 1u);
  const auto state = view.state();
  EXPECT_EQ(state.confirmationTitle, "You're almost done!");
  EXPECT_EQ(state.confirmationText,
            "Your support ticket has been updated but some files could not be uploaded.\nWe have collected and "
            "compressed all of them in one file that you can find here:\n" +
                zips.front().string() +
                "\n\nTo complete the process, upload this file to an FTP server or a file sharing service and send us "
                "the link through the support desk:\n" +
                desk.baseAddress() + "/tickets/" + std::to_string(ticket->id));
  std::lock_guard lock(logMutex);
  EXPECT_TRUE(technicalLog.empty());  // nothing was stored, so nothing is summarised
}

TEST_F(SupportFlow, AttachmentRefusedByTheDeskIsFoldedIntoTheTicket) {
  desk.setMaxUploadSize(100);
  startWithDesk();
  auto answers = newTicketAnswers();
  reachNewTicketPage(answers);
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
  EXPECT_EQ(controller->uploadStatus(), 1);
  const auto ticket = onlyTicket();
  ASSERT_TRUE(ticket);
  EXPECT_NE(ticket->comments.front().htmlBody.find("The upload of the file(s) threw an error : Error Code: 413"),
            std::string::npos)
      << ticket->comments.front().htmlBody;
  EXPECT_EQ(view.state().confirmationTitle, "You're almost done!");
}

TEST_F(SupportFlow, WithoutADeskOnlyTheLogsAreCollected) {
  start(std::nullopt, std::nullopt);
  auto state = view.state();
  EXPECT_FALSE(state.deskConfigured);
  EXPECT_FALSE(state.notice.empty());
  EXPECT_EQ(state.contactType, SupportContactType::collectLogs);

  // Whatever the customer picks, the way is the logs only.
  next(newTicketAnswers());
  ASSERT_TRUE(view.waitForPage(SupportPage::collectLogs));
  next(newTicketAnswers());
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation)) << view.state().status;
  const auto zips = zipsIn(view.location.value());
  ASSERT_EQ(zips.size(), 1u);
  state = view.state();
  EXPECT_EQ(state.confirmationTitle, "You're almost done!");
  EXPECT_EQ(state.confirmationText,
            "All the files required for support have been collected and compressed in one file.\nYou can find the file "
            "here:\n" +
                zips.front().string() +
                "\n\nNow you will need to either create or update a support ticket on our support desk from a computer "
                "with Internet access.\n\nYou can access our support desk here: https://www.tessaray.example/support");
  EXPECT_TRUE(desk.requests().empty());
}

TEST_F(SupportFlow, CollectLogsWayWithADeskNeverTalksToIt) {
  startWithDesk();
  SupportAnswers answers;
  answers.contactType = SupportContactType::collectLogs;
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::collectLogs));
  // The customer cancels the location question: back on the page, nothing collected.
  view.location.reset();
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::collectLogs));
  view.location = dir.path() / "out";
  next(answers);
  ASSERT_TRUE(view.waitForPage(SupportPage::confirmation));
  EXPECT_EQ(view.questions().size(), 2u);
  EXPECT_NE(view.state().confirmationText.find("You can access our support desk here: " + desk.baseAddress()),
            std::string::npos);
  for (const auto& request : desk.requests()) EXPECT_TRUE(request.target.starts_with("/api/v2/ticket_fields/"));
}

TEST_F(SupportFlow, DeskThatCannotBeReachedLeadsToCollectLogs) {
  // A port with nobody behind it.
  const int port = test::freeLoopbackPort();
  start(SupportDeskConfiguration{"http://127.0.0.1:" + std::to_string(port), "agent@desk.example", "token"},
        std::nullopt);
  next(newTicketAnswers());
  ASSERT_TRUE(view.waitFor([](const auto& s) { return !s.busy && s.tone == SupportTone::error; }));
  const auto state = view.state();
  EXPECT_EQ(state.page, SupportPage::contactType);
  EXPECT_EQ(state.contactType, SupportContactType::collectLogs);
  EXPECT_EQ(state.status, "We could not connect to the Quorvel Support Desk.");
  const auto alerts = view.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.front().title, "Connection failed !");
  EXPECT_TRUE(alerts.front().text.starts_with(
      "This version of \"Contact Support\" can not connect to the Quorvel Support Desk. Thus, you can only use "
      "\"Collect Logs\" and create a ticket from a web browser:"));
  EXPECT_NE(alerts.front().text.find("Make sure to update your Quorvel application to the latest version if you want "
                                     "to be able to Submit or Update a ticket online."),
            std::string::npos);
  EXPECT_EQ(alerts.front().buttons, std::vector<std::string>{"OK"});
}

TEST_F(SupportFlow, RefusedTicketIsAnErrorNeverAConfirmation) {
  startWithDesk();
  auto answers = newTicketAnswers();
  answers.attachLogs = false;
  reachNewTicketPage(answers);
  desk.addFault({"POST", "/api/v2/requests.json", 422, R"({"error": "RecordInvalid"})"});
  next(answers);
  ASSERT_TRUE(
      view.waitFor([](const auto& s) { return s.page == SupportPage::newTicket && !s.busy && !s.status.empty(); }));
  const auto alerts = view.alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts.front().title, "Error!");
  EXPECT_TRUE(alerts.front().text.starts_with("We could not create your support ticket.\n\nError Code: 422"))
      << alerts.front().text;
  EXPECT_FALSE(view.sawPage(SupportPage::confirmation));
  EXPECT_TRUE(desk.tickets().empty());
}

TEST_F(SupportFlow, SlowDeskCanBeGivenUpAndTheWindowIsFreeAgain) {
  startWithDesk();
  auto answers = newTicketAnswers();
  answers.attachLogs = false;
  reachNewTicketPage(answers);
  SupportDeskSim::Fault slow;
  slow.method = "POST";
  slow.targetPrefix = "/api/v2/requests.json";
  slow.delay = 20s;
  desk.addFault(slow);
  next(answers);
  ASSERT_TRUE(view.waitFor([](const auto& s) { return s.page == SupportPage::progress; }));
  EXPECT_EQ(view.state().progressButton, "Cancel");
  act([](ContactSupportWindowController& c) { c.progressButtonPushed(); });
  ASSERT_TRUE(view.waitForPage(SupportPage::newTicket, 5s));
  EXPECT_EQ(view.state().status, "The request was cancelled.");
  EXPECT_FALSE(view.sawPage(SupportPage::confirmation));
  EXPECT_TRUE(view.state().nextEnabled);
}

}  // namespace
}  // namespace zirido
