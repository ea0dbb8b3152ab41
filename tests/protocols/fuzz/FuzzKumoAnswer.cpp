// libFuzzer target: a KUMO's answers as the driver reads them. The first two bytes are the
// HTTP status (so 2xx and the refusals are both reached), the rest the body. Only a 2xx
// answer may be data, and no input read from an answer may be negative but the "none" mark.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/protocols/kumo/KumoProtocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zirido::kumo;
  if (size < 2) return 0;
  const long status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const AnswerKind kind = readAnswer(status, body);
  const bool success = status >= 200 && status < 300;
  if (kind == AnswerKind::value && !success) std::abort();
  if (writeAccepted(status) != success) std::abort();

  const std::int64_t input = routedInput(body);
  if (input < -1) std::abort();
  (void)parameterInteger(body);

  // A body that goes out carries exactly one parameter: the value cannot add another.
  if (const auto form = writeBody(kSerialNumber, body)) {
    std::size_t ampersands = 0;
    for (const char c : *form) ampersands += c == '&' ? 1 : 0;
    if (ampersands != 1) std::abort();
  }
  return 0;
}
