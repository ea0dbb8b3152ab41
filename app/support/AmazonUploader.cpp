#include "app/support/AmazonUploader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <pugixml.hpp>

#include "app/platform/Format.hpp"
#include "app/platform/HttpClient.hpp"

namespace zirido {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStorageReplyBody = 1 << 20;

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool isUrlPathCharacter(unsigned char c) { return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr; }

}  // namespace

std::optional<std::string> AmazonUploader::Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return value;
  }
  return std::nullopt;
}

AmazonUploader::AmazonUploader(AmazonUploaderDelegate* delegate, MainThreadDispatch dispatch)
    : _delegate(delegate), dispatch_(std::move(dispatch)) {}

AmazonUploader::~AmazonUploader() { cancelRunningRequest(); }

void AmazonUploader::cancelRunningRequest() {
  // Once cancel() returns the request touches nothing of this object any more.
  if (const auto id = std::exchange(current_, 0); id != 0) HttpClient::shared().cancel(id);
  running_ = false;
}

// ---- signing and addressing ----

std::string AmazonUploader::stringToSign(std::string_view method, const std::optional<std::string>& contentType,
                                         std::string_view date, std::string_view resourcePath) {
  std::string text;
  text.append(method).append("\n\n");
  if (contentType) text.append(*contentType);
  text.append("\n").append(date).append("\n/").append(resourcePath);
  return text;
}

