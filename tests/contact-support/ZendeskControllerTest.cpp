// The support desk client against the simulated desk on loopback: the requests and their
// bodies, the status handling and its texts, the user states, the listings, the attachment
// and its token in a ticket, and a desk that answers badly, slowly or not at all.

#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/ConsoleLog.hpp"
#include "app/support/AmazonUploader.hpp"
#include "app/support/ZendeskController.hpp"
#include "tests/contact-support/StorageTestPeers.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Loopback.hpp"
#include "tests/support/Patience.hpp"
#include "tools/support-desk-sim/SupportDeskSim.hpp"

namespace zirido {
namespace {

using Desk = sim::SupportDeskSim;
using test::MainQueue;
using namespace std::chrono_literals;

constexpr const char* kCustomer = "jo+support@example.com";

struct DeskRecorder : ZendeskControllerDelegate {
  nlohmann::json information = {
      {"bundleName", "Tessaray Zirido 2"}, {"bundleVersion", "2.4.1"}, {"macOSVersionString", "10.15.7"}};
  std::vector<std::string> events;

  nlohmann::json applicationInfo() const override { return information; }
  void ticketFieldsInfoRetrievedWithFieldUniqueID(const std::string& id) override { add("fields " + id); }
  void ticketFieldsInfoFailedWithFieldUniqueID(const std::string& id) override { add("fields failed " + id); }
  void ticketListingRetrieved() override { add("listing"); }
  void showUpdateTicketPanel(bool allowed) override { add(allowed ? "large yes" : "large no"); }
  void setUserID(const std::string& id) override { add("user id " + id); }
  void userInfoRetrieved() override { add("user"); }
  void userInfoRetrievedFailed() override { add("user failed"); }
  void newUserCreated() override { add("created"); }
  void userHasBeenVerified() override { add("verified"); }
  void filesUploadedWithToken(const std::string& token) override { add("token " + token); }
  void filesUploadFailedWithErrorDescription(const std::string& text) override { add("upload failed " + text); }
  void zendeskTicketSentSuccessFullyWithTicketUniqueID(const std::string& id) override { add("sent " + id); }
  void creationTicketFailedErrorDescription(const std::string& text) override { add("create failed " + text); }
  void zendeskTicketUpdatedSuccessFullyWithTicketUniqueID(const std::string& id) override { add("updated " + id); }
  void updateTicketFailedErrorDescription(const std::string& text) override { add("update failed " + text); }
  void internalNoteFinishedForTicketUniqueID(const std::string& id, bool added) override {
    add("note " + id + (added ? " added" : " not added"));
  }
  void zendeskConnectionDidFail() override { add("connection failed"); }

  void add(std::string event) { events.push_back(std::move(event)); }
};

struct Alerts : AlertPresenter {
  std::vector<Alert> shown;
  int runModal(const Alert& alert) override {
    shown.push_back(alert);
    return 0;
  }
};

std::string basic(const std::string& email) {
  return "Basic " + AmazonUploader::base64EncodeData(email + "/token:" + Desk::kApiToken);
}

// A client of one simulated desk, its delegate and the main queue it reports through.
class DeskClient : public ::testing::Test {
 protected:
  DeskClient() { ConsoleLog::setEchoToStderr(false); }
  ~DeskClient() override { ConsoleLog::setEchoToStderr(true); }

  SupportDeskConfiguration configuration() const { return {desk.baseAddress(), Desk::kAgentEmail, Desk::kApiToken}; }
  std::unique_ptr<ZendeskController> makeClient(std::optional<SupportDeskConfiguration> c) {
    return std::make_unique<ZendeskController>(&recorder, std::move(c), queue.dispatcher(), &alerts);
  }
  // Runs the main queue until `count` events have arrived, or until the client (`whose`, the
  // fixture's own unless given) has no request under way any more, since then none can come:
  // a missing event fails at once, not at the end of the wait. Then a little longer, so that
  // an event that should not come (or one posted without a request) would be seen.
  // With no client left (the fixture's own reset), the whole time is watched for an event that
  // should not come.
  bool events(std::size_t count, std::chrono::milliseconds timeout = 10s, const ZendeskController* whose = nullptr) {
    const ZendeskController* asked = whose ? whose : client.get();
    if (asked == nullptr) {
      queue.runUntil([&] { return recorder.events.size() > count; }, timeout);
      return recorder.events.size() == count;
    }
    const bool ended =
        queue.runUntil([&] { return recorder.events.size() >= count || !asked->busy(); }, test::patience(timeout));
    queue.runUntil([] { return false; }, 50ms);
    return ended && recorder.events.size() == count;
  }
  std::uint64_t customer(bool verified = true, std::optional<std::uint64_t> organization = std::nullopt) {
    Desk::User u;
    u.email = kCustomer;
    u.name = "Jo Router";
    u.verified = verified;
    u.organizationId = organization;
    return desk.addUser(u);
  }
  // Answers the next request to `target` with `status` and `body`.
  void answerOnce(const std::string& target, int status, std::string body) {
    Desk::Fault f;
    f.targetPrefix = target;
    f.status = status;
    f.body = std::move(body);
    f.times = 1;
    desk.addFault(f);
  }
  std::filesystem::path writeFile(const std::string& name, const std::string& bytes) {
    const auto file = dir.path() / name;
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

  Desk desk;
  MainQueue queue;
  DeskRecorder recorder;
  Alerts alerts;
  test::TempDir dir;
  std::unique_ptr<ZendeskController> client = makeClient(configuration());
};

// ---- users ----

TEST_F(DeskClient, LooksUpAVerifiedUserWithTheEmailEncodedInTheQuery) {
  const auto id = customer(true, 7700);
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"user id " + std::to_string(id), "user"}));
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::Verified);
  EXPECT_EQ(client->userID(), std::to_string(id));
  EXPECT_EQ(client->userName(), "Jo Router");
  EXPECT_EQ(client->organizationID(), "7700");

  const auto r = desk.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  // "+" unencoded would read as a space: the desk would look for another address.
  EXPECT_EQ(r.target, "/api/v2/users/search.json?query=jo%2Bsupport%40example.com");
  EXPECT_EQ(r.headers.at("authorization"), basic(Desk::kAgentEmail));
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  EXPECT_TRUE(r.body.empty());
}

