// The support window on Qt's offscreen platform, opened from Help > Contact Support… and
// walked page by page against the simulated support desk: every page is reachable and shows
// the flow's texts. With ZIRIDO_SUPPORT_SCREENSHOTS set to a folder, each page is saved there
// as a PNG (the pictures in docs/).

#include <gtest/gtest.h>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/Loopback.hpp"
#include "tools/support-desk-sim/SupportDeskSim.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gui::ContactSupportWindow;
using sim::SupportDeskSim;
using test::waitFor;

// This address is registered with the simulated desk in SetUp. It is typed in whenever a test
// needs an email address the desk accepts.
constexpr const char* kVerified = "pat@studio.example";

// Every source the log collector reads is placed under the harness's temporary folder, with one
// action file. The tool search path holds only the bin folder, which has a zip link to the system
// zip. Log collection therefore finds zip there and nothing else.
class SupportWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto src = h.dir.path() / "sources";
    sources.actionsFolder = src / "Actions";
    test::writeFile(sources.actionsFolder / "Switch all.txt", "route 1 to 2");
    sources.preferencesFile = h.dir.path() / "settings.json";
    sources.configFolder = src;
    sources.systemLogFolder = src / "log";
    sources.ttyClassFolder = src / "tty";
    sources.productNameFile = src / "product_name";
    sources.toolSearchPath = (h.dir.path() / "bin").string();
    fs::create_directories(h.dir.path() / "bin");
    fs::create_symlink("/usr/bin/zip", h.dir.path() / "bin" / "zip");
    // The id returned by the desk is kept so that tickets can be filed as this user's.
    verifiedId = desk.addUser({0, kVerified, "Pat Doe", true, std::nullopt});
  }

  // A nullopt desk means that no support desk is configured. Journal collection is off, and the
  // host name and application information are fixed, so the pages show the same data on every run.
  // The location chooser always returns an "out" folder, so collecting logs opens no dialog. The
  // Help handler is pointed at showContactSupport, and the menu action is then triggered as a user
  // would trigger it. The window belongs to the desktop; the caller gets a reference.
  ContactSupportWindow& open(std::optional<SupportDeskConfiguration> deskConfiguration) {
    gui::ContactSupportSetup setup;
    setup.desk = std::move(deskConfiguration);
    setup.sources = sources;
    setup.folderOptions.collectSystemJournal = false;
    setup.folderOptions.hostName = "rack-7";
    setup.application.applicationInformationForSupport = [] {
      return nlohmann::json{{"bundleName", "Tessaray Zirido"}, {"bundleVersion", "1.4.0"}, {"fourChar", "TSRY"}};
    };
    setup.application.fallbackSupportAddress = "https://www.tessaray.example/support";
    h.desktop().enableContactSupport(std::move(setup));
    auto& window = *h.desktop().contactSupportWindow();
    window.setLocationChooser([this] { return std::optional<fs::path>(h.dir.path() / "out"); });
    h.desktop().mainWindow().setHelpHandlers({}, [this] { h.desktop().showContactSupport(); });
    EXPECT_TRUE(h.desktop().mainWindow().contactSupportAction()->isEnabled());
    h.desktop().mainWindow().contactSupportAction()->trigger();
    EXPECT_TRUE(waitFor([&] { return window.isVisible(); }));
    return window;
  }
  // The desk settings are the simulator's own address, agent email and token.
  ContactSupportWindow& openWithDesk() {
    return open(SupportDeskConfiguration{desk.baseAddress(), desk.agentEmail(), desk.apiToken()});
  }

  static bool onPage(ContactSupportWindow& window, SupportPage page) {
    // The busy check matters because a page can be current while its request is still running.
    // Checking texts before then would see stale values.
    return waitFor([&] { return window.pages()->currentIndex() == static_cast<int>(page) && !window.shown().busy; });
  }
  static void snap(ContactSupportWindow& window, const char* name) {
    const char* folder = std::getenv("ZIRIDO_SUPPORT_SCREENSHOTS");
    // Nothing is saved unless the variable names a folder. The 50 ms wait lets pending paints
    // finish before the grab.
    if (folder == nullptr || *folder == '\0') return;
    QTest::qWait(50);
    EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name)));
  }

  test::GuiHarness h{nlohmann::json::object()};
  SupportDeskSim desk;
  ProfilerSources sources;
  std::uint64_t verifiedId = 0;
};

