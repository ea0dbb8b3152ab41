// The support window's documents step on Qt's offscreen platform, reached through "Collect
// Logs": files of the customer's own added and removed, those that cannot go listed with the
// reason and left out, the settings file sent without its secrets, and what is left arriving
// in "Files Involved" of the zip the flow makes, byte for byte (read back with libzip). With
// ZIRIDO_SUPPORT_SCREENSHOTS set to a folder, the step is saved there as a PNG (docs/).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <cstdlib>
#include <fstream>
#include <map>

#include "app/core/CoreSettings.hpp"
#include "tests/gui/GuiTestSupport.hpp"
#include "tests/support/ZipFiles.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using gui::ContactSupportWindow;
using test::waitFor;

// Every document in "<folder>/Files Involved/" of the zip, by name.
std::map<std::string, std::string> documentsInZip(const fs::path& file) {
  const std::string folder = "/Files Involved/";
  std::map<std::string, std::string> documents;
  for (auto& [name, bytes] : test::filesInZip(file)) {
    const auto at = name.find(folder);
    if (at != std::string::npos) documents[name.substr(at + folder.size())] = std::move(bytes);
  }
  return documents;
}

std::string documentBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) % 256);
  return bytes;
}

class SupportDocumentsStep : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto src = h.dir.path() / "sources";
    sources.actionsFolder = src / "Actions";
    test::writeFile(sources.actionsFolder / "Switch all.txt", "route 1 to 2");
    sources.preferencesFile = h.dir.path() / "settings.json";  // the program's own, with its token
    sources.configFolder = src;
    sources.systemLogFolder = src / "log";
    sources.ttyClassFolder = src / "tty";
    sources.productNameFile = src / "product_name";
    sources.toolSearchPath = (h.dir.path() / "bin").string();
    fs::create_directories(h.dir.path() / "bin");
    fs::create_symlink("/usr/bin/zip", h.dir.path() / "bin" / "zip");
    mine = h.dir.path() / "Documents";
    fs::create_directories(mine);
  }

  // Opens the window without a support desk and walks to the documents step of "Collect Logs".
  ContactSupportWindow& openDocumentsStep() {
    gui::ContactSupportSetup setup;
    setup.sources = sources;
    setup.folderOptions.collectSystemJournal = false;
    setup.folderOptions.hostName = "rack-7";
    setup.application.applicationInformationForSupport = [] {
      return nlohmann::json{{"bundleName", "Tessaray Zirido"}, {"bundleVersion", "1.4.0"}, {"fourChar", "TSRY"}};
    };
    setup.application.showInvolvedDocumentsView = true;
    h.desktop().enableContactSupport(std::move(setup));
    auto& w = *h.desktop().contactSupportWindow();
    w.setLocationChooser([this] { return std::optional<fs::path>(out()); });
    h.desktop().mainWindow().setHelpHandlers({}, [this] { h.desktop().showContactSupport(); });
    h.desktop().mainWindow().contactSupportAction()->trigger();
    EXPECT_TRUE(waitFor([&] { return w.isVisible(); }));
    EXPECT_TRUE(onStep(w, SupportPage::contactType));
    w.nextButton()->click();
    EXPECT_TRUE(onStep(w, SupportPage::collectLogs));
    w.nextButton()->click();
    EXPECT_TRUE(onStep(w, SupportPage::documents));
    EXPECT_EQ(w.nextButton()->text(), "Continue");
    EXPECT_TRUE(w.previousButton()->isEnabled());
    return w;
  }

  static bool onStep(ContactSupportWindow& w, SupportPage page) {
    return waitFor([&] { return w.pages()->currentIndex() == static_cast<int>(page) && !w.shown().busy; },
                   std::chrono::seconds(30));
  }
  static bool rowsAre(ContactSupportWindow& w, std::size_t count) {
    return waitFor([&] {
      return w.shown().documents.size() == count && w.documentList()->count() == static_cast<int>(count);
    });
  }
  static QString rowText(ContactSupportWindow& w, int row) { return w.documentList()->item(row)->text(); }
  static void snap(ContactSupportWindow& w, const char* name) {
    const char* folder = std::getenv("ZIRIDO_SUPPORT_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    QTest::qWait(50);
    EXPECT_TRUE(w.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + QLatin1String(name)));
  }
  static QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

  fs::path out() const { return h.dir.path() / "out"; }
  fs::path write(const std::string& name, const std::string& bytes) {
    test::writeFile(mine / name, bytes);
    return mine / name;
  }
  // Continues from the step and answers the zip the flow wrote.
  fs::path continueToZip(ContactSupportWindow& w) {
    w.nextButton()->click();
    EXPECT_TRUE(onStep(w, SupportPage::confirmation)) << w.shown().status;
    EXPECT_EQ(w.confirmationTitle()->text(), "You're almost done!");
    fs::path zip;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out(), ec))
      if (entry.path().extension() == ".zip") zip = entry.path();
    return zip;
  }

  test::GuiHarness h{nlohmann::json{{keys::kHTTPAPIToken, "s3cret-token-7781"}, {"Take Mode", true}}};
  ProfilerSources sources;
  fs::path mine;
};