TEST_F(DeskClient, UserStatesFollowTheLookup) {
  struct Case {
    const char* name;
    bool exists, verified, withOrganization;
    ZendeskUserState state;
    const char* organization;
  };
  for (const Case c : {Case{"verified", true, true, false, ZendeskUserState::Verified, ""},
                       Case{"not verified", true, false, true, ZendeskUserState::NotVerified, "31"},
                       Case{"unknown", false, false, false, ZendeskUserState::NotFound, "null"}}) {
    SCOPED_TRACE(c.name);
    Desk local;
    if (c.exists) {
      Desk::User u;
      u.email = kCustomer;
      u.name = "Jo";
      u.verified = c.verified;
      if (c.withOrganization) u.organizationId = 31;
      local.addUser(u);
    }
    recorder.events.clear();
    ZendeskController z(&recorder, SupportDeskConfiguration{local.baseAddress(), Desk::kAgentEmail, Desk::kApiToken},
                        queue.dispatcher());
    EXPECT_EQ(z.zendeskUserState(), ZendeskUserState::NotFound);
    EXPECT_EQ(z.organizationID(), "null");
    z.getUserInfoWithEmail(kCustomer);
    ASSERT_TRUE(events(c.exists ? 2 : 1, 10s, &z));
    EXPECT_EQ(recorder.events.back(), "user");
    EXPECT_EQ(z.zendeskUserState(), c.state);
    EXPECT_EQ(z.organizationID(), c.organization);
  }
}

TEST_F(DeskClient, ALookupThatFindsNobodyForgetsTheUserFoundBefore) {
  customer();
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  client->getUserInfoWithEmail("someone.else@example.com");
  ASSERT_TRUE(events(3));
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::NotFound);
  EXPECT_EQ(client->userID(), "");
  // Without a user the listing asks for neither organisation nor copied tickets.
  client->getTicketsWithCustomerEmail("someone.else@example.com");
  ASSERT_TRUE(events(4));
  EXPECT_EQ(desk.requests().size(), 3u);
}

TEST_F(DeskClient, CreatesAUserWithTheExactBodyAndReadsTheDesksAnswer) {
  client->createUserWithEmail("new@example.com", "New \"Customer\"");
  ASSERT_TRUE(events(2));
  const auto created = desk.userByEmail("new@example.com");
  ASSERT_TRUE(created);
  // The desk answers {"user": {...}}: the new account is found, not "not found".
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"user id " + std::to_string(created->id), "created"}));
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::Verified);
  EXPECT_EQ(client->userID(), std::to_string(created->id));
  const auto r = desk.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/users.json");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.at("authorization"), basic(Desk::kAgentEmail));
  EXPECT_EQ(r.body, R"({"user":{"email":"new@example.com","name":"New \"Customer\"","verified":true}})");
}

TEST_F(DeskClient, ACreationAnsweredAsAListIsReadToo) {
  answerOnce("/api/v2/users.json", 201,
             R"({"users":[{"id":4242,"name":"New","verified":false,"organization_id":null}]})");
  client->createUserWithEmail("new@example.com", "New");
  ASSERT_TRUE(events(2));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"user id 4242", "created"}));
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::NotVerified);
  EXPECT_EQ(client->organizationID(), "");
}

TEST_F(DeskClient, CreationRefusedOrUnreadableIsAFailure) {
  struct Case {
    int status;
    const char* body;
  };
  for (const Case c : {Case{422, R"({"error":"RecordInvalid"})"}, Case{401, ""}, Case{200, "<html>maintenance</html>"},
                       Case{201, R"({"users":[]})"}, Case{201, R"({"user":{"name":"no id"}})"}}) {
    SCOPED_TRACE(c.status);
    recorder.events.clear();
    answerOnce("/api/v2/users.json", c.status, c.body);
    client->createUserWithEmail("new@example.com", "New");
    ASSERT_TRUE(events(1));
    EXPECT_EQ(recorder.events.front(), "user failed");
  }
}

TEST_F(DeskClient, VerifiesTheUserFoundByTheLookup) {
  const auto id = customer(false);
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  client->verifyUserWithEmail(kCustomer);
  ASSERT_TRUE(events(3));
  EXPECT_EQ(recorder.events.back(), "verified");
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::Verified);
  EXPECT_TRUE(desk.user(id)->verified);
  const auto r = desk.requests().at(1);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/v2/users/" + std::to_string(id) + ".json");
  EXPECT_EQ(r.body, R"({"user":{"verified":true}})");
  EXPECT_EQ(r.headers.at("authorization"), basic(Desk::kAgentEmail));
}

TEST_F(DeskClient, AVerificationTheDeskRefusesIsNotReportedAsDone) {
  customer(false);
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  answerOnce("/api/v2/users/", 403, R"({"error":"Forbidden"})");
  client->verifyUserWithEmail(kCustomer);
  ASSERT_TRUE(desk.waitForRequests(2, 5s));
  EXPECT_TRUE(events(2));
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::NotVerified);
}

