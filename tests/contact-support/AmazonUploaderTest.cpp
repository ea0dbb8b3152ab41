// The support upload: the signature against the storage service's published examples, and
// whole uploads against s3rver and a scripted storage service on loopback.

#include <gtest/gtest.h>

#include <fstream>

#include "app/support/AmazonUploaderController.hpp"
#include "tests/contact-support/StorageTestPeers.hpp"

namespace zirido {
namespace {

using test::MainQueue;
using test::ScriptedStorage;
using test::StorageRequest;
using test::StorageResponse;

constexpr const char* kBucket = "support-bucket";

struct Recorder : AmazonUploaderControllerDelegate {
  std::vector<std::string> events;
  std::int64_t written = 0, expected = 0;
  int progressCalls = 0;
  bool progressMonotonic = true;

  void amazonFileUploadedSuccessfully(const std::string& url, const std::filesystem::path&,
                                      const std::string& bucket) override {
    events.push_back("uploaded " + url + " " + bucket);
  }
  void amazonFileUploadError(const std::string& text) override { events.push_back("error " + text); }
  void amazonSegmentFileUploadError(const std::string& text) override { events.push_back("segment error " + text); }
  void uploadDataReceived(std::int64_t sent, std::int64_t total, std::int64_t expect) override {
    if (sent <= 0 || total < written) progressMonotonic = false;
    written = total;
    expected = expect;
    ++progressCalls;
  }
  void cancelMultipartUploadSuccessfully() override { events.push_back("cancelled"); }
  void cancelUpload() override { events.push_back("cancel upload"); }
  std::size_t count() const { return events.size(); }
};

std::filesystem::path writeFile(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  const auto file = dir / name;
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

StorageConfiguration storage(const std::string& endpoint, std::string accessKey = test::S3rver::kAccessKey,
                             std::string secretKey = test::S3rver::kSecretKey) {
  return {endpoint, kBucket, std::move(accessKey), std::move(secretKey)};
}

// What a storage service checks: the Authorization header signs this very request.
bool signedCorrectly(const StorageRequest& r, const std::string& accessKey, const std::string& secretKey) {
  const auto type = r.headers.find("content-type");
  const std::optional<std::string> contentType =
      type == r.headers.end() ? std::nullopt : std::optional<std::string>(type->second);
  const auto date = r.headers.find("date");
  const auto authorization = r.headers.find("authorization");
  if (date == r.headers.end() || authorization == r.headers.end()) return false;
  return authorization->second ==
         "AWS " + accessKey + ":" +
             AmazonUploader::signatureForRequest(r.method, contentType, date->second, r.target.substr(1), secretKey);
}

// ---- signing ----

TEST(StorageSignature, MatchesThePublishedSigningExamples) {
  // The storage service's worked examples for signature version 2, credentials
  // AKIAIOSFODNN7EXAMPLE / wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY.
  struct Case {
    const char* method;
    std::optional<std::string> contentType;
    const char* date;
    const char* resource;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "Tue, 27 Mar 2007 19:36:42 +0000", "awsexamplebucket1/photos/puppy.jpg",
       "qgk2+6Sv9/oM7G3qLEjTH1a1l1g="},
      {"GET", std::nullopt, "Tue, 27 Mar 2007 19:36:42 +0000", "johnsmith/photos/puppy.jpg",
       "bWq2s1WEIj+Ydj0vQ697zp+IXMU="},
      {"PUT", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", "johnsmith/photos/puppy.jpg",
       "MyyxeRY7whkBe+bq8fHCL/2kKUg="},
      {"GET", std::nullopt, "Tue, 27 Mar 2007 19:42:41 +0000", "johnsmith/", "htDYFYduRNen8P9ZfE/s9SuKy0U="},
      {"GET", std::nullopt, "Tue, 27 Mar 2007 19:44:46 +0000", "johnsmith/?acl", "c2WLPFtWHVgbEmeEG93a4cG37dM="},
      {"DELETE", std::nullopt, "Tue, 27 Mar 2007 21:20:26 +0000", "johnsmith/photos/puppy.jpg",
       "lx3byBScXR6KzyMaifNkardMwNk="},
      {"GET", std::nullopt, "Wed, 28 Mar 2007 01:29:59 +0000", "", "qGdzdERIC03wnaRNKh6OqZehG9s="},
      {"GET", std::nullopt, "Wed, 28 Mar 2007 01:49:49 +0000", "dictionary/fran%C3%A7ais/pr%c3%a9f%c3%a8re",
       "DNEZGsoieTZ92F3bUfSPQcbGmlM="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmazonUploader::signatureForRequest(c.method, c.contentType, c.date, c.resource,
                                                  "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
              c.signature)
        << c.method << " /" << c.resource;
  }
  EXPECT_EQ(AmazonUploader::stringToSign("PUT", "image/jpeg", "Tue, 27 Mar 2007 21:15:45 +0000", "b/k"),
            "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 21:15:45 +0000\n/b/k");
  EXPECT_EQ(AmazonUploader::stringToSign("POST", "", "D", "b/k?uploads"), "POST\n\n\nD\n/b/k?uploads");
}

TEST(StorageSignature, HmacAndBase64OfKnownVectors) {
  // RFC 2202, test case 2; RFC 4648's Base64 vectors.
  EXPECT_EQ(AmazonUploader::base64EncodeData(AmazonUploader::HMACSHA1withKey("Jefe", "what do ya want for nothing?")),
            "7/zfauXrL6LSdBbV8YTfnCWafHk=");
  const std::vector<std::pair<std::string, std::string>> base64 = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : base64) EXPECT_EQ(AmazonUploader::base64EncodeData(in), out);
}

TEST(StorageAddressing, DatesPathsAndReplies) {
  // 2007-03-05 06:07:08 UTC: the day of the month without a leading zero, the rest with.
  EXPECT_EQ(AmazonUploader::httpDate(WallClock::from_time_t(1173074828)), "Mon, 5 Mar 2007 06:07:08 +0000");
  EXPECT_EQ(AmazonUploader::resourcePath("bucket", "logs/my file.zip"), "bucket/logs/my%20file.zip");
  EXPECT_EQ(AmazonUploader::resourcePath("b", "files/a?b#c%d\xC3\xA9.zip"), "b/files/a%3Fb%23c%25d%C3%A9.zip");
  EXPECT_EQ(
      AmazonUploader::getUploadIdFromData(
          "<?xml version=\"1.0\"?><InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<Bucket>b</Bucket><Key>k</Key><UploadId>VXBsb2FkIElE</UploadId></InitiateMultipartUploadResult>"),
      "VXBsb2FkIElE");
  EXPECT_EQ(AmazonUploader::getUploadIdFromData("<Result><Bucket>b</Bucket></Result>"), std::nullopt);
  EXPECT_EQ(AmazonUploader::getUploadIdFromData("not xml <"), std::nullopt);
  EXPECT_EQ(AmazonUploader::statusText(403), "forbidden");
}

// ---- against s3rver ----

class S3rverUpload : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << server.log(); }
  std::string objectResource(const std::string& key) { return AmazonUploader::resourcePath(kBucket, key); }

