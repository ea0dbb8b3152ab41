#include "app/support/AmazonUploaderController.hpp"

namespace zirido {

AmazonUploaderController::AmazonUploaderController(AmazonUploaderControllerDelegate* delegate,
                                                   const std::optional<StorageConfiguration>& storage,
                                                   MainThreadDispatch dispatch)
    : _delegate(delegate), _amazonUploader(this, std::move(dispatch)) {
  if (storage) {
    _amazonUploader.setEndpoint(storage->endpoint);
    _amazonUploader.setAccessKey(storage->accessKey);
    _amazonUploader.setSecretKey(storage->secretKey);
    _amazonUploader.setBucketName(storage->bucket);
  }
  _amazonUploader.setSegmentSize(kSegmentSize);
}

void AmazonUploaderController::uploadFileToAmazon(const std::filesystem::path& file, const std::string& remotePath) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  _currentMultiPartUploadFileUrl = file;
  _amazonUploader.setRemotePath(remotePath);
  if (ec) {
    amazonFileUploadError("cannot read " + file.string() + ": " + ec.message());
    return;
  }
  _amazonUploadType = size < _amazonUploader.segmentSize() ? 0 : 1;
  _amazonUploader.uploadFileAtURL(file, _amazonUploadType == 1);
}

void AmazonUploaderController::abortAmazonUpload() {
  if (_amazonUploadType == 1) {
    _amazonUploader.abortFileUploadAtPath(_currentMultiPartUploadFileUrl, true);
  } else {
    _amazonUploader.abortCurrentSessionDataTask();
    if (_delegate != nullptr) _delegate->cancelUpload();
  }
}

void AmazonUploaderController::resumeMultiPartUpload() { _amazonUploader.resumeFileUpload(_amazonUploadType == 1); }

void AmazonUploaderController::amazonFileUploadedSuccessfully(const std::string& objectUrl,
                                                              const std::filesystem::path& file) {
  if (_delegate != nullptr) _delegate->amazonFileUploadedSuccessfully(objectUrl, file, _amazonUploader.bucketName());
}

void AmazonUploaderController::amazonFileUploadError(const std::string& text) {
  if (_delegate != nullptr) _delegate->amazonFileUploadError(text);
}

void AmazonUploaderController::amazonSegmentFileUploadError(const std::string& text) {
  if (_delegate != nullptr) _delegate->amazonSegmentFileUploadError(text);
}

void AmazonUploaderController::uploadDataReceived(std::int64_t sent, std::int64_t written, std::int64_t expected) {
  if (_delegate != nullptr) _delegate->uploadDataReceived(sent, written, expected);
}

void AmazonUploaderController::cancelMultipartUploadSuccessfully() {
  if (_delegate != nullptr) _delegate->cancelMultipartUploadSuccessfully();
}

}  // namespace zirido