TEST_F(DeskClient, WithoutAnEmailNothingIsSent) {
  ConsoleLog::Capture console;
  client->getUserInfoWithEmail("");
  client->createUserWithEmail("", "Name");
  client->createUserWithEmail("a@b.example", "");
  client->verifyUserWithEmail(kCustomer);  // no user looked up: nobody to verify
  EXPECT_TRUE(events(0, 200ms));
  EXPECT_TRUE(desk.requests().empty());
  EXPECT_EQ(console.count("Error no email entered"), 1u);
  EXPECT_EQ(console.count("Error no email or login entered"), 2u);
}

TEST_F(DeskClient, LookupAnswersThatAreRefusedOrUnreadableAreFailures) {
  customer();
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* event;
  };
  const std::vector<Case> cases = {
      {"refused", 401, R"({"error":"Couldn't authenticate you"})", "user failed"},
      {"refused, highest", 499, R"({"users":[]})", "user failed"},
      {"not JSON", 200, "<html><body>Service unavailable</body></html>", "user failed"},
      {"server error page", 500, "Internal error", "user failed"},
      {"no list", 200, R"({"count":0})", "user failed"},
      {"list of wrong type", 200, R"({"users":"none"})", "user failed"},
      {"user without id", 200, R"({"users":[{"name":"x","verified":true}]})", "user failed"},
      {"id of wrong type", 200, R"({"users":[{"id":"abc","verified":true}]})", "user failed"},
      {"server error with an empty list", 503, R"({"users":[]})", "user"},
      {"verified of wrong type", 200, R"({"users":[{"id":12,"verified":"yes","organization_id":"x"}]})", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.events.clear();
    answerOnce("/api/v2/users/search.json", c.status, c.body);
    client->getUserInfoWithEmail(kCustomer);
    ASSERT_TRUE(queue.runUntil(
        [&] {
          return !recorder.events.empty() && recorder.events.back().rfind("user", 0) == 0 &&
                 recorder.events.back().rfind("user id", 0) != 0;
        },
        10s));
    EXPECT_EQ(recorder.events.back(), c.event);
  }
  EXPECT_EQ(desk.requests().size(), cases.size());
  // A "verified" that is not true is not a verified user.
  EXPECT_EQ(client->zendeskUserState(), ZendeskUserState::NotVerified);
  EXPECT_EQ(client->userID(), "12");
  EXPECT_EQ(client->organizationID(), "");
}

// ---- ticket fields and tags ----

TEST_F(DeskClient, ReadsTheTicketFieldsAndTranslatesNamesIntoTags) {
  for (const char* id : {"246855", "254783", "263331"}) client->getTicketFieldsInfoWithID(id);
  ASSERT_TRUE(events(3));
  std::vector<std::string> sorted = recorder.events;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"fields 246855", "fields 254783", "fields 263331"}));
  ASSERT_EQ(client->ticketFieldsInfoDict().at("246855").size(), 2u);
  EXPECT_EQ(client->ticketFieldsInfoDict().at("246855")[0].name, "Tessaray Zirido");
  EXPECT_EQ(desk.requests().at(0).target.rfind("/api/v2/ticket_fields/", 0), 0u);

  struct AppCase {
    const char* name;
    const char* tag;
  };
  for (const AppCase c :
       {AppCase{"Tessaray Zirido 2", "tessaray_zirido"}, AppCase{"Tessaray Zirido", "tessaray_zirido"},
        AppCase{"2 Tessaray Zirido 10", "tessaray_zirido"}, AppCase{"Videohub Control", "videohub_control"},
        AppCase{"Tessaray", "unknown_application"}, AppCase{"", "unknown_application"}}) {
    EXPECT_EQ(client->zendeskFieldTagForApplicationName(c.name), c.tag) << c.name;
  }
  struct ModelCase {
    const char* model;
    const char* tag;
  };
  for (const ModelCase c : {ModelCase{"Mac Pro", "mac_pro"}, ModelCase{"Standard PC", "standard_pc"},
                            ModelCase{"Mac mini", "unknown_device"}, ModelCase{"MacPro", "unknown_device"}}) {
    client->setZendeskFieldTagForDeviceModelName(c.model);
    EXPECT_EQ(client->zendeskFieldTagForDeviceModelName(), c.tag) << c.model;
  }
  struct OsCase {
    const char* version;
    const char* tag;
  };
  for (const OsCase c : {OsCase{"10.15.7", "osx_10.15"}, OsCase{"6.1", "osx_6.1"}, OsCase{"12", "unknown_os"},
                         OsCase{"", "unknown_os"}}) {
    recorder.information["macOSVersionString"] = c.version;
    EXPECT_EQ(client->zendeskFieldTagForOSVersion(), c.tag) << c.version;
  }
  EXPECT_EQ(client->applicationName(), "Tessaray Zirido 2");
  EXPECT_EQ(client->applicationVersion(), "2.4.1");
  recorder.information = "not a dictionary";
  EXPECT_EQ(client->applicationName(), "");
  EXPECT_EQ(client->zendeskFieldTagForOSVersion(), "unknown_os");
}