// Markup in the text is escaped, not rendered. The full stop after the address stays outside the
// link. In the path, the space becomes %20 in the href but stays a space in the shown text, and &
// is escaped in both.
TEST(SupportWindowText, AddressesAndPathsBecomeLinksAndMarkupStaysText) {
  const QString html = ContactSupportWindow::linkedHtml(
      "Ticket <b>#7</b>:\nhttps://desk.example/tickets/7.\nfind it here:\n/tmp/logs dir/a&b.zip\n");
  EXPECT_TRUE(html.contains("Ticket &lt;b&gt;#7&lt;/b&gt;:")) << html.toStdString();
  EXPECT_TRUE(html.contains("<a href=\"https://desk.example/tickets/7\">https://desk.example/tickets/7</a>."))
      << html.toStdString();
  EXPECT_TRUE(html.contains("<a href=\"file:///tmp/logs%20dir/a&amp;b.zip\">/tmp/logs dir/a&amp;b.zip</a>"))
      << html.toStdString();
}

TEST_F(SupportWindow, EveryPageIsReachableAndShowsTheFlowsTexts) {
  // This ticket exists before the window opens. The update flow later looks for it by id and
  // subject.
  SupportDeskSim::Ticket open;
  open.subject = "Router drops its link";
  open.requesterId = verifiedId;
  const auto openId = desk.addTicket(open);
  auto& w = openWithDesk();
  ASSERT_TRUE(onPage(w, SupportPage::contactType));
  EXPECT_EQ(w.nextButton()->text(), "Continue");
  EXPECT_TRUE(w.contactTypeButton(SupportContactType::newTicket)->isEnabled());
  EXPECT_FALSE(w.noticeLabel()->isVisible());

  // A mistake: the red line and the shake.
  w.emailField()->setText("pat@studio");
  w.nextButton()->click();
  ASSERT_TRUE(waitFor([&] { return w.statusLabel()->text() == "Invalid email address."; }));
  EXPECT_TRUE(waitFor([&] { return w.shakes() == 1; }));

  w.emailField()->setText(kVerified);
  snap(w, "support-1-contact-type.png");
  w.nextButton()->click();
  ASSERT_TRUE(waitFor([&] { return w.statusLabel()->text().endsWith("Email address is valid"); }));
  ASSERT_TRUE(onPage(w, SupportPage::newTicket));
  EXPECT_EQ(w.nextButton()->text(), "Submit New Ticket");
  w.nameField()->setText("Pat Doe");
  w.companyField()->setText("Studio B");
  w.requesterTypeList()->setCurrentText("end-user");
  EXPECT_FALSE(w.endUserCompanyField()->isEnabled());  // an end user's company is their own
  w.titleField()->setText("Output 3 does not switch");
  w.descriptionField()->setPlainText("Since Monday, output 3 stays on input 1.");
  EXPECT_TRUE(w.attachLogsBox()->isChecked());
  snap(w, "support-2-new-ticket.png");

  // A slow desk keeps the progress sheet up long enough to see it.
  SupportDeskSim::Fault slow;
  slow.method = "POST";
  slow.targetPrefix = "/api/v2/requests.json";
  slow.delay = 1500ms;
  slow.times = 1;
  desk.addFault(slow);
  w.nextButton()->click();
  // The page index is checked directly here because onPage waits for the window to stop being
  // busy, and the progress page is busy.
  ASSERT_TRUE(waitFor([&] { return w.pages()->currentIndex() == static_cast<int>(SupportPage::progress); }));
  EXPECT_FALSE(w.nextButton()->isVisible());
  ASSERT_TRUE(waitFor([&] { return w.progressTitle()->text() == "Sending your request…"; }));
  EXPECT_EQ(w.progressButton()->text(), "Cancel");
  snap(w, "support-3-progress.png");
  ASSERT_TRUE(onPage(w, SupportPage::confirmation));
  // There are two tickets: the one added at the start and the one just submitted, which comes
  // last.
  ASSERT_EQ(desk.tickets().size(), 2u);
  const std::string id = std::to_string(desk.tickets().back().id);
  EXPECT_EQ(desk.tickets().back().subject, "Output 3 does not switch");
  EXPECT_EQ(w.confirmationTitle()->text(), "Thank you!");
  EXPECT_TRUE(w.confirmationText()->toPlainText().startsWith(
      QString::fromStdString("A new support ticket (#" + id + ") has now been created.")));
  // The ticket's address is a link.
  const QString link = QString::fromStdString("<a href=\"" + desk.baseAddress() + "/tickets/" + id + "\">");
  EXPECT_TRUE(w.confirmationText()->toHtml().contains(QString::fromStdString(desk.baseAddress() + "/tickets/" + id)));
  // The anchor is checked in the output of linkedHtml. The text widget's own HTML is only required
  // to contain the address.
  EXPECT_TRUE(ContactSupportWindow::linkedHtml(w.confirmationText()->toPlainText()).contains(link));
  EXPECT_EQ(w.nextButton()->text(), "Done");
  snap(w, "support-4-confirmation.png");

  // Done closes the window; the next opening starts over.
  w.nextButton()->click();
  ASSERT_TRUE(waitFor([&] { return !w.isVisible(); }));
  h.desktop().mainWindow().contactSupportAction()->trigger();
  ASSERT_TRUE(waitFor([&] { return w.isVisible(); }));
  ASSERT_TRUE(onPage(w, SupportPage::contactType));

  w.contactTypeButton(SupportContactType::updateTicket)->setChecked(true);
  w.nextButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::ticketList));
  EXPECT_EQ(w.ticketListTitle()->text(), "Select the Ticket you want to update");
  // The ticket filed a moment ago is open too.
  ASSERT_EQ(w.ticketList()->count(), 2);
  const auto rows = w.ticketList()->findItems(
      QString::fromStdString("#" + std::to_string(openId) + " - Router drops its link"), Qt::MatchExactly);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_FALSE(w.noTicketsLabel()->isVisible());
  snap(w, "support-5-ticket-list.png");
  // Emitting itemActivated stands in for a double click or Enter on the row.
  emit w.ticketList()->itemActivated(rows.front());
  ASSERT_TRUE(onPage(w, SupportPage::reply));
  EXPECT_EQ(w.replyTitle()->text().toStdString(), "#" + std::to_string(openId) + " - Router drops its link");
  EXPECT_EQ(w.nextButton()->text(), "Send");
  w.replyField()->setPlainText("It happened again at 10:00.");
  snap(w, "support-6-reply.png");
  // An empty reply is refused on the page.
  w.replyField()->setPlainText("  ");
  w.nextButton()->click();
  ASSERT_TRUE(waitFor([&] { return w.statusLabel()->text() == "Fields marked with an asterisk (*) are mandatory."; }));

  // Previous goes back one page at a time: from the reply page to the ticket list, then to the
  // contact choice.
  w.previousButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::ticketList));
  w.previousButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::contactType));
  w.contactTypeButton(SupportContactType::collectLogs)->setChecked(true);
  w.nextButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::collectLogs));
  EXPECT_EQ(w.nextButton()->text(), "Collect Logs");
  snap(w, "support-7-collect-logs.png");
  w.nextButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::confirmation));
  EXPECT_EQ(w.confirmationTitle()->text(), "You're almost done!");
  EXPECT_TRUE(w.confirmationText()->toPlainText().startsWith(
      "All the files required for support have been collected and compressed in one file."));
  snap(w, "support-8-logs-collected.png");
  // Done on the logs confirmation closes the window, as it does after a new ticket.
  w.nextButton()->click();
}