  test::TempDir dir;
  test::S3rver server{kBucket};
  MainQueue queue;
  Recorder recorder;
};

TEST_F(S3rverUpload, SmallFileInOneRequestReadsBackEqual) {
  const std::string bytes = test::patternBytes(300000);
  const auto file = writeFile(dir.path(), "support folder.zip", bytes);
  AmazonUploaderController controller(&recorder, storage(server.endpoint()), queue.dispatcher());
  controller.uploadFileToAmazon(file, "logs/");
  EXPECT_EQ(controller.amazonUploadType(), 0);
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 0; })) << server.log();
  ASSERT_EQ(recorder.events, std::vector<std::string>{"uploaded " + server.endpoint() + "/" + kBucket +
                                                      "/logs/support%20folder.zip " + kBucket});
  EXPECT_EQ(test::readObject(server.endpoint(), objectResource("logs/support folder.zip"), test::S3rver::kAccessKey,
                             test::S3rver::kSecretKey),
            bytes);
  EXPECT_EQ(recorder.written, 300000);
  EXPECT_EQ(recorder.expected, 300000);
}

TEST_F(S3rverUpload, LargeFilesGoInSegmentsAndReadBackEqual) {
  // Several segments with a short last one, and an exact multiple (ending with an empty part).
  for (const std::size_t size : {std::size_t(2621440), std::size_t(2097152)}) {
    SCOPED_TRACE(size);
    Recorder r;
    const std::string bytes = test::patternBytes(size, static_cast<unsigned>(size));
    const std::string name = "big-" + std::to_string(size) + ".zip";
    const auto file = writeFile(dir.path(), name, bytes);
    AmazonUploaderController controller(&r, storage(server.endpoint()), queue.dispatcher());
    controller.uploader().setSegmentSize(1048576);
    controller.uploadFileToAmazon(file, "files/case 7/");
    EXPECT_EQ(controller.amazonUploadType(), 1);
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 0; })) << server.log();
    ASSERT_EQ(r.events, std::vector<std::string>{"uploaded " + server.endpoint() + "/" + kBucket + "/files/case%207/" +
                                                 name + " " + kBucket});
    EXPECT_TRUE(controller.uploader().multipartSegmentEtags().empty());
    EXPECT_TRUE(controller.uploader().currentMultiPartUploadId().empty());
    EXPECT_EQ(test::readObject(server.endpoint(), objectResource("files/case 7/" + name), test::S3rver::kAccessKey,
                               test::S3rver::kSecretKey),
              bytes);
    EXPECT_TRUE(r.progressMonotonic);
    EXPECT_EQ(r.written, static_cast<std::int64_t>(size));
    EXPECT_EQ(r.expected, static_cast<std::int64_t>(size));
  }
}