TEST_F(DeskClient, AFieldAnswerThatCannotBeReadIsReportedAndStoresNothing) {
  for (const char* body : {"not json", R"({"ticket_field":{"id":246855}})",
                           R"({"ticket_field":{"id":"x","custom_field_options":[]}})", R"({"ticket_field":[]})"}) {
    SCOPED_TRACE(body);
    recorder.events.clear();
    answerOnce("/api/v2/ticket_fields/", 200, body);
    client->getTicketFieldsInfoWithID("246855");
    ASSERT_TRUE(events(1));
    EXPECT_EQ(recorder.events.front(), "fields failed 246855");
  }
  EXPECT_TRUE(client->ticketFieldsInfoDict().empty());
  recorder.events.clear();
  answerOnce("/api/v2/ticket_fields/", 200,
             R"({"ticket_field":{"id":"246855","custom_field_options":[7,{"id":"123456789012345678901234",)"
             R"("name":"Big","value":"big"},{"id":5,"name":["x"],"value":null}]}})");
  client->getTicketFieldsInfoWithID("246855");
  ASSERT_TRUE(events(1));
  EXPECT_EQ(recorder.events.front(), "fields 246855");
  const auto& options = client->ticketFieldsInfoDict().at("246855");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].id, 0);
  EXPECT_EQ(options[0].value, "big");
  EXPECT_EQ(options[1].name, "");
  recorder.events.clear();
  client->getTicketFieldsInfoWithID("999");  // the desk has no such field: 404
  ASSERT_TRUE(events(1));
  EXPECT_EQ(recorder.events.front(), "fields failed 999");
}

// ---- listings ----

TEST_F(DeskClient, ListsOpenTicketsOfTheUserTheOrganisationAndTheCopiedOnes) {
  const auto me = customer(true, 500);
  Desk::User colleague;
  colleague.email = "colleague@example.com";
  colleague.organizationId = 500;
  const auto other = desk.addUser(colleague);
  auto ticket = [&](const char* subject, const char* status, std::uint64_t requester, std::optional<std::uint64_t> org,
                    std::vector<std::uint64_t> cc = {}, nlohmann::json fields = nlohmann::json::array()) {
    Desk::Ticket t;
    t.subject = subject;
    t.status = status;
    t.requesterId = requester;
    t.organizationId = org;
    t.collaboratorIds = std::move(cc);
    t.customFields = std::move(fields);
    return std::to_string(desk.addTicket(t));
  };
  const auto mine = ticket("Mine", "open", me, 500, {}, {{{"id", 246855}, {"value", "tessaray_zirido"}}});
  ticket("Mine, solved", "solved", me, 500);
  ticket("Mine, closed", "closed", me, 500);
  const auto colleagues = ticket("Colleague's", "pending", other, 500);
  const auto copied = ticket("Copied", "new", 999, std::nullopt, {me});

  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(3));
  EXPECT_EQ(recorder.events.back(), "listing");

  std::vector<std::string> ids;
  for (const auto& t : client->relatedTickets()) ids.push_back(t.ticketID);
  // The customer's own ticket is also the organisation's: it is listed once.
  EXPECT_EQ(ids, (std::vector<std::string>{mine, copied, colleagues}));
  EXPECT_EQ(client->relatedTickets()[0].subject, "Mine");
  EXPECT_EQ(client->relatedTickets()[0].zendeskApplicationTag, "tessaray_zirido");
  EXPECT_EQ(client->relatedTickets()[1].zendeskApplicationTag, "");
  EXPECT_FALSE(client->relatedTickets()[0].selected);

  const auto r = desk.requests();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[1].target, "/api/v2/requests.json");
  EXPECT_EQ(r[1].headers.at("authorization"), basic(kCustomer));
  EXPECT_EQ(r[2].target, "/api/v2/organizations/500/tickets.json");
  EXPECT_EQ(r[2].headers.at("authorization"), basic(Desk::kAgentEmail));
  EXPECT_EQ(r[3].target, "/api/v2/users/" + std::to_string(me) + "/tickets/ccd.json");

  // Every listing starts afresh.
  desk.clearRequests();
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(4));
  EXPECT_EQ(client->relatedTickets().size(), 3u);
}

TEST_F(DeskClient, AUserWithoutOrganisationIsListedWithAnEmptyOrganisationId) {
  customer(true);
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  EXPECT_EQ(client->organizationID(), "");
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(3));
  EXPECT_EQ(recorder.events.back(), "listing");
  EXPECT_EQ(desk.requests().at(2).target, "/api/v2/organizations//tickets.json");
  EXPECT_TRUE(client->relatedTickets().empty());
}

TEST_F(DeskClient, ListingAnswersThatCannotBeReadAddNothingAndTheListingStillEnds) {
  const auto me = customer(true, 500);
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(2));
  answerOnce("/api/v2/requests.json", 200,
             R"({"requests":[{"id":1,"subject":"ok","status":"open"},{"subject":"no id","status":"open"},)"
             R"("text",{"id":{"a":1},"status":"open"},{"id":"22","subject":7,"status":"hold","custom_fields":"x"},)"
             R"({"id":23,"status":"open","custom_fields":[{"id":"246855","value":3},7]}]})");
  answerOnce("/api/v2/organizations/", 500, "<html>oops</html>");
  answerOnce("/api/v2/users/" + std::to_string(me), 200, R"({"tickets":{"id":5}})");
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(3));
  std::vector<std::string> ids;
  for (const auto& t : client->relatedTickets())
    ids.push_back(t.ticketID + ":" + t.subject + ":" + t.zendeskApplicationTag);
  EXPECT_EQ(ids, (std::vector<std::string>{"1:ok:", "22:7:", "23::3"}));
}

TEST_F(DeskClient, AHugeListIsReadWholeAndAnOversizedAnswerIsNotRead) {
  customer();
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= 20000; ++i)
    list.push_back({{"id", i}, {"subject", "Ticket " + std::to_string(i)}, {"status", i % 2 ? "open" : "solved"}});
  answerOnce("/api/v2/requests.json", 200, nlohmann::json{{"requests", list}}.dump());
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(1));
  EXPECT_EQ(client->relatedTickets().size(), 10000u);

  recorder.events.clear();
  answerOnce("/api/v2/requests.json", 200,
             R"({"requests":[{"id":1,"status":"open","subject":")" + std::string(17u << 20, 'x') + R"("}]})");
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(1, 20s));
  EXPECT_EQ(recorder.events.front(), "listing");
  EXPECT_TRUE(client->relatedTickets().empty());
}