// With no desk, only collecting logs is possible. Both ticket choices and the email field are
// disabled, and collect logs is already chosen.
TEST_F(SupportWindow, WithoutADeskOnlyCollectLogsIsOffered) {
  auto& w = open(std::nullopt);
  ASSERT_TRUE(onPage(w, SupportPage::contactType));
  ASSERT_TRUE(waitFor([&] { return w.noticeLabel()->isVisible(); }));
  EXPECT_TRUE(w.noticeLabel()->text().startsWith("No support desk is configured"));
  EXPECT_FALSE(w.contactTypeButton(SupportContactType::newTicket)->isEnabled());
  EXPECT_FALSE(w.contactTypeButton(SupportContactType::updateTicket)->isEnabled());
  EXPECT_TRUE(w.contactTypeButton(SupportContactType::collectLogs)->isChecked());
  EXPECT_FALSE(w.emailField()->isEnabled());
  snap(w, "support-0-no-desk.png");
  w.nextButton()->click();
  ASSERT_TRUE(onPage(w, SupportPage::collectLogs));
}

TEST_F(SupportWindow, UnreachableDeskIsAnAlertAndLeadsToCollectLogs) {
  // Nothing listens on this free port, so the first desk request fails to connect.
  const int port = test::freeLoopbackPort();
  auto& w = open(SupportDeskConfiguration{"http://127.0.0.1:" + std::to_string(port), "agent@desk.example", "token"});
  ASSERT_TRUE(onPage(w, SupportPage::contactType));
  // The answerer presses OK on the alert and records its title, text and buttons. Afterwards,
  // collect logs is preselected as the way forward.
  test::AlertAnswerer answerer("OK");
  w.emailField()->setText(kVerified);
  w.nextButton()->click();
  ASSERT_TRUE(waitFor([&] { return answerer.answered(); }));
  EXPECT_EQ(answerer.title, "Connection failed !");
  EXPECT_TRUE(answerer.informativeText.contains(QString::fromStdString("http://127.0.0.1:" + std::to_string(port))));
  EXPECT_EQ(answerer.buttons, QStringList{"OK"});
  ASSERT_TRUE(waitFor([&] { return w.statusLabel()->text() == "We could not connect to the Quorvel Support Desk."; }));
  EXPECT_TRUE(w.contactTypeButton(SupportContactType::collectLogs)->isChecked());
}

}  // namespace
}  // namespace zirido