TEST_F(SupportDocumentsStep, AddedFilesCanBeRemovedAndTheRestArriveInTheZip) {
  const auto screenshot = write("routing.png", documentBytes(70000, 1));
  const auto notes = write("notes.txt", "Output 3 stays on input 1.\n");
  const auto recording = write("take 2.mov", documentBytes(300000, 2));
  auto& w = openDocumentsStep();
  EXPECT_EQ(w.documentList()->count(), 0);
  EXPECT_TRUE(w.documentsIntro()->text().contains("Each file may be up to 64 MB")) << w.documentsIntro()->text().toStdString();

  // Two through the button, one more directly; a file chosen again is listed once.
  w.setDocumentChooser([&] { return QStringList{q(screenshot), q(notes)}; });
  w.addDocumentsButton()->click();
  ASSERT_TRUE(rowsAre(w, 2));
  w.addDocuments({q(recording), q(screenshot)});
  ASSERT_TRUE(rowsAre(w, 3));
  EXPECT_TRUE(rowText(w, 0).startsWith("routing.png — ")) << rowText(w, 0).toStdString();
  EXPECT_TRUE(rowText(w, 1).startsWith("notes.txt — ")) << rowText(w, 1).toStdString();
  EXPECT_TRUE(rowText(w, 2).startsWith("take 2.mov — ")) << rowText(w, 2).toStdString();
  EXPECT_EQ(w.documentList()->item(2)->toolTip(), q(recording));
  EXPECT_TRUE(w.statusLabel()->text().isEmpty());

  // Nothing selected, nothing to remove; the selected row goes.
  w.documentList()->setCurrentRow(-1);
  EXPECT_FALSE(w.removeDocumentButton()->isEnabled());
  w.documentList()->setCurrentRow(1);
  ASSERT_TRUE(w.removeDocumentButton()->isEnabled());
  w.removeDocumentButton()->click();
  ASSERT_TRUE(rowsAre(w, 2));
  EXPECT_TRUE(rowText(w, 0).startsWith("routing.png — "));
  EXPECT_TRUE(rowText(w, 1).startsWith("take 2.mov — "));

  // Back and forth keeps the list.
  w.previousButton()->click();
  ASSERT_TRUE(onStep(w, SupportPage::collectLogs));
  w.nextButton()->click();
  ASSERT_TRUE(onStep(w, SupportPage::documents));
  ASSERT_TRUE(rowsAre(w, 2));

  const auto zip = continueToZip(w);
  ASSERT_FALSE(zip.empty());
  const std::map<std::string, std::string> expected = {{"routing.png", documentBytes(70000, 1)},
                                                       {"take 2.mov", documentBytes(300000, 2)}};
  EXPECT_EQ(documentsInZip(zip), expected);
}