TEST_F(DeskClient, LargeUploadsAreAllowedOnlyForATicketTaggedSo) {
  Desk::Ticket t;
  t.subject = "big";
  t.tags = {"vip", "allowlargefileupload"};
  const auto allowed = desk.addTicket(t);
  t.tags = {"vip"};
  const auto plain = desk.addTicket(t);
  client->getTicketAllowLargeFileUpload(std::to_string(allowed));
  ASSERT_TRUE(events(1));
  client->getTicketAllowLargeFileUpload(std::to_string(plain));
  ASSERT_TRUE(events(2));
  client->getTicketAllowLargeFileUpload("404404");
  ASSERT_TRUE(events(3));
  answerOnce("/api/v2/tickets/", 200, R"({"ticket":{"tags":"allowlargefileupload"}})");
  client->getTicketAllowLargeFileUpload(std::to_string(allowed));
  ASSERT_TRUE(events(4));
  answerOnce("/api/v2/tickets/", 200, R"({"ticket":["allowlargefileupload"]})");
  client->getTicketAllowLargeFileUpload(std::to_string(allowed));
  ASSERT_TRUE(events(5));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"large yes", "large no", "large no", "large no", "large no"}));
  EXPECT_EQ(desk.requests().at(0).target, "/api/v2/tickets/" + std::to_string(allowed) + ".json");
  EXPECT_EQ(desk.requests().at(0).headers.at("authorization"), basic(Desk::kAgentEmail));
}

// ---- attachment and tickets ----

TEST_F(DeskClient, UploadsTheFileAndTheTicketCarriesItsToken) {
  customer();
  for (const char* id : {"246855", "254783", "263331"}) client->getTicketFieldsInfoWithID(id);
  ASSERT_TRUE(events(3));
  client->setZendeskFieldTagForDeviceModelName("Mac Pro");
  client->setIsSupportFolderTooLarge(true);

  const std::string bytes = test::patternBytes(300000);
  client->uploadFilesAtPath(writeFile("Support Folder & logs#1.zip", bytes));
  ASSERT_TRUE(events(4));
  ASSERT_EQ(recorder.events.back().rfind("token ", 0), 0u) << recorder.events.back();
  const std::string token = recorder.events.back().substr(6);
  const auto upload = desk.requests().back();
  EXPECT_EQ(upload.method, "POST");
  // "&" and "#" unencoded would end the file name early.
  EXPECT_EQ(upload.target, "/api/v2/uploads.json?filename=Support%20Folder%20%26%20logs%231.zip");
  EXPECT_EQ(upload.headers.at("content-type"), "application/binary");
  EXPECT_EQ(upload.headers.at("authorization"), basic(Desk::kAgentEmail));
  EXPECT_TRUE(upload.body == bytes);
  EXPECT_EQ(desk.upload(token)->fileName, "Support Folder & logs#1.zip");

  client->createZendeskTicketWithUploadToken(token, "Jo Router", kCustomer, "Crosspoint \"7\" stuck",
                                             "Line one\nSee <b>this</b> & \"that\"\\q", "Acme", "", "reseller");
  ASSERT_TRUE(events(5));
  const auto tickets = desk.tickets();
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(recorder.events.back(), "sent " + std::to_string(tickets[0].id));
  ASSERT_EQ(tickets[0].comments.size(), 1u);
  EXPECT_EQ(tickets[0].comments[0].uploads, std::vector<std::string>{token});

  const auto create = desk.requests().back();
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.target, "/api/v2/requests.json");
  EXPECT_EQ(create.headers.at("content-type"), "application/json");
  EXPECT_EQ(create.headers.at("authorization"), basic(kCustomer));
  EXPECT_EQ(create.body,
            R"({"request":{"subject":"Crosspoint \"7\" stuck",)"
            R"("comment":{"html_body":"Line one<br />See &lt;b&gt;this&lt;/b&gt; &amp; 'that'|q","uploads":[")" +
                token +
                R"("]},)"
                R"("custom_fields":[{"id":246855,"value":"tessaray_zirido"},{"id":263331,"value":"mac_pro"},)"
                R"({"id":246871,"value":"unknown_video_device"},{"id":263141,"value":"reseller"},)"
                R"({"id":20566173,"value":"unknow_saleschannel"},{"id":265394,"value":"-"},)"
                R"({"id":465067,"value":"Acme"},{"id":254783,"value":"osx_10.15"},{"id":246856,"value":"2.4.1"}],)"
                R"("tags":["logstoolarge"]}})");
}

TEST_F(DeskClient, ATicketWithoutAttachmentHasNoUploadsAndNoTags) {
  customer();
  client->createZendeskTicketWithUploadToken("", "Jo", kCustomer, "Title", "Text", "", "Reseller Ltd", "end-user");
  ASSERT_TRUE(events(1));
  const auto body = nlohmann::json::parse(desk.requests().back().body);
  EXPECT_EQ(body["request"]["comment"], (nlohmann::json{{"html_body", "Text"}}));
  EXPECT_EQ(body["request"]["tags"], nlohmann::json::array());
  EXPECT_EQ(body["request"]["custom_fields"][0]["value"], "unknown_application");
  EXPECT_EQ(body["request"]["custom_fields"][1]["value"], "unknown_device");
  EXPECT_EQ(body["request"]["custom_fields"][5]["value"], "Reseller Ltd");
  EXPECT_EQ(body["request"]["custom_fields"][6]["value"], "-");
}