TEST_F(S3rverUpload, ConnectionCutMidPartIsReportedAndResumeSendsOnlyTheRest) {
  const std::string bytes = test::patternBytes(3670016, 9);  // 3.5 segments
  const auto file = writeFile(dir.path(), "cut.zip", bytes);
  test::CuttingProxy proxy(server.port());
  AmazonUploaderController controller(&recorder, storage(proxy.endpoint()), queue.dispatcher());
  controller.uploader().setSegmentSize(1048576);
  proxy.cutAfter(1048576 + 524288);  // half way through the second part
  controller.uploadFileToAmazon(file, "logs/");
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 0; })) << server.log();
  ASSERT_EQ(recorder.count(), 1u);
  EXPECT_TRUE(recorder.events[0].starts_with("segment error ")) << recorder.events[0];
  EXPECT_TRUE(proxy.cut());
  EXPECT_EQ(controller.uploader().multipartSegmentEtags().size(), 1u);
  EXPECT_FALSE(controller.uploader().currentMultiPartUploadId().empty());
  // Nothing is stored under the name yet.
  EXPECT_EQ(test::readObject(server.endpoint(), objectResource("logs/cut.zip"), test::S3rver::kAccessKey,
                             test::S3rver::kSecretKey),
            std::nullopt);

  controller.resumeMultiPartUpload();
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 1; })) << server.log();
  EXPECT_EQ(recorder.events[1], "uploaded " + proxy.endpoint() + "/" + kBucket + "/logs/cut.zip " + kBucket);
  EXPECT_EQ(test::readObject(server.endpoint(), objectResource("logs/cut.zip"), test::S3rver::kAccessKey,
                             test::S3rver::kSecretKey),
            bytes);
  EXPECT_EQ(recorder.written, 3670016);
}

