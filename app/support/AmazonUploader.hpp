#pragma once
// Stores one file in a bucket of an S3-compatible storage service over its REST interface,
// every request signed with the service's signature of version 2 (HMAC-SHA1): a file below
// the segment size in one PUT, a larger one as a multipart upload (initiate, one PUT per
// segment, complete) that survives a failed part and can be resumed or aborted.
//
// Used from the main thread only. Each request runs on the program's HTTP client; results
// and progress reach the delegate through `dispatch`, on the main thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/Clock.hpp"

namespace zirido {

class AmazonUploaderDelegate {
 public:
  virtual ~AmazonUploaderDelegate() = default;
  virtual void amazonFileUploadedSuccessfully(const std::string& /*objectUrl*/, const std::filesystem::path& /*file*/) {
  }
  virtual void amazonFileUploadError(const std::string& /*text*/) {}
  virtual void amazonSegmentFileUploadError(const std::string& /*text*/) {}
  virtual void uploadDataReceived(std::int64_t /*bytesSent*/, std::int64_t /*totalBytesWritten*/,
                                  std::int64_t /*totalBytesExpectedToWrite*/) {}
  virtual void cancelMultipartUploadSuccessfully() {}
};

// Runs a function on the main thread, after what is already queued there.
using MainThreadDispatch = std::function<void(std::function<void()>)>;

class AmazonUploader {
 public:
  // One finished request, as the worker hands it to the main thread.
  struct Reply {
    bool transportFailed = false;
    bool cancelled = false;
    std::string transportError;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;        // as received, in order
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  };

  AmazonUploader(AmazonUploaderDelegate* delegate, MainThreadDispatch dispatch);
  ~AmazonUploader();
  AmazonUploader(const AmazonUploader&) = delete;
  AmazonUploader& operator=(const AmazonUploader&) = delete;

  // Configuration.
  void setEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
  const std::string& endpoint() const { return endpoint_; }
  void setAccessKey(std::string v) { _accessKey = std::move(v); }
  void setSecretKey(std::string v) { _secretKey = std::move(v); }
  const std::string& accessKey() const { return _accessKey; }
  void setBucketName(std::string v) { _bucketName = std::move(v); }
  const std::string& bucketName() const { return _bucketName; }
  void setRemotePath(std::string v) { _remotePath = std::move(v); }
  const std::string& remotePath() const { return _remotePath; }
  void setSegmentSize(std::uint64_t v) { _segmentSize = v; }
  std::uint64_t segmentSize() const { return _segmentSize; }

  // Multipart state.
  const std::string& currentMultiPartUploadId() const { return _currentMultiPartUploadId; }
  const std::vector<std::string>& multipartSegmentEtags() const { return _multipartSegmentEtagArray; }
  bool busy() const { return running_; }

  void uploadFileAtURL(const std::filesystem::path& file, bool isUsingMultipartUpload);
  void uploadFileAtURL(const std::filesystem::path& file);
  void uploadFilesUsingMultiPartUpload(const std::filesystem::path& file);
  void getMultiPartUploadId();
  void uploadMultiPartSegment();
  void uploadNextMultiPartSegment(std::uint64_t offset);
  void completeMultiPartUpload();
  std::string getMultiPartCompletionBodyContent() const;
  void resumeFileUpload(bool isUsingMultipartUpload);
  void resumeMultiPartUpload();
  void abortFileUploadAtPath(const std::filesystem::path& file, bool isUsingMultipartUpload);
  void abortCurrentSessionDataTask();
  void abortMultiPartUpload(const std::string& objectName);

  // The "UploadId" text of an initiate reply; nothing when the reply has none.
  static std::optional<std::string> getUploadIdFromData(std::string_view xml);
  // The text that is signed: method, empty digest line, content type (nothing when absent),
  // date, then "/" and the resource path with its sub-resource query.
  static std::string stringToSign(std::string_view method, const std::optional<std::string>& contentType,
                                  std::string_view date, std::string_view resourcePath);
  static std::string signatureForRequest(std::string_view method, const std::optional<std::string>& contentType,
                                         std::string_view date, std::string_view resourcePath,
                                         std::string_view secretKey);
  static std::string HMACSHA1withKey(std::string_view key, std::string_view text);  // 20 raw bytes
  static std::string base64EncodeData(std::string_view data);
  // "Sun, 3 Dec 2026 02:39:18 +0000": the Date header, day of month without a leading zero.
  static std::string httpDate(WallClock::time_point t);
  // bucket "/" key, percent-encoded with the characters a URL path allows.
  static std::string resourcePath(std::string_view bucket, std::string_view key);
  // The standard text of a status code, "forbidden" for 403.
  static std::string statusText(long status);

 private:
  struct Request {
    std::string method;
    std::string resource;                    // encoded, with any query
    std::optional<std::string> contentType;  // nothing: no header
    std::vector<std::string> extraHeaders;
    std::string body;       // POST body
    bool fileBody = false;  // PUT body from the current file
    std::uint64_t offset = 0, length = 0;
    std::int64_t progressBase = 0;  // bytes acknowledged before this request
  };

  void start(Request request, std::function<void(const Reply&)> done);
  void cancelRunningRequest();
  std::string urlFor(std::string_view resource) const;
  std::string objectResource() const;
  void sendMultipartSegment(std::uint64_t offset, std::uint64_t length, std::size_t segmentNumber);
  bool configured() const;

  AmazonUploaderDelegate* _delegate;
  MainThreadDispatch dispatch_;
  std::string endpoint_;
  std::string _accessKey, _secretKey, _bucketName, _remotePath;
  std::uint64_t _segmentSize = 10485760;
  std::string _currentMultiPartUploadId;
  std::filesystem::path _currentMultiPartUploadPathUrl;
  std::string _currentMultiPartUploadFileName;
  std::int64_t _currentFileTotalSize = 0;
  std::vector<std::string> _multipartSegmentEtagArray;
  bool finalPartAcknowledged_ = false;
  bool _isUploadCancelledByUser = false;

  std::uint64_t current_ = 0;  // the HTTP client's id of the running request, 0 for none
  std::atomic<bool> running_{false};
  std::uint64_t generation_ = 0;  // replies of an older request are dropped
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zirido