TEST_F(DeskClient, AnAttachmentRefusedAsTooLargeIsReportedAsSuch) {
  desk.setMaxUploadSize(1000);
  client->uploadFilesAtPath(writeFile("logs.zip", std::string(5000, 'z')));
  ASSERT_TRUE(events(1));
  EXPECT_EQ(recorder.events.front(), "upload failed Error Code: 413 request too large");
  client->uploadFilesAtPath(dir.path() / "missing.zip");
  client->uploadFilesAtPath(dir.path());
  ASSERT_TRUE(events(3));
  EXPECT_EQ(recorder.events[1], "upload failed The file missing.zip could not be read.");
  EXPECT_EQ(desk.requests().size(), 1u);  // an unreadable file sends nothing
}

TEST_F(DeskClient, TheUploadTokenIsReadWhereverTheDeskPutsIt) {
  struct Case {
    const char* body;
    const char* event;
  };
  for (const Case c : {Case{R"({"token":"top-level"})", "token top-level"},
                       Case{R"({"upload":{"token":"nested","attachments":[]}})", "token nested"},
                       Case{R"({"upload":{"attachments":[]}})",
                            "upload failed The support desk's answer to the upload carries no token."},
                       Case{R"({"upload":{"token":17}})", "token 17"},
                       Case{"<html/>", "upload failed The support desk's answer to the upload carries no token."}}) {
    SCOPED_TRACE(c.body);
    recorder.events.clear();
    answerOnce("/api/v2/uploads.json", 201, c.body);
    client->uploadFilesAtPath(writeFile("a.zip", "abc"));
    ASSERT_TRUE(events(1));
    EXPECT_EQ(recorder.events.front(), c.event);
  }
}

TEST_F(DeskClient, UpdatesATicketAsAPublicReplyOrAnInternalNote) {
  const auto me = customer();
  Desk::Ticket t;
  t.subject = "Mine";
  t.requesterId = me;
  const auto id = std::to_string(desk.addTicket(t));
  client->uploadFilesAtPath(writeFile("logs.zip", "zipbytes"));
  ASSERT_TRUE(events(1));
  const std::string token = recorder.events.back().substr(6);

  client->updateZendeskTicketWithUploadToken(token, id, "More\tdetail", kCustomer, false);
  ASSERT_TRUE(events(2));
  EXPECT_EQ(recorder.events.back(), "updated " + id);
  auto r = desk.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/api/v2/requests/" + id + ".json");
  EXPECT_EQ(r.headers.at("authorization"), basic(kCustomer));
  EXPECT_EQ(r.body, R"({"request":{"comment":{"html_body":"More detail","uploads":[")" + token + R"("]}}})");

  const std::string note =
      "The user has uploaded following files:<br/> - <a href='http://127.0.0.1:9/b/files/x/a%20b.mov'>a b.mov</a>";
  client->updateZendeskTicketWithUploadToken("", id, note, Desk::kAgentEmail, true);
  ASSERT_TRUE(events(3));
  EXPECT_EQ(recorder.events.back(), "note " + id + " added");
  r = desk.requests().back();
  EXPECT_EQ(r.target, "/api/v2/tickets/" + id + ".json");
  EXPECT_EQ(r.headers.at("authorization"), basic(Desk::kAgentEmail));
  EXPECT_EQ(r.body, R"({"ticket":{"comment":{"html_body":")" + note + R"(","public":false}}})");
  const auto stored = desk.ticket(std::stoull(id));
  ASSERT_EQ(stored->comments.size(), 2u);
  EXPECT_EQ(stored->comments[0].uploads, std::vector<std::string>{token});
  EXPECT_FALSE(stored->comments[1].isPublic);

  client->updateZendeskTicketWithUploadToken("", "77777", "note", Desk::kAgentEmail, true);
  ASSERT_TRUE(events(4));
  EXPECT_EQ(recorder.events.back(), "note 77777 not added");
}

// ---- status handling ----

TEST_F(DeskClient, TicketStatusesGiveTheSuccessOrTheTwoLevelTexts) {
  customer();
  const std::string desk4xx =
      "\n\nPlease try again or manually create a ticket on our support desk.\n" + desk.baseAddress() + ".";
  const std::string deskOther =
      "\n\nPlease try again later or choose \"Collect Logs\" and send us the logs by email.\n" + desk.baseAddress() +
      ".";
  const std::string kUnreadable = "The support desk's answer could not be read.";
  struct Case {
    int status;
    std::string body;
    std::string middle;  // "" for a success
    bool clientError;
  };
  const std::vector<Case> cases = {
      {200, R"({"request":{"id":501}})", "", false},
      {201, R"({"request":{"id":502,"status":"new"}})", "", false},
      {399, R"({"request":{"id":"503"}})", "", false},
      {400, R"({"error":"x"})", "Error Code: 400 bad request", true},
      {404, "", "Error Code: 404 not found", true},
      {413, "", "Error Code: 413 request too large", true},
      {422, R"({"request":{"id":1}})", "Error Code: 422 client error", true},
      {499, "", "Error Code: 499 client error", true},
      {500, "", "Error Code:500 internal server error", false},
      {503, R"({"request":{"id":2}})", "Error Code:503 service unavailable", false},
      {302, R"({"request":{"id":504}})", "", false},
      {504, "<html>gateway</html>", "Error Code:504 gateway timed out", false},
      {200, "not json", kUnreadable, false},
      {201, R"({"request":{"status":"new"}})", kUnreadable, false},
      {201, R"({"request":{"id":-4}})", kUnreadable, false},
  };
  for (const bool update : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (update ? " update " : " create ") + c.body);
      recorder.events.clear();
      answerOnce(update ? "/api/v2/requests/" : "/api/v2/requests.json", c.status, c.body);
      if (update) {
        client->updateZendeskTicketWithUploadToken("", "1", "text", kCustomer, false);
      } else {
        client->createZendeskTicketWithUploadToken("", "Jo", kCustomer, "Title", "Text", "", "", "end-user");
      }
      ASSERT_TRUE(events(1));
      if (c.middle.empty()) {
        const auto id = nlohmann::json::parse(c.body)["request"]["id"];
        const std::string text = id.is_string() ? id.get<std::string>() : std::to_string(id.get<int>());
        EXPECT_EQ(recorder.events.front(), (update ? "updated " : "sent ") + text);
      } else {
        const std::string head = update ? "update failed We could not update your support ticket.\n\n"
                                        : "create failed We could not create your support ticket.\n\n";
        EXPECT_EQ(recorder.events.front(), head + c.middle + (c.clientError ? desk4xx : deskOther));
      }
    }
  }
}