TEST_F(S3rverUpload, UnknownAccessKeyIsRefusedNeverSuccess) {
  const auto file = writeFile(dir.path(), "refused.zip", test::patternBytes(4096));
  for (const bool multipart : {false, true}) {
    Recorder r;
    AmazonUploaderController controller(&r, storage(server.endpoint(), "AKIAIOSFODNN7EXAMPLE", "wrong"),
                                        queue.dispatcher());
    if (multipart) controller.uploader().setSegmentSize(1024);
    controller.uploadFileToAmazon(file, "logs/");
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 0; }));
    EXPECT_EQ(r.events, std::vector<std::string>{"error forbidden"}) << "multipart " << multipart;
  }
}

// ---- against the scripted storage service ----

std::string initiateReply(const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<InitiateMultipartUploadResult><Bucket>support-bucket</Bucket>"
         "<Key>k</Key><UploadId>" +
         id + "</UploadId></InitiateMultipartUploadResult>";
}

class ScriptedUpload : public ::testing::Test {
 protected:
  StorageConfiguration config(const ScriptedStorage& s) { return storage(s.endpoint(), "AKID", "secret/key+"); }
  test::TempDir dir;
  MainQueue queue;
  Recorder recorder;
};

TEST_F(ScriptedUpload, EveryRequestIsSignedAsSentAndPartsFollowTheSegmentSize) {
  int part = 0;
  ScriptedStorage service([&](const StorageRequest& r) {
    StorageResponse response;
    if (r.target.ends_with("?uploads")) response.body = initiateReply("ID-1");
    if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos)
      response.headers.emplace_back("ETag", "\"tag" + std::to_string(++part) + "\"");
    return response;
  });
  // 10,485,759 bytes: one PUT; 10,485,760 bytes: one full part and one empty one.
  const auto small = writeFile(dir.path(), "one less.zip", std::string(10485759, 'a'));
  const auto exact = writeFile(dir.path(), "exact.zip", std::string(10485760, 'b'));
  AmazonUploaderController controller(&recorder, config(service), queue.dispatcher());
  controller.uploadFileToAmazon(small, "logs/");
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 0; }));
  controller.uploadFileToAmazon(exact, "logs/");
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 1; }));
  EXPECT_EQ(recorder.events[0],
            "uploaded " + service.endpoint() + "/support-bucket/logs/one%20less.zip support-bucket");
  EXPECT_EQ(recorder.events[1], "uploaded " + service.endpoint() + "/support-bucket/logs/exact.zip support-bucket");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PUT", "/support-bucket/logs/one%20less.zip"},
      {"POST", "/support-bucket/logs/exact.zip?uploads"},
      {"PUT", "/support-bucket/logs/exact.zip?partNumber=1&uploadId=ID-1"},
      {"PUT", "/support-bucket/logs/exact.zip?partNumber=2&uploadId=ID-1"},
      {"POST", "/support-bucket/logs/exact.zip?uploadId=ID-1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i].first);
    EXPECT_EQ(requests[i].target, expected[i].second);
    EXPECT_TRUE(signedCorrectly(requests[i], "AKID", "secret/key+")) << requests[i].target;
  }
  EXPECT_EQ(requests[0].body.size(), 10485759u);
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(requests[1].headers.at("content-type"), "");
  EXPECT_EQ(requests[2].body.size(), 10485760u);
  EXPECT_EQ(requests[2].headers.at("content-size"), "10485760");
  EXPECT_EQ(requests[3].body.size(), 0u);
  EXPECT_EQ(requests[4].body,
            "<CompleteMultipartUpload>\n<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"tag1\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>2</PartNumber>\n<ETag>\"tag2\"</ETag>\n</Part>\n</CompleteMultipartUpload>");
}