TEST_F(SupportDocumentsStep, FilesThatCannotGoSaySoAndAreLeftOut) {
  sources.maxCopiedFileBytes = 1000;
  const auto fits = write("at the cap.bin", documentBytes(1000, 3));
  const auto good = write("routing.png", documentBytes(500, 4));
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string says;
  };
  std::vector<Case> cases = {
      {"gone.png",
       [&] {
         fs::create_symlink(mine / "moved away.png", mine / "gone.png");
         return mine / "gone.png";
       },
       "gone.png cannot be read (No such file or directory): it is left out."},
      {"Recordings",
       [&] {
         fs::create_directories(mine / "Recordings");
         return mine / "Recordings";
       },
       "Recordings is a folder, not a file: it is left out."},
      {"live.pipe",
       [&] {
         EXPECT_EQ(::mkfifo((mine / "live.pipe").c_str(), 0600), 0);
         return mine / "live.pipe";
       },
       "live.pipe is not a regular file: it is left out."},
      {"over the cap.bin", [&] { return write("over the cap.bin", documentBytes(1001, 5)); },
       "over the cap.bin is 1001 bytes, larger than the 1000 bytes a document may be: it is left out."},
      {"routing.png",
       [&] {
         test::writeFile(mine / "other" / "routing.png", "another screenshot");
         return mine / "other" / "routing.png";
       },
       "routing.png has the name of another document in the list: it is left out."},
  };
  // Permissions bind everybody but root.
  if (::geteuid() != 0) {
    cases.push_back({"private.txt",
                     [&] {
                       const auto file = write("private.txt", "not for you");
                       fs::permissions(file, fs::perms::none);
                       return file;
                     },
                     "private.txt cannot be read (Permission denied): it is left out."});
  }
  auto& w = openDocumentsStep();
  QStringList files{q(fits), q(good)};
  for (const auto& c : cases) files << q(c.make());
  w.addDocuments(files);
  ASSERT_TRUE(rowsAre(w, cases.size() + 2));
  EXPECT_TRUE(rowText(w, 0).startsWith("at the cap.bin — ")) << rowText(w, 0).toStdString();
  EXPECT_TRUE(rowText(w, 1).startsWith("routing.png — ")) << rowText(w, 1).toStdString();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const QString text = rowText(w, static_cast<int>(i + 2));
    EXPECT_TRUE(text.startsWith(QString::fromStdString("⚠ " + cases[i].name + " — "))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QString::fromStdString("\n" + cases[i].says))) << text.toStdString();
  }
  EXPECT_EQ(w.statusLabel()->text().toStdString(),
            std::to_string(cases.size()) + " files are left out: their rows say why.");

  // Of the two of the same name, the first goes.
  const auto zip = continueToZip(w);
  ASSERT_FALSE(zip.empty());
  const std::map<std::string, std::string> expected = {{"at the cap.bin", documentBytes(1000, 3)},
                                                       {"routing.png", documentBytes(500, 4)}};
  EXPECT_EQ(documentsInZip(zip), expected);
}

TEST_F(SupportDocumentsStep, RemovingOneOfTwoOfTheSameNameLetsTheOtherGo) {
  const auto first = write("shot.png", "first");
  test::writeFile(mine / "other" / "shot.png", "second");
  auto& w = openDocumentsStep();
  w.addDocuments({q(first), q(mine / "other" / "shot.png")});
  ASSERT_TRUE(rowsAre(w, 2));
  ASSERT_TRUE(waitFor([&] { return w.statusLabel()->text() == "One file is left out: its row says why."; }));
  EXPECT_TRUE(rowText(w, 1).startsWith("⚠ shot.png — "));
  w.removeDocument(0);
  ASSERT_TRUE(rowsAre(w, 1));
  ASSERT_TRUE(waitFor([&] { return !rowText(w, 0).startsWith("⚠"); })) << rowText(w, 0).toStdString();
  EXPECT_TRUE(w.statusLabel()->text().isEmpty());
  const auto zip = continueToZip(w);
  EXPECT_EQ(documentsInZip(zip), (std::map<std::string, std::string>{{"shot.png", "second"}}));
}

TEST_F(SupportDocumentsStep, TheSettingsFileGoesWithoutItsSecretsAndSaysSo) {
  const auto screenshot = write("routing.png", documentBytes(40000, 6));
  // Past the 64 MB cap without writing it: the file is sparse.
  const auto recording = write("switching.mov", "");
  fs::resize_file(recording, (80u << 20) + (1u << 19));
  // Chosen through a link of its own, it is still the settings file.
  fs::create_symlink(sources.preferencesFile, mine / "zirido settings.json");
  auto& w = openDocumentsStep();
  w.addDocuments({q(screenshot), q(mine / "zirido settings.json"), q(recording)});
  ASSERT_TRUE(rowsAre(w, 3));
  EXPECT_TRUE(rowText(w, 1).endsWith(
      "\nThis program's settings file: its secrets (the API token) are removed from the copy."))
      << rowText(w, 1).toStdString();
  EXPECT_TRUE(
      rowText(w, 2).endsWith("switching.mov is 80.5 MB, larger than the 64 MB a document may be: it is left out."))
      << rowText(w, 2).toStdString();
  w.documentList()->setCurrentRow(0);
  snap(w, "support-9-documents.png");

  const auto zip = continueToZip(w);
  const auto documents = documentsInZip(zip);
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents.at("routing.png"), documentBytes(40000, 6));
  const std::string copy = documents.at("zirido settings.json");
  EXPECT_EQ(copy.find("s3cret-token-7781"), std::string::npos) << copy;
  const auto settings = nlohmann::json::parse(copy, nullptr, false);
  ASSERT_TRUE(settings.is_object()) << copy;
  EXPECT_EQ(settings.value("Take Mode", false), true);
  EXPECT_EQ(settings.value(keys::kHTTPAPIToken, std::string()), "(removed from the support bundle)");
}

}  // namespace
}  // namespace zirido
