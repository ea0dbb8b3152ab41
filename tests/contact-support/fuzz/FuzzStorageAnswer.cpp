// libFuzzer target: the storage service's XML answer to the start of a multipart upload, as the
// uploader reads the upload id from it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/support/AmazonUploader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  if (const auto id = zirido::AmazonUploader::getUploadIdFromData(xml))
    if (id->empty() || xml.find("UploadId") == std::string_view::npos) std::abort();
  return 0;
}
