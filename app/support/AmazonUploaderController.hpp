#pragma once
// Owns one uploader configured from the support storage configuration, and picks a single
// upload or a multipart upload by the file's size. Results go on to its delegate, on the
// main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/support/AmazonUploader.hpp"
#include "app/support/StorageConfiguration.hpp"

namespace zirido {

class AmazonUploaderControllerDelegate {
 public:
  virtual ~AmazonUploaderControllerDelegate() = default;
  virtual void amazonFileUploadedSuccessfully(const std::string& /*objectUrl*/, const std::filesystem::path& /*file*/,
                                              const std::string& /*bucketName*/) {}
  virtual void amazonFileUploadError(const std::string& /*text*/) {}
  virtual void amazonSegmentFileUploadError(const std::string& /*text*/) {}
  virtual void uploadDataReceived(std::int64_t /*bytesSent*/, std::int64_t /*totalBytesWritten*/,
                                  std::int64_t /*totalBytesExpectedToWrite*/) {}
  virtual void cancelMultipartUploadSuccessfully() {}
  virtual void cancelUpload() {}
};

class AmazonUploaderController final : private AmazonUploaderDelegate {
 public:
  static constexpr std::uint64_t kSegmentSize = 0xA00000;  // 10 MiB

  // Without a configuration every upload fails at once with "the support storage is not configured".
  AmazonUploaderController(AmazonUploaderControllerDelegate* delegate,
                           const std::optional<StorageConfiguration>& storage, MainThreadDispatch dispatch);

  // Below the segment size: one request (type 0); from it on: a multipart upload (type 1).
  void uploadFileToAmazon(const std::filesystem::path& file, const std::string& remotePath);
  void abortAmazonUpload();
  void resumeMultiPartUpload();

  int amazonUploadType() const { return _amazonUploadType; }
  AmazonUploader& uploader() { return _amazonUploader; }

 private:
  void amazonFileUploadedSuccessfully(const std::string& objectUrl, const std::filesystem::path& file) override;
  void amazonFileUploadError(const std::string& text) override;
  void amazonSegmentFileUploadError(const std::string& text) override;
  void uploadDataReceived(std::int64_t sent, std::int64_t written, std::int64_t expected) override;
  void cancelMultipartUploadSuccessfully() override;

  AmazonUploaderControllerDelegate* _delegate;
  AmazonUploader _amazonUploader;
  int _amazonUploadType = 0;
  std::filesystem::path _currentMultiPartUploadFileUrl;
};

}  // namespace zirido