TEST_F(ScriptedUpload, RefusedOrUntaggedPartPausesAndResumeSendsOnlyTheMissingParts) {
  struct Case {
    const char* name;
    StorageResponse secondPart;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"refused", {500, {}, "<Error><Code>InternalError</Code></Error>", false}, "segment error internal server error"},
      {"untagged", {200, {{"X-Note", "no tag"}}, "", false}, "segment error "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    int puts = 0;
    ScriptedStorage service([&](const StorageRequest& req) {
      StorageResponse response;
      if (req.target.ends_with("?uploads")) response.body = initiateReply("ID-2");
      if (req.method == "PUT") {
        if (++puts == 2) return c.secondPart;
        response.headers.emplace_back("ETag", "\"e" + std::to_string(puts) + "\"");
      }
      return response;
    });
    const auto file = writeFile(dir.path(), "parts.zip", test::patternBytes(2500));
    AmazonUploaderController controller(&r, config(service), queue.dispatcher());
    controller.uploader().setSegmentSize(1000);
    controller.uploadFileToAmazon(file, "logs/");
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 0; }));
    ASSERT_EQ(r.count(), 1u);
    EXPECT_TRUE(r.events[0].starts_with(c.report)) << r.events[0];
    EXPECT_EQ(service.requests().size(), 3u);  // initiate, part 1, part 2: no part goes on after the failure
    EXPECT_EQ(controller.uploader().multipartSegmentEtags().size(), 1u);

    controller.resumeMultiPartUpload();
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 1; }));
    EXPECT_TRUE(r.events[1].starts_with("uploaded ")) << r.events[1];
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[3].target, "/support-bucket/logs/parts.zip?partNumber=2&uploadId=ID-2");
    EXPECT_EQ(requests[3].body, test::patternBytes(2500).substr(1000, 1000));
    EXPECT_EQ(requests[4].target, "/support-bucket/logs/parts.zip?partNumber=3&uploadId=ID-2");
    EXPECT_EQ(requests[4].body.size(), 500u);
    EXPECT_NE(requests[5].body.find("<PartNumber>3</PartNumber>\n<ETag>\"e4\"</ETag>"), std::string::npos);
  }
}

TEST_F(ScriptedUpload, RefusedCredentialsAreErrorsNeverSuccess) {
  ScriptedStorage service([](const StorageRequest&) {
    return StorageResponse{403, {}, "<Error><Code>SignatureDoesNotMatch</Code></Error>", false};
  });
  const auto file = writeFile(dir.path(), "refused.zip", test::patternBytes(3000));
  for (const std::uint64_t segment : {std::uint64_t(10485760), std::uint64_t(1000)}) {
    Recorder r;
    AmazonUploaderController controller(&r, config(service), queue.dispatcher());
    controller.uploader().setSegmentSize(segment);
    controller.uploadFileToAmazon(file, "logs/");
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 0; }));
    EXPECT_EQ(r.events, std::vector<std::string>{"error forbidden"});
  }
  // A completion answered 200 with an error document is not a success either.
  ScriptedStorage failing([](const StorageRequest& req) {
    StorageResponse response;
    if (req.target.ends_with("?uploads")) response.body = initiateReply("ID-3");
    if (req.method == "PUT") response.headers.emplace_back("ETag", "\"e\"");
    if (req.method == "POST" && !req.target.ends_with("?uploads"))
      response.body = "<Error><Code>InternalError</Code></Error>";
    return response;
  });
  AmazonUploaderController controller(&recorder, config(failing), queue.dispatcher());
  controller.uploader().setSegmentSize(1000);
  controller.uploadFileToAmazon(file, "logs/");
  ASSERT_TRUE(queue.runUntil([&] { return recorder.count() > 0; }));
  EXPECT_EQ(recorder.events, std::vector<std::string>{"error the storage service could not assemble the parts"});
}

