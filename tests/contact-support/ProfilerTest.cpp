// The support folder: its name, its layout, the customer's answers kept as text, notes for
// what could not be collected, and the zip beside it, opened with libzip.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <pugixml.hpp>

#include "app/support/Profiler.hpp"
#include "app/support/SupportFolder.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ZipFiles.hpp"

namespace zirido {
namespace {

namespace fs = std::filesystem;
using test::readFile;

void setModified(const fs::path& file, WallClock::time_point t) {
  fs::last_write_time(file, fs::file_time_type::clock::now() + (t - WallClock::now()));
}

// A tool folder of our own: fake tools that note their arguments, and the real zip.
struct Tools {
  fs::path bin;
  fs::path argumentLog;
  Tools(const fs::path& dir, const std::vector<std::string>& fakes, bool withZip = true)
      : bin(dir / "bin"), argumentLog(dir / "arguments.log") {
    fs::create_directories(bin);
    for (const auto& name : fakes) {
      test::writeFile(bin / name, "#!/bin/sh\nprintf '%s\\n' \"" + name + "\" \"$@\" >> '" + argumentLog.string() +
                                      "'\necho \"" + name + " says hello\"\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    if (withZip) fs::create_symlink("/usr/bin/zip", bin / "zip");
  }
};

std::map<std::string, std::string> readPropertyList(const fs::path& file) {
  pugi::xml_document document;
  std::map<std::string, std::string> values;
  if (!document.load_file(file.c_str())) return values;
  for (auto key = document.child("plist").child("dict").child("key"); key; key = key.next_sibling("key"))
    values[key.text().get()] = key.next_sibling().text().get();
  return values;
}

// Every regular file below `folder`, as "<folder name>/<relative path>", with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !entry.is_symlink())
      files[(folder.filename() / fs::relative(entry.path(), folder)).string()] = readFile(entry.path());
  return files;
}

using test::filesInZip;

class SupportCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    occurred = WallClock::now() - std::chrono::hours(2);
    const auto src = dir.path() / "sources";
    sources.actionsFolder = src / "Actions";
    test::writeFile(sources.actionsFolder / "Switch all.txt", "route 1 to 2");
    sources.preferencesFile = src / "config" / "settings.json";
    test::writeFile(sources.preferencesFile, R"({"Connection Method": 1})");
    sources.configFolder = src / "config";
    test::writeFile(sources.configFolder / "com.aja.devicesettings", "device settings");
    test::writeFile(sources.configFolder / "Preferences" / "com.aja.devicesettings.plist", "<plist/>");
    sources.diagnosticReportFolders = {src / "crash"};
    test::writeFile(src / "crash" / "tessaray-ziridod.crash", "crash report");
    test::writeFile(src / "crash" / "other-program.crash", "someone else's crash");
    sources.systemLogFolder = src / "log";
    test::writeFile(src / "log" / "syslog", "today's system log\n");
    test::writeFile(src / "log" / "syslog.1", "yesterday's system log\n");
    test::writeFile(src / "log" / "syslog.2.gz", "older system log");
    // Within the day before; and two days before, which lies before the start of the day before.
    setModified(src / "log" / "syslog.1", occurred - std::chrono::hours(20));
    setModified(src / "log" / "syslog.2.gz", occurred - std::chrono::hours(49));
    sources.ttyClassFolder = src / "tty";
    fs::create_directories(src / "tty" / "ttyUSB0" / "device");
    fs::create_directories(src / "tty" / "tty1");
    sources.productNameFile = src / "product_name";
    test::writeFile(sources.productNameFile, "Rack Server 2000\n");
    const auto logs = src / "logs";
    test::writeFile(logs / "Tessaray Zirido 2026-12-12.log", "technical log of the day");
    test::writeFile(logs / "Quorvel" / "Tessaray Zirido" / "state.txt", "application support file");
    supportFiles = {logs / "Tessaray Zirido Log 2026-12-12.log", logs / "Tessaray Zirido 2026-12-12.log",
                    logs / "Quorvel" / "Tessaray Zirido"};
    location = dir.path() / "out";
  }