// ---- a desk that is slow, down or gone ----

TEST_F(DeskClient, ASlowDeskTimesOutWithTheConnectionAlert) {
  client->setRequestTimeout(300ms);
  Desk::Fault slow;
  slow.delay = 20s;
  desk.addFault(slow);
  const auto started = std::chrono::steady_clock::now();
  client->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(recorder.events.front(), "connection failed");
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].title, "Error");
  EXPECT_EQ(alerts.shown[0].text,
            "We could not connect to the Quorvel Support Desk. Check your Internet connection and your Firewall.");
  EXPECT_EQ(alerts.shown[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_FALSE(client->busy());
}

TEST_F(DeskClient, ADeskThatIsDownOrDropsTheConnectionIsAConnectionFailure) {
  client->setRequestTimeout(2s);
  Desk::Fault drop;
  drop.drop = true;
  drop.times = 1;
  desk.addFault(drop);
  client->createZendeskTicketWithUploadToken("", "Jo", kCustomer, "T", "D", "", "", "end-user");
  ASSERT_TRUE(events(1));
  EXPECT_EQ(recorder.events.front(), "connection failed");

  auto down = makeClient(SupportDeskConfiguration{"http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()),
                                                  Desk::kAgentEmail, Desk::kApiToken});
  down->setRequestTimeout(2s);
  down->uploadFilesAtPath(writeFile("a.zip", "abc"));
  down->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(events(3, 10s, down.get()));
  EXPECT_EQ(recorder.events[1], "connection failed");
  EXPECT_EQ(recorder.events[2], "connection failed");
  EXPECT_EQ(alerts.shown.size(), 3u);
}

TEST_F(DeskClient, ADeskWhoseCertificateIsNotTrustedIsNeverTalkedTo) {
  // A TLS desk on loopback with a self-signed certificate: the client refuses it in the
  // handshake, before the credentials could be sent.
  const auto key = dir.path() / "key.pem";
  const auto certificate = dir.path() / "certificate.pem";
  test::ChildProcess make(ZIRIDO_OPENSSL,
                          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                           "-keyout", key.string(), "-out", certificate.string(), "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                          dir.path());
  ASSERT_EQ(make.wait(10s), 0) << make.err();
  const int port = test::freeLoopbackPort();
  test::ChildProcess tls(ZIRIDO_OPENSSL,
                         {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", certificate.string(),
                          "-key", key.string(), "-www"},
                         dir.path());
  ASSERT_TRUE(tls.waitForOut("ACCEPT", 10s)) << tls.err();
  auto secure = makeClient(
      SupportDeskConfiguration{"https://127.0.0.1:" + std::to_string(port), Desk::kAgentEmail, Desk::kApiToken});
  secure->setRequestTimeout(5s);
  secure->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(1, 10s, secure.get()));
  EXPECT_EQ(recorder.events.front(), "connection failed");
  EXPECT_TRUE(tls.waitForErr("unknown ca", 5s)) << tls.err();
}

TEST_F(DeskClient, WithoutAConfiguredDeskNothingIsSent) {
  auto none = makeClient(std::nullopt);
  none->getUserInfoWithEmail(kCustomer);
  ASSERT_TRUE(events(1, 10s, none.get()));
  EXPECT_EQ(recorder.events.front(), "connection failed");
  auto partial = makeClient(SupportDeskConfiguration{desk.baseAddress(), Desk::kAgentEmail, ""});
  EXPECT_FALSE(partial->desk().has_value());
  partial->getTicketFieldsInfoWithID("246855");
  ASSERT_TRUE(events(2, 10s, partial.get()));
  EXPECT_TRUE(desk.requests().empty());
}

TEST_F(DeskClient, CancelledRequestsReportNothingAndNeverHold) {
  Desk::Fault slow;
  slow.delay = 20s;
  desk.addFault(slow);
  client->getUserInfoWithEmail(kCustomer);
  client->getTicketFieldsInfoWithID("246855");
  ASSERT_TRUE(desk.waitForRequests(2, 5s));
  EXPECT_TRUE(client->busy());
  client->cancelAllRequests();
  EXPECT_FALSE(client->busy());

  // An attachment upload abandoned by the window, and a controller closed mid-request.
  client->uploadFilesAtPath(writeFile("a.zip", "abc"));
  ASSERT_TRUE(desk.waitForRequests(3, 5s));
  client->setCancelZendeskTicketUpload(true);
  EXPECT_FALSE(client->busy());
  client->getTicketsWithCustomerEmail(kCustomer);
  ASSERT_TRUE(desk.waitForRequests(4, 5s));
  const auto started = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(events(0, 300ms));
  EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(DeskClient, RequestsRunSideBySide) {
  // A field answer that does not come does not hold up the lookup behind it.
  Desk::Fault slow;
  slow.targetPrefix = "/api/v2/ticket_fields/";
  slow.delay = 20s;
  desk.addFault(slow);
  const auto id = customer();
  client->getTicketFieldsInfoWithID("246855");
  client->getUserInfoWithEmail(kCustomer);
  // The client stays busy with the field request, so the wait is for the look-up's last event
  // ("user" or "user failed"), whatever came before it.
  const auto lookupEnded = [&] {
    return !recorder.events.empty() && recorder.events.back().starts_with("user") &&
           !recorder.events.back().starts_with("user id");
  };
  ASSERT_TRUE(queue.runUntil(lookupEnded, test::patience(10s)));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"user id " + std::to_string(id), "user"}));
  EXPECT_TRUE(client->busy());
  client->cancelAllRequests();
}