std::string AmazonUploader::HMACSHA1withKey(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string AmazonUploader::base64EncodeData(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string AmazonUploader::signatureForRequest(std::string_view method, const std::optional<std::string>& contentType,
                                                std::string_view date, std::string_view resourcePath,
                                                std::string_view secretKey) {
  return base64EncodeData(HMACSHA1withKey(secretKey, stringToSign(method, contentType, date, resourcePath)));
}

std::string AmazonUploader::httpDate(WallClock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = WallClock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %d %s %d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

std::string AmazonUploader::resourcePath(std::string_view bucket, std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string raw = std::string(bucket) + "/" + std::string(key);
  std::string out;
  for (unsigned char c : raw) {
    if (isUrlPathCharacter(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string AmazonUploader::statusText(long status) {
  switch (status) {
    case 200:
      return "no error";
    case 201:
      return "created";
    case 204:
      return "no content";
    case 301:
      return "moved permanently";
    case 307:
      return "temporarily redirected";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 416:
      return "requested range not satisfiable";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    default:
      break;
  }
  if (status >= 500) return "server error";
  if (status >= 400) return "client error";
  if (status >= 300) return "redirected";
  if (status >= 200) return "success";
  return "informational";
}

std::optional<std::string> AmazonUploader::getUploadIdFromData(std::string_view xml) {
  pugi::xml_document document;
  if (!document.load_buffer(xml.data(), xml.size())) return std::nullopt;
  for (const auto& child : document.document_element().children()) {
    if (std::string_view(child.name()) == "UploadId") {
      std::string id = child.text().get();
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

std::string AmazonUploader::urlFor(std::string_view resource) const {
  std::string base = endpoint_;  // with its scheme: a configuration without one is refused
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(resource);
}

std::string AmazonUploader::objectResource() const {
  return resourcePath(_bucketName, _remotePath + _currentMultiPartUploadFileName);
}

bool AmazonUploader::configured() const {
  return !endpoint_.empty() && !_accessKey.empty() && !_secretKey.empty() && !_bucketName.empty();
}

// ---- one request on the worker ----

void AmazonUploader::start(Request request, std::function<void(const Reply&)> done) {
  cancelRunningRequest();  // an older request still running ends now
  const std::uint64_t generation = ++generation_;
  running_ = true;

  HttpClient::Request http;
  http.method = request.method;
  http.url = urlFor(request.resource);
  const std::string date = httpDate(WallClock::now());
  http.headers.push_back("Date: " + date);
  http.headers.push_back("Authorization: AWS " + _accessKey + ":" +
                         signatureForRequest(request.method, request.contentType, date, request.resource, _secretKey));
  if (request.contentType) {
    http.headers.push_back(request.contentType->empty() ? "Content-Type;" : "Content-Type: " + *request.contentType);
  } else {
    http.headers.push_back("Content-Type:");
  }
  http.headers.push_back("Expect:");  // no 100-continue round trip before each part
  for (const auto& h : request.extraHeaders) http.headers.push_back(h);
  http.userAgent = "Tessaray Zirido support upload";
  http.timeouts.connect = std::chrono::seconds(30);
  // A peer that stops taking or sending data for a minute ends the request.
  http.timeouts.stalled = std::chrono::seconds(60);
  http.maxResponseBytes = kMaxStorageReplyBody;
  http.truncateLongResponse = true;
  http.body = std::move(request.body);

  // What the body reader shares with the completion.
  struct Part {
    FileDescriptor input;
    std::uint64_t offset = 0, length = 0, sent = 0;
    bool fileChanged = false;
    std::uint64_t reported = 0;
  };
  auto part = std::make_shared<Part>();
  const fs::path file = _currentMultiPartUploadPathUrl;
  std::weak_ptr<int> alive = alive_;
  if (request.method == "PUT") {
    if (request.fileBody) {
      part->input.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (part->input.fd < 0) {
        Reply reply;
        reply.transportFailed = true;
        reply.transportError = "cannot read " + file.string() + ": " + std::strerror(errno);
        running_ = false;
        dispatch_([this, alive, generation, done = std::move(done), reply = std::move(reply)] {
          if (alive.expired() || generation != generation_) return;
          done(reply);
        });
        return;
      }
      part->offset = request.offset;
      part->length = request.length;
      const std::int64_t base = request.progressBase;
      const std::int64_t total = _currentFileTotalSize;
      http.uploadProgress = [this, part, alive, generation, base, total](std::uint64_t sent) {
        const auto chunk = static_cast<std::int64_t>(sent - part->reported);
        part->reported = sent;
        dispatch_([this, alive, generation, base, total, chunk, sent] {
          if (alive.expired() || generation != generation_ || _delegate == nullptr) return;
          _delegate->uploadDataReceived(chunk, base + static_cast<std::int64_t>(sent), total);
        });
      };
    }
    http.bodyReaderSize = part->length;
    http.bodyReader = [part](char* buffer, std::size_t size) -> std::optional<std::size_t> {
      const std::uint64_t want = std::min<std::uint64_t>(size, part->length - part->sent);
      if (want == 0) return 0;
      ssize_t n;
      do {
        n = ::pread(part->input.fd, buffer, want, static_cast<off_t>(part->offset + part->sent));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        // The file shrank or failed under us: the part would be short, so it is not sent.
        part->fileChanged = true;
        return std::nullopt;
      }
      part->sent += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    };
  }

  current_ = HttpClient::shared().start(std::move(http), [this, part, file, alive, generation, done = std::move(done)](
                                                             HttpClient::Response response) mutable {
    Reply reply;
    if (response.answered()) {
      reply.status = response.status;
      reply.body = std::move(response.body);
      reply.headers = std::move(response.headers);
    } else {
      reply.transportFailed = true;
      reply.cancelled = response.outcome == HttpClient::Outcome::cancelled;
      if (reply.cancelled) {
        reply.transportError = "cancelled";
      } else if (part->fileChanged) {
        reply.transportError = "the file " + file.string() + " changed while it was sent";
      } else {
        reply.transportError = response.error;
      }
    }
    running_ = false;
    dispatch_([this, alive, generation, done = std::move(done), reply = std::move(reply)] {
      if (alive.expired() || generation != generation_) return;
      done(reply);
    });
  });
}

// ---- single upload ----

void AmazonUploader::uploadFileAtURL(const fs::path& file, bool isUsingMultipartUpload) {
  if (isUsingMultipartUpload) {
    uploadFilesUsingMultiPartUpload(file);
  } else {
    uploadFileAtURL(file);
  }
}

void AmazonUploader::uploadFileAtURL(const fs::path& file) {
  std::error_code ec;
  _currentMultiPartUploadPathUrl = file;
  _currentFileTotalSize = static_cast<std::int64_t>(fs::file_size(file, ec));
  _currentMultiPartUploadFileName = file.filename().string();
  _isUploadCancelledByUser = false;
  if (ec) {
    if (_delegate != nullptr) _delegate->amazonFileUploadError("cannot read " + file.string() + ": " + ec.message());
    return;
  }
  if (!configured()) {
    if (_delegate != nullptr) _delegate->amazonFileUploadError("the support storage is not configured");
    return;
  }
  Request request;
  request.method = "PUT";
  request.resource = objectResource();
  request.contentType = "application/octet-stream";
  request.fileBody = true;
  request.length = static_cast<std::uint64_t>(_currentFileTotalSize);
  const std::string objectUrl = urlFor(request.resource);
  start(std::move(request), [this, objectUrl, file](const Reply& reply) {
    if (_delegate == nullptr) return;
    if (reply.transportFailed) {
      if (!reply.cancelled) _delegate->amazonSegmentFileUploadError(reply.transportError);
    } else if (reply.status == 200) {
      _delegate->amazonFileUploadedSuccessfully(objectUrl, file);
    } else {
      _delegate->amazonFileUploadError(statusText(reply.status));
    }
  });
}

// ---- multipart upload ----

void AmazonUploader::uploadFilesUsingMultiPartUpload(const fs::path& file) {
  std::error_code ec;
  _currentMultiPartUploadPathUrl = file;
  _currentFileTotalSize = static_cast<std::int64_t>(fs::file_size(file, ec));
  _currentMultiPartUploadFileName = file.filename().string();
  _isUploadCancelledByUser = false;
  _currentMultiPartUploadId.clear();
  _multipartSegmentEtagArray.clear();
  finalPartAcknowledged_ = false;
  if (ec) {
    if (_delegate != nullptr) _delegate->amazonFileUploadError("cannot read " + file.string() + ": " + ec.message());
    return;
  }
  getMultiPartUploadId();
}

void AmazonUploader::getMultiPartUploadId() {
  if (!configured() || _currentMultiPartUploadFileName.empty()) {
    if (_delegate != nullptr) _delegate->amazonFileUploadError("the support storage is not configured");
    return;
  }
  Request request;
  request.method = "POST";
  request.resource = objectResource() + "?uploads";
  request.contentType = "";
  start(std::move(request), [this](const Reply& reply) {
    if (reply.transportFailed) {
      if (!reply.cancelled && _delegate != nullptr) _delegate->amazonFileUploadError(reply.transportError);
      return;
    }
    if (reply.status != 200) {
      if (_delegate != nullptr) _delegate->amazonFileUploadError(statusText(reply.status));
      return;
    }
    const auto id = getUploadIdFromData(reply.body);
    if (!id) {
      // Without an identifier no part can be sent; waiting would never end.
      if (_delegate != nullptr) _delegate->amazonFileUploadError("the storage service returned no upload identifier");
      return;
    }
    _currentMultiPartUploadId = *id;
    _multipartSegmentEtagArray.clear();
    finalPartAcknowledged_ = false;
    uploadMultiPartSegment();
  });
}

void AmazonUploader::uploadMultiPartSegment() { uploadNextMultiPartSegment(0); }

void AmazonUploader::uploadNextMultiPartSegment(std::uint64_t offset) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(_currentFileTotalSize, 0));
  const std::uint64_t length = offset >= size ? 0 : std::min(_segmentSize, size - offset);
  sendMultipartSegment(offset, length, _multipartSegmentEtagArray.size() + 1);
}

void AmazonUploader::sendMultipartSegment(std::uint64_t offset, std::uint64_t length, std::size_t segmentNumber) {
  Request request;
  request.method = "PUT";
  request.resource = format("%@?partNumber=%ld&uploadId=%@", objectResource(), static_cast<long>(segmentNumber),
                            _currentMultiPartUploadId);
  request.contentType = "application/octet-stream";
  request.extraHeaders.push_back(format("Content-Size: %ld", static_cast<long>(_segmentSize)));
  request.fileBody = true;
  request.offset = offset;
  request.length = length;
  request.progressBase = static_cast<std::int64_t>(_multipartSegmentEtagArray.size() * _segmentSize);
  start(std::move(request), [this, offset, length](const Reply& reply) {
    if (reply.transportFailed) {
      if (!reply.cancelled && !_isUploadCancelledByUser && _delegate != nullptr)
        _delegate->amazonSegmentFileUploadError(reply.transportError);
      return;
    }
    if (reply.status != 200) {
      if (_delegate != nullptr) _delegate->amazonSegmentFileUploadError(statusText(reply.status));
      return;
    }
    const auto etag = reply.header("ETag");
    if (!etag) {
      // A part without its tag cannot be completed; counting on would put the next segment
      // under its number. The upload pauses here, and a resume sends the part again.
      std::string description;
      for (const auto& [key, value] : reply.headers) description += key + ": " + value + "\n";
      if (_delegate != nullptr) _delegate->amazonSegmentFileUploadError(description);
      return;
    }
    _multipartSegmentEtagArray.push_back(*etag);
    if (length < _segmentSize) {
      finalPartAcknowledged_ = true;
      completeMultiPartUpload();
    } else {
      uploadNextMultiPartSegment(offset + length);
    }
  });
}

std::string AmazonUploader::getMultiPartCompletionBodyContent() const {
  std::string body = "<CompleteMultipartUpload>\n";
  for (std::size_t i = 0; i < _multipartSegmentEtagArray.size(); ++i) {
    body += format("<Part>\n<PartNumber>%i</PartNumber>\n<ETag>%@</ETag>\n</Part>\n", static_cast<int>(i + 1),
                   _multipartSegmentEtagArray[i]);
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

void AmazonUploader::completeMultiPartUpload() {
  Request request;
  request.method = "POST";
  request.resource = format("%@?uploadId=%@", objectResource(), _currentMultiPartUploadId);
  request.contentType = "";
  request.body = getMultiPartCompletionBodyContent();
  const std::string objectUrl = urlFor(objectResource());
  const fs::path file = _currentMultiPartUploadPathUrl;
  start(std::move(request), [this, objectUrl, file](const Reply& reply) {
    if (_delegate == nullptr) return;
    if (reply.transportFailed) {
      if (!reply.cancelled) _delegate->amazonFileUploadError(reply.transportError);
      return;
    }
    // The service may answer 200 and still report a failure in the body.
    if (reply.status != 200 || reply.body.find("<Error>") != std::string::npos) {
      _delegate->amazonFileUploadError(reply.status != 200
                                           ? statusText(reply.status)
                                           : std::string("the storage service could not assemble the parts"));
      return;
    }
    _multipartSegmentEtagArray.clear();
    _currentMultiPartUploadId.clear();
    finalPartAcknowledged_ = false;
    _delegate->amazonFileUploadedSuccessfully(objectUrl, file);
  });
}

void AmazonUploader::resumeFileUpload(bool isUsingMultipartUpload) {
  if (isUsingMultipartUpload) {
    resumeMultiPartUpload();
  } else {
    uploadFileAtURL(_currentMultiPartUploadPathUrl);
  }
}

void AmazonUploader::resumeMultiPartUpload() {
  _isUploadCancelledByUser = false;
  if (_currentMultiPartUploadId.empty()) {
    // The upload never got its identifier: there is nothing to continue, so it starts again.
    if (!_currentMultiPartUploadPathUrl.empty()) uploadFilesUsingMultiPartUpload(_currentMultiPartUploadPathUrl);
    return;
  }
  if (finalPartAcknowledged_) {
    completeMultiPartUpload();  // every part is there; only the completion failed
    return;
  }
  uploadNextMultiPartSegment(_multipartSegmentEtagArray.size() * _segmentSize);
}

void AmazonUploader::abortFileUploadAtPath(const fs::path& file, bool isUsingMultipartUpload) {
  if (isUsingMultipartUpload) {
    abortMultiPartUpload(file.filename().string());
  } else {
    abortCurrentSessionDataTask();
  }
}

void AmazonUploader::abortCurrentSessionDataTask() {
  cancelRunningRequest();
  ++generation_;  // whatever it still reports is dropped
}

void AmazonUploader::abortMultiPartUpload(const std::string& objectName) {
  _isUploadCancelledByUser = true;
  abortCurrentSessionDataTask();
  if (_currentMultiPartUploadId.empty()) {
    // Nothing was started at the service: nothing to remove there.
    _multipartSegmentEtagArray.clear();
    if (_delegate != nullptr) _delegate->cancelMultipartUploadSuccessfully();
    return;
  }
  Request request;
  request.method = "DELETE";
  request.resource =
      format("%@?uploadId=%@", resourcePath(_bucketName, _remotePath + objectName), _currentMultiPartUploadId);
  start(std::move(request), [this](const Reply& reply) {
    if (_delegate == nullptr) return;
    if (reply.transportFailed) {
      _delegate->amazonFileUploadError(reply.transportError);
    } else if (reply.status == 200 || reply.status == 204) {
      _multipartSegmentEtagArray.clear();
      _currentMultiPartUploadId.clear();
      finalPartAcknowledged_ = false;
      _delegate->cancelMultipartUploadSuccessfully();
    } else {
      _delegate->amazonFileUploadError(statusText(reply.status));
    }
  });
}

}  // namespace zirido