TEST_F(ScriptedUpload, AbortStopsTheRunningPartAndRemovesTheUpload) {
  struct Case {
    int deleteStatus;
    std::string report;
  };
  for (const auto& c : std::vector<Case>{{204, "cancelled"}, {200, "cancelled"}, {403, "error forbidden"}}) {
    SCOPED_TRACE(c.deleteStatus);
    Recorder r;
    ScriptedStorage service([&](const StorageRequest& req) {
      StorageResponse response;
      if (req.target.ends_with("?uploads")) response.body = initiateReply("ID-4");
      if (req.method == "PUT") response.holdBody = true;  // the part never gets its answer
      if (req.method == "DELETE") response.status = c.deleteStatus;
      return response;
    });
    const auto file = writeFile(dir.path(), "abort me.zip", test::patternBytes(5000));
    AmazonUploaderController controller(&r, config(service), queue.dispatcher());
    controller.uploader().setSegmentSize(1000);
    controller.uploadFileToAmazon(file, "files/req/");
    // The part is on its way once the initiation's reply has been handled here.
    ASSERT_TRUE(queue.runUntil([&] { return service.requests().size() >= 2; }));
    controller.abortAmazonUpload();
    ASSERT_TRUE(queue.runUntil([&] { return r.count() > 0; }));
    EXPECT_EQ(r.events, std::vector<std::string>{c.report});
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].target, "/support-bucket/files/req/abort%20me.zip?uploadId=ID-4");
    EXPECT_TRUE(signedCorrectly(requests[2], "AKID", "secret/key+"));
    EXPECT_EQ(controller.uploader().currentMultiPartUploadId().empty(), c.deleteStatus != 403);
    // Nothing more arrives from the cancelled part.
    queue.runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(r.count(), 1u);
  }
}

TEST_F(ScriptedUpload, WithoutConfigurationNothingIsSent) {
  const auto file = writeFile(dir.path(), "x.zip", "x");
  AmazonUploaderController controller(&recorder, std::nullopt, queue.dispatcher());
  controller.uploadFileToAmazon(file, "logs/");
  controller.uploadFileToAmazon(dir.path() / "missing.zip", "logs/");
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0], "error the support storage is not configured");
  EXPECT_TRUE(recorder.events[1].starts_with("error cannot read ")) << recorder.events[1];
}

TEST(StorageConfigurationFile, ReadsTheStorageObjectAndSaysWhatIsMissing) {
  test::TempDir dir;
  const auto file = dir.path() / "support.json";
  std::ofstream(file)
      << R"({"storage": {"endpoint": "http://127.0.0.1:9", "bucket": "b", "accessKey": "A", "secretKey": "S"}})";
  const auto loaded = StorageConfiguration::load(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->bucket, "b");
  EXPECT_EQ(loaded->secretKey, "S");
  std::ofstream(dir.path() / "partial.json") << R"({"storage": {"endpoint": "http://127.0.0.1:9", "bucket": "b"}})";
  std::string error;
  EXPECT_FALSE(StorageConfiguration::load(dir.path() / "partial.json", &error));
  EXPECT_NE(error.find("credentials"), std::string::npos);
  EXPECT_FALSE(StorageConfiguration::load(dir.path() / "absent.json", &error));
  // An endpoint must say its scheme: a bare host is not taken as plain http.
  for (const std::string endpoint : {"127.0.0.1:9", "storage.example.invalid", "ftp://127.0.0.1/", "file:///tmp/x"}) {
    std::ofstream(dir.path() / "bare.json") << R"({"storage": {"endpoint": ")" << endpoint
                                              << R"(", "bucket": "b", "accessKey": "A", "secretKey": "S"}})";
    error.clear();
    EXPECT_FALSE(StorageConfiguration::load(dir.path() / "bare.json", &error)) << endpoint;
    EXPECT_NE(error.find("does not start with https:// or http://"), std::string::npos) << error;
  }
  // The information resource names it beside itself; the environment wins.
  ApplicationInformation information(nlohmann::json{{"SupportConfigurationFile", "support.json"}});
  ::unsetenv("ZIRIDO_SUPPORT_CONFIGURATION");
  EXPECT_EQ(StorageConfiguration::configurationPath(information, dir.path() / "ApplicationInformation.json"), file);
  ::setenv("ZIRIDO_SUPPORT_CONFIGURATION", "/etc/other.json", 1);
  EXPECT_EQ(StorageConfiguration::configurationPath(information, dir.path() / "ApplicationInformation.json"),
            "/etc/other.json");
  ::unsetenv("ZIRIDO_SUPPORT_CONFIGURATION");
}

}  // namespace
}  // namespace zirido