  SupportFolderResult collect(Profiler& profiler, SupportFolderOptions options = {}) {
    profiler.setOccuredDate(occurred);
    profiler.setSupportFilesPath(supportFiles);
    options.hostName = "rack-7.studio b";
    return createSupportFolderAtPath(profiler, information, location, options);
  }

  test::TempDir dir;
  ProfilerSources sources;
  WallClock::time_point occurred;
  std::vector<fs::path> supportFiles;
  fs::path location;
  nlohmann::json information = {{"bundleName", "Tessaray Zirido"},
                                {"bundleVersion", "1.4.0"},
                                {"contactSupportVersion", "2.0"},
                                {"fourChar", "TSRY"}};
};

TEST(SupportFolderName, KeepsOnlyWhatMakesOneSafeName) {
  const auto occurred = WallClock::from_time_t(1765540800);  // a fixed moment; formatted in local time
  const auto now = WallClock::from_time_t(1765627200);
  struct Case {
    std::string deskUserId, host, fourChar;
    std::regex expected;
  };
  const std::vector<Case> cases = {
      {"", "rack 7.studio-b", "TSRY", std::regex(R"(\d{6}-\d{4}_rack7studiob_TSRY_\d{6}-\d{6})")},
      {"12345", "host", "TSRY", std::regex(R"(12345_\d{6}-\d{4}_host_TSRY_\d{6}-\d{6})")},
      {"../a b'|c", "h", "T/R|", std::regex(R"(\.\.abc_\d{6}-\d{4}_h_TR_\d{6}-\d{6})")},
  };
  for (const auto& c : cases) {
    const auto name = getFolderNameBasedOnUserInfo(c.deskUserId, occurred, c.host, c.fourChar, now);
    EXPECT_TRUE(std::regex_match(name, c.expected)) << name;
    EXPECT_EQ(fs::path(name).filename().string(), name);
  }
}

TEST_F(SupportCollection, BuildsTheFolderWithItsLayoutAndZipsEveryFile) {
  Tools tools(dir.path(), {"uname", "lscpu", "df", "lsblk", "ip", "dpkg-query", "journalctl"});
  sources.toolSearchPath = tools.bin.string();
  struct Delegate : ProfilerDelegate {
    int profiles = 0, models = 0, logs = 0;
    void systemProfileRetrieved() override { ++profiles; }
    void deviceModelNameRetrieved() override { ++models; }
    void logsCollected(bool success, const std::string&) override { logs += success ? 1 : 100; }
  } delegate;
  Profiler profiler(&delegate, sources);
  profiler.getDeviceModelName();
  EXPECT_EQ(profiler.deviceModelName(), "Rack Server 2000");
  profiler.setYourName("Ann");
  profiler.setEmail(" ann @example.com ");
  profiler.setAlreadySearchedInDB(true);
  test::writeFile(dir.path() / "docs" / "routing.png", "png bytes");
  profiler.setFilesInvolved({dir.path() / "docs" / "routing.png"});

  const auto result = collect(profiler);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(delegate.profiles, 1);
  EXPECT_EQ(delegate.models, 1);
  EXPECT_EQ(delegate.logs, 1);
  EXPECT_EQ(result.folder.parent_path(), location);
  EXPECT_TRUE(
      std::regex_match(result.folder.filename().string(), std::regex(R"(\d{6}-\d{4}_rack7studiob_TSRY_\d{6}-\d{6})")));
  EXPECT_EQ(result.zip, fs::path(result.folder.string() + ".zip"));
  EXPECT_FALSE(result.logsTooLarge);
  EXPECT_FALSE(result.needsLargeFileUpload);

  const auto name = result.folder.filename().string();
  const std::string archive =
      "SystemLogs_" + localTimeText(occurred - std::chrono::hours(24), "%Y-%m-%d") + ".logarchive";
  const auto files = filesBelow(result.folder);
  std::set<std::string> names;
  for (const auto& [path, bytes] : files) names.insert(path.substr(name.size() + 1));
  const std::set<std::string> expected = {"Application Info.plist",
                                          "Customer Infos.plist",
                                          "Files Involved/routing.png",
                                          "Actions/Switch all.txt",
                                          "settings.json",
                                          "com.aja.devicesettings",
                                          "com.aja.devicesettings.plist",
                                          "Diagnostic Reports/tessaray-ziridod.crash",
                                          "syslog",
                                          "syslog.1",
                                          "Support Files/Tessaray Zirido 2026-12-12.log",
                                          "Support Files/Tessaray Zirido/state.txt",
                                          "System Profiler.spx",
                                          archive + "/journal.txt"};
  EXPECT_EQ(names, expected);  // no notes: every source was there
  EXPECT_EQ(readFile(result.folder / "syslog.1"), "yesterday's system log\n");

  const auto app = readPropertyList(result.folder / "Application Info.plist");
  EXPECT_EQ(app, (std::map<std::string, std::string>{{"ApplicationName", "Tessaray Zirido"}, {"Version", "1.4.0"}}));
  auto customer = readPropertyList(result.folder / "Customer Infos.plist");
  EXPECT_EQ(customer["yourName"], "Ann");
  EXPECT_EQ(customer["email"], "ann@example.com");
  EXPECT_EQ(customer["alreadySearched"], "YES");
  EXPECT_EQ(customer["contactSupportVersion"], "2.0");
  EXPECT_TRUE(std::regex_match(customer["timeZone"], std::regex(R"([+-]\d{4})")));
  EXPECT_TRUE(std::regex_match(customer["occuredDate"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  for (const char* key : {"yourCompany", "requesterType", "endUserCompagny", "title", "problemDescription", "locale"})
    EXPECT_TRUE(customer.count(key)) << key;

  pugi::xml_document profile;
  ASSERT_TRUE(profile.load_file((result.folder / "System Profiler.spx").c_str()));
  std::map<std::string, std::string> sections;
  for (auto s : profile.child("systemProfile").children("section"))
    sections[s.attribute("name").value()] = s.child("output").text().get();
  EXPECT_EQ(sections["Kernel"], "uname says hello\n");
  EXPECT_EQ(sections["Serial ports"], "/dev/ttyUSB0\n");
  EXPECT_NE(sections["Operating system"], "");
  EXPECT_EQ(sections.size(), 9u);

  // The zip holds every file of the folder, byte for byte.
  EXPECT_EQ(filesInZip(result.zip), files);
}

TEST_F(SupportCollection, HostileAnswersAreStoredAsTextAndNeverRun) {
  Tools tools(dir.path(), {"uname", "lscpu", "df", "lsblk", "ip", "dpkg-query", "journalctl"});
  sources.toolSearchPath = tools.bin.string();
  const fs::path pwned = dir.path() / "PWNED";
  const std::string run = "$(touch " + pwned.string() + ")`touch " + pwned.string() + "`";
  const std::map<std::string, std::string> answers = {
      {"yourName", "O'Brien \"the\" <b>boss</b> & co; " + run},
      {"yourCompany", "../../../../etc/passwd"},
      {"title", "line one\nline two\r\nline three\ttab"},
      {"problemDescription", std::string(200000, 'x') + " | rm -rf / ; " + run},
      {"endUserCompagny", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"requesterType", "--help"},
  };
  Profiler profiler(nullptr, sources);
  profiler.setYourName(answers.at("yourName"));
  profiler.setYourCompany(answers.at("yourCompany"));
  profiler.setTitle(answers.at("title"));
  profiler.setProblemDescription(answers.at("problemDescription"));
  profiler.setEndUserCompany(answers.at("endUserCompagny"));
  profiler.setRequesterType(answers.at("requesterType"));
  profiler.setEmail("a\xFF\xFE@example.com");  // not UTF-8
  profiler.setFilesInvolved({"/", "..", dir.path() / "no such document"});

  const auto result = collect(profiler);
  ASSERT_TRUE(result.ok()) << result.error;
  auto customer = readPropertyList(result.folder / "Customer Infos.plist");
  for (const auto& [key, text] : answers) EXPECT_EQ(customer[key], text) << key;
  EXPECT_EQ(customer["email"], "a\xEF\xBF\xBD\xEF\xBF\xBD@example.com");

  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
  // Nothing the customer typed reached a tool.
  const std::string arguments = readFile(tools.argumentLog);
  EXPECT_NE(arguments.find("uname\n-a\n"), std::string::npos);
  for (const char* piece : {"O'Brien", "passwd", "line one", "rm -rf", "caf", "--help", "PWNED"})
    EXPECT_EQ(arguments.find(piece), std::string::npos) << piece;
  // Only the folder and its zip were made, and no document named "/" or ".." was copied.
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(location)) made.insert(entry.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{result.folder.filename().string(), result.zip.filename().string()}));
  EXPECT_FALSE(fs::exists(result.folder / "Files Involved" / "etc"));
  const std::string notes = readFile(result.folder / Profiler::kNotesFileName);
  EXPECT_NE(notes.find("no such document does not exist"), std::string::npos) << notes;
}

TEST_F(SupportCollection, MissingToolsLeaveNotesAndTheCollectionGoesOn) {
  Tools tools(dir.path(), {"uname"});  // no lscpu, df, lsblk, ip, dpkg-query, journalctl, dmesg
  sources.toolSearchPath = tools.bin.string();
  Profiler profiler(nullptr, sources);
  const auto result = collect(profiler);
  ASSERT_TRUE(result.ok()) << result.error;
  const std::string notes = readFile(result.folder / Profiler::kNotesFileName);
  for (const char* expected :
       {"Processor (lscpu): lscpu: not found", "Network interfaces (ip address show): ip: not found",
        "System journal: journalctl: not found", "System journal: dmesg: not found"})
    EXPECT_NE(notes.find(expected), std::string::npos) << expected << "\n" << notes;
  EXPECT_TRUE(fs::exists(result.folder / "Customer Infos.plist"));
  EXPECT_TRUE(fs::exists(result.folder / "Support Files" / "Tessaray Zirido 2026-12-12.log"));
  const auto zipped = filesInZip(result.zip);
  EXPECT_EQ(zipped.at(result.folder.filename().string() + "/" + Profiler::kNotesFileName), notes);
  // No empty journal folder pretends to hold logs.
  for (const auto& entry : fs::directory_iterator(result.folder))
    EXPECT_FALSE(entry.path().filename().string().starts_with("SystemLogs_")) << entry.path();
}

TEST_F(SupportCollection, WithoutZipThereIsNoArchiveToSend) {
  Tools tools(dir.path(), {"uname"}, /*withZip=*/false);
  sources.toolSearchPath = tools.bin.string();
  Profiler profiler(nullptr, sources);
  const auto result = collect(profiler);
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("zip: not found"), std::string::npos) << result.error;
  EXPECT_TRUE(result.zip.empty());
  EXPECT_FALSE(fs::exists(result.folder.string() + ".zip"));
  EXPECT_TRUE(fs::exists(result.folder / "Customer Infos.plist"));
}

TEST_F(SupportCollection, LargeLogsAreCappedAndSaySo) {
  Tools tools(dir.path(), {"uname", "journalctl"});
  sources.toolSearchPath = tools.bin.string();
  sources.maxCopiedFileBytes = 1000;
  std::string big;
  for (int i = 0; big.size() < 50000; ++i) big += "line " + std::to_string(i) + "\n";
  test::writeFile(supportFiles[1], big);
  Profiler profiler(nullptr, sources);
  const auto result = collect(profiler);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(readFile(result.folder / "Support Files" / supportFiles[1].filename()), big.substr(big.size() - 1000));
  const std::string notes = readFile(result.folder / Profiler::kNotesFileName);
  EXPECT_NE(notes.find("is larger than 1000 bytes; only its last 1000 bytes were copied"), std::string::npos) << notes;
}

TEST_F(SupportCollection, DocumentsGoWholeOrNotAtAllAndTheSettingsFileWithoutItsSecrets) {
  Tools tools(dir.path(), {"uname"});
  sources.toolSearchPath = tools.bin.string();
  sources.maxCopiedFileBytes = 1000;
  test::writeFile(sources.preferencesFile, R"({"Connection Method": 1, "HTTP API Token": "s3cret-token-7781"})");
  const auto docs = dir.path() / "docs";
  test::writeFile(docs / "at the cap.bin", std::string(1000, 'a'));
  test::writeFile(docs / "over the cap.mov", std::string(1001, 'b'));
  test::writeFile(docs / "elsewhere" / "shot.png", "png bytes");
  fs::create_symlink(docs / "elsewhere" / "shot.png", docs / "shot link.png");
  fs::create_symlink(sources.preferencesFile, docs / "my settings.json");
  Profiler profiler(nullptr, sources);
  profiler.setFilesInvolved({docs / "at the cap.bin", docs / "over the cap.mov", docs / "shot link.png",
                             sources.preferencesFile, docs / "my settings.json"});

  const auto result = collect(profiler);
  ASSERT_TRUE(result.ok()) << result.error;
  const auto involved = result.folder / "Files Involved";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(involved)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"at the cap.bin", "shot link.png", "settings.json", "my settings.json"}));
  EXPECT_EQ(readFile(involved / "at the cap.bin"), std::string(1000, 'a'));
  // The document a link names, not the link.
  EXPECT_FALSE(fs::is_symlink(involved / "shot link.png"));
  EXPECT_EQ(readFile(involved / "shot link.png"), "png bytes");
  // The settings file, under its own name or through a link, as the settings copy is.
  for (const char* name : {"settings.json", "my settings.json"}) {
    const std::string copy = readFile(involved / name);
    EXPECT_EQ(copy.find("s3cret-token-7781"), std::string::npos) << name << ": " << copy;
    EXPECT_EQ(copy, readFile(result.folder / "settings.json")) << name;
  }
  const std::string notes = readFile(result.folder / Profiler::kNotesFileName);
  EXPECT_NE(notes.find("over the cap.mov is larger than 1000 bytes and was left out"), std::string::npos) << notes;
  EXPECT_EQ(notes.find("at the cap.bin"), std::string::npos) << notes;

  // What the window says of each before the collection.
  const struct {
    fs::path file;
    std::string problem;
  } cases[] = {
      {docs / "at the cap.bin", ""},
      {docs / "shot link.png", ""},
      {docs / "over the cap.mov", "is 1001 bytes, larger than the 1000 bytes a document may be"},
      {docs / "no such.png", "cannot be read (No such file or directory)"},
      {docs / "elsewhere", "is a folder, not a file"},
      {"/dev/null", "is not a regular file"},
      {docs / "..", "names no file"},
  };
  for (const auto& c : cases) EXPECT_EQ(profiler.involvedDocumentProblem(c.file), c.problem) << c.file;
  EXPECT_TRUE(profiler.isSettingsFile(docs / "my settings.json"));
  EXPECT_FALSE(profiler.isSettingsFile(docs / "at the cap.bin"));
}