// ---- texts ----

TEST(SupportDeskText, CommentTextsArePreparedAndCarryNoForeignMarkup) {
  struct Case {
    std::optional<std::string> in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"He said \"stop\"", "He said 'stop'"},
      {"a\tb", "a b"},
      {"one\\ntwo", "one<br />two"},
      {"one\ntwo\r\nthree", "one<br />two<br />three"},
      {"C:\\path\\file", "C:|path|file"},
      {"tab \\t stays", "tab \\t stays"},
      {"end\\", "end|"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"<img src=x onerror=\"x()\">", "&lt;img src=x onerror='x()'&gt;"},
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"&lt; stays text", "&amp;lt; stays text"},
      {"x<br/>y<hr/>z<br>", "x<br/>y<hr/>z<br>"},
      {"<a href=\"https://s.example/f?a=1&b=2\">f</a>", "<a href='https://s.example/f?a=1&amp;b=2'>f</a>"},
      {"<a href='javascript:x()'>f</a>", "&lt;a href='javascript:x()'&gt;f</a>"},
      {"<a href='http://x' onclick='y'>f</a>", "&lt;a href='http://x' onclick='y'&gt;f</a>"},
      {"<a href='http://'>", "&lt;a href='http://'&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZendeskController::encodeStringForPost(c.in), c.out) << c.in.value_or("(none)");
  EXPECT_EQ(ZendeskController::escapeString("<a> & \"q\""), "&lt;a&gt; &amp; \"q\"");
}

// ---- configuration ----

TEST(SupportDeskConfigurationFile, ReadsTheDeskAndNeverNamesTheSecrets) {
  test::TempDir dir;
  auto write = [&](const std::string& text) {
    const auto file = dir.path() / "support.json";
    std::ofstream(file) << text;
    return file;
  };
  auto c = SupportDeskConfiguration::load(
      write(R"({"storage":{},"desk":{"baseAddress":"https://desk.example/","agentEmail":"a@x","apiToken":"SECRET"}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->baseAddress, "https://desk.example");
  EXPECT_EQ(c->agentEmail, "a@x");
  EXPECT_EQ(c->apiToken, "SECRET");
  for (const char* text : {R"({"desk":{"baseAddress":"https://d","agentEmail":"a@x"}})",
                           R"({"desk":{"baseAddress":"https://d","agentEmail":"a@x","apiToken":7}})", R"({"desk":[]})",
                           "{not json", R"({"storage":{}})"}) {
    std::string why;
    EXPECT_FALSE(SupportDeskConfiguration::load(write(text), &why)) << text;
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(why.find("a@x"), std::string::npos);
  }
  std::string why;
  EXPECT_FALSE(SupportDeskConfiguration::load(dir.path() / "absent.json", &why));
  EXPECT_NE(why.find("absent.json"), std::string::npos);
}

// ---- the simulator as a program ----

TEST(SupportDeskProgram, ServesFromAFixtureAndStopsOnRequest) {
  test::TempDir dir;
  const auto fixture = dir.path() / "desk.json";
  std::ofstream(fixture) << R"({"users":[{"id":77,"email":"fix@example.com","name":"Fix","verified":true}]})";
  test::ChildProcess program(std::string(ZIRIDO_BIN_DIR) + "/support-desk-sim",
                             {"--port", "0", "--fixture", fixture.string()}, dir.path());
  ASSERT_TRUE(program.waitForOut("listening on http://127.0.0.1:", 10s)) << program.err();
  const std::string out = program.out();
  const auto at = out.find("127.0.0.1:") + 10;
  const std::string base = "http://127.0.0.1:" + out.substr(at, out.find('\n', at) - at);

  MainQueue queue;
  DeskRecorder recorder;
  ZendeskController z(&recorder, SupportDeskConfiguration{base, Desk::kAgentEmail, Desk::kApiToken},
                      queue.dispatcher());
  z.getUserInfoWithEmail("fix@example.com");
  ASSERT_TRUE(queue.runUntil([&] { return recorder.events.size() >= 2; }, 10s));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"user id 77", "user"}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0);
  EXPECT_NE(program.out().find("1 requests served"), std::string::npos);

  test::ChildProcess refused(std::string(ZIRIDO_BIN_DIR) + "/support-desk-sim", {"--port", "70000"}, dir.path());
  EXPECT_EQ(refused.wait(10s), 2);
  EXPECT_NE(refused.err().find("--port"), std::string::npos);
}

}  // namespace
}  // namespace zirido
