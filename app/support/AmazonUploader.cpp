#include "app/support/AmazonUploader.hpp"

#include <curl/curl.h>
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

namespace zirido {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReplyBody = 1 << 20;

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct AmazonUploader::Transfer {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
  Transfer() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl.reset(curl_easy_init());
  }
};

namespace {

// What one request's callbacks share with the worker.
struct Exchange {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t sent = 0;
  bool fileChanged = false;
  const std::atomic<bool>* cancel = nullptr;
  std::function<void(std::int64_t chunk, std::int64_t total)> progress;
  curl_off_t lastUploaded = 0;
  AmazonUploader::Reply* reply = nullptr;
};

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.cancel->load()) return CURL_READFUNC_ABORT;
  const std::uint64_t want = std::min<std::uint64_t>(size * count, x.length - x.sent);
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(x.fd, buffer, want, static_cast<off_t>(x.offset + x.sent));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The file shrank or failed under us: the part would be short, so it is not sent.
    x.fileChanged = true;
    return CURL_READFUNC_ABORT;
  }
  x.sent += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Exchange*>(user)->reply;
  const std::size_t n = size * count;
  if (reply.body.size() < kMaxReplyBody) reply.body.append(data, std::min(n, kMaxReplyBody - reply.body.size()));
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Exchange*>(user)->reply;
  const std::size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply.headers.clear();  // a new reply (after "100 Continue", say)
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.cancel->load()) return 1;
  if (uploaded > x.lastUploaded && x.progress) {
    x.progress(uploaded - x.lastUploaded, uploaded);
    x.lastUploaded = uploaded;
  }
  return 0;
}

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
    : _delegate(delegate), dispatch_(std::move(dispatch)), transfer_(std::make_unique<Transfer>()) {}

AmazonUploader::~AmazonUploader() {
  cancelRequest_ = true;
  finishWorker();
}

void AmazonUploader::finishWorker() {
  if (worker_.joinable()) worker_.join();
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
  cancelRequest_ = true;  // an older request still running ends now
  finishWorker();
  cancelRequest_ = false;
  const std::uint64_t generation = ++generation_;
  running_ = true;

  const std::string date = httpDate(WallClock::now());
  CurlHeaders headers;
  headers.add("Date: " + date);
  headers.add("Authorization: AWS " + _accessKey + ":" +
              signatureForRequest(request.method, request.contentType, date, request.resource, _secretKey));
  if (request.contentType) {
    headers.add(request.contentType->empty() ? "Content-Type;" : "Content-Type: " + *request.contentType);
  } else {
    headers.add("Content-Type:");
  }
  headers.add("Expect:");  // no 100-continue round trip before each part
  for (const auto& h : request.extraHeaders) headers.add(h);
  auto list = std::make_shared<CurlHeaders>();
  std::swap(list->list, headers.list);

  const std::string url = urlFor(request.resource);
  const fs::path file = _currentMultiPartUploadPathUrl;
  const std::int64_t total = _currentFileTotalSize;
  std::weak_ptr<int> alive = alive_;
  worker_ = std::thread([this, request = std::move(request), done = std::move(done), list, url, file, total, alive,
                         generation]() mutable {
    Reply reply;
    Exchange exchange;
    exchange.cancel = &cancelRequest_;
    exchange.reply = &reply;
    FileDescriptor input;
    if (request.fileBody) {
      input.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (input.fd < 0) {
        reply.transportFailed = true;
        reply.transportError = "cannot read " + file.string() + ": " + std::strerror(errno);
      }
      exchange.fd = input.fd;
      exchange.offset = request.offset;
      exchange.length = request.length;
      const std::int64_t base = request.progressBase;
      exchange.progress = [this, alive, generation, base, total](std::int64_t chunk, std::int64_t sent) {
        dispatch_([this, alive, generation, base, total, chunk, sent] {
          if (alive.expired() || generation != generation_ || _delegate == nullptr) return;
          _delegate->uploadDataReceived(chunk, base + sent, total);
        });
      };
    }
    if (!reply.transportFailed) {
      CURL* h = transfer_->curl.get();
      curl_easy_reset(h);
      char errorBuffer[CURL_ERROR_SIZE] = {};
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
      // A peer that stops taking or sending data for a minute ends the request.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, list->list);
      curl_easy_setopt(h, CURLOPT_USERAGENT, "Tessaray Zirido support upload");
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
      if (request.method == "PUT") {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.fileBody ? request.length : 0));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &exchange);
      } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      const CURLcode code = curl_easy_perform(h);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      if (code != CURLE_OK) {
        reply.transportFailed = true;
        reply.cancelled = cancelRequest_.load();
        if (reply.cancelled) {
          reply.transportError = "cancelled";
        } else if (exchange.fileChanged) {
          reply.transportError = "the file " + file.string() + " changed while it was sent";
        } else {
          reply.transportError = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
        }
      } else {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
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
  cancelRequest_ = true;
  finishWorker();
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