TEST(SupportByteSizes, ReadAsTheWindowWritesThem) {
  EXPECT_EQ(byteSizeText(0), "0 bytes");
  EXPECT_EQ(byteSizeText(1023), "1023 bytes");
  EXPECT_EQ(byteSizeText(1536), "2 KB");
  EXPECT_EQ(byteSizeText(64u << 20), "64 MB");
  EXPECT_EQ(byteSizeText(3u << 19), "1.5 MB");
}

TEST_F(SupportCollection, ProtectedLogsAreAskedForThroughPkexecOnlyWhenChosen) {
  for (const bool chosen : {false, true}) {
    SCOPED_TRACE(chosen);
    test::TempDir toolsDir;
    Tools tools(toolsDir.path(), {"uname", "journalctl", "pkexec"});
    sources.toolSearchPath = tools.bin.string();
    sources.includeProtectedLogs = chosen;
    Profiler profiler(nullptr, sources);
    profiler.setOccuredDate(occurred);
    fs::create_directories(location);
    ASSERT_TRUE(profiler.collectLogsToPath(location));
    const std::string arguments = readFile(tools.argumentLog);
    EXPECT_EQ(arguments.find("pkexec\njournalctl\n") != std::string::npos, chosen) << arguments;
    EXPECT_EQ(arguments.find("journalctl\n--no-pager") == 0, !chosen) << arguments;
    fs::remove_all(location);
  }
}

// The headless program collecting a support bundle into <dir>/out, with its settings and log
// folders in <dir>.
struct HeadlessCollection {
  test::TempDir dir;
  const std::string program = std::string(ZIRIDO_BIN_DIR) + "/tessaray-ziridod";
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                        "XDG_STATE_HOME=" + (dir.path() / "state").string()};
  std::string err;

  // The zip's path as the program printed it; empty when it failed (err says why).
  fs::path collect() {
    test::ChildProcess run(program, {"--collect-support", (dir.path() / "out").string(), "--date", "2026-12-01"},
                           dir.path(), env);
    const int status = run.wait(std::chrono::seconds(60));
    err = run.err();
    std::string printed = run.out();
    if (status != 0 || printed.empty()) return {};
    printed.pop_back();
    return printed;
  }
};

TEST(HeadlessSupportCollection, CollectsZipsAndPrintsThePath) {
  HeadlessCollection headless;
  const test::TempDir& dir = headless.dir;
  const fs::path zip = headless.collect();
  ASSERT_FALSE(zip.empty()) << headless.err;
  EXPECT_EQ(zip.parent_path(), dir.path() / "out");
  EXPECT_TRUE(
      std::regex_match(zip.filename().string(), std::regex(R"(261201-1200_[A-Za-z0-9]*_TSRY_\d{6}-\d{6}\.zip)")))
      << zip;
  const auto zipped = filesInZip(zip);
  EXPECT_TRUE(zipped.count(zip.stem().string() + "/Customer Infos.plist"));
  EXPECT_TRUE(zipped.count(zip.stem().string() + "/System Profiler.spx"));

  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--collect-support", (dir.path() / "x").string(), "--date", "2026-02-30"},
        std::vector<std::string>{"--date", "2026-02-03"}, std::vector<std::string>{"--collect-support"}}) {
    test::ChildProcess refused(headless.program, wrong, dir.path(), headless.env);
    EXPECT_EQ(refused.wait(std::chrono::seconds(20)), 2) << wrong.front();
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// The bundle is bound for a support desk or a storage service: no secret of the settings goes
// with it, whatever file it was copied from.
TEST(HeadlessSupportCollection, TheBundleCarriesNoSecret) {
  const std::string token = "tok-7f3a9c2e1b";
  HeadlessCollection headless;
  const fs::path settings = headless.dir.path() / "config" / "Tessaray Zirido" / "settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"HTTP API Token": ")" << token << R"(", "Output Labels": ["Program"]})";
  const fs::path zip = headless.collect();
  ASSERT_FALSE(zip.empty()) << headless.err;
  bool settingsCopied = false;
  for (const auto& [name, contents] : filesInZip(zip)) {
    EXPECT_EQ(contents.find(token), std::string::npos) << name;
    if (fs::path(name).filename() == "settings.json") {
      settingsCopied = true;
      EXPECT_NE(contents.find("\"Program\""), std::string::npos) << contents;
      EXPECT_NE(contents.find("\"HTTP API Token\": \"(removed from the support bundle)\""), std::string::npos) << contents;
    }
  }
  EXPECT_TRUE(settingsCopied);
  EXPECT_EQ(headless.err.find(token), std::string::npos);
}

TEST(SettingsWithoutSecrets, EachSecretGoesAlsoFromAFileThatIsNotJson) {
  const std::string mark = "\"(removed from the support bundle)\"";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"HTTP API Token":"abc","Take Mode":true})",
       "{\n  \"HTTP API Token\": " + mark + ",\n  \"Take Mode\": true\n}\n"},
      {R"({"Take Mode": true})", "{\n  \"Take Mode\": true\n}\n"},
      {R"({"HTTP API Token" : "a\"b", broken)", R"({"HTTP API Token" : )" + mark + ", broken"},
      {"{\"HTTP API Token\":\n  \"never ends", "{\"HTTP API Token\":\n  " + mark},
      {R"([1, "HTTP API Token", "x"] "HTTP API Token": "y" "HTTP API Token": "z)",
       R"([1, "HTTP API Token", "x"] "HTTP API Token": )" + mark + R"( "HTTP API Token": )" + mark},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(settingsWithoutSecrets(text), expected) << text;
}

}  // namespace
}  // namespace zirido
