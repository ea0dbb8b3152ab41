#pragma once
// Driver of the Triton routers (32 x 32, 64 x 64 and 8 x 8): one class, given the row of the
// model table its plug-in was built for. The router reports its routing in one status reply.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugin-kit/CSerialPortDriver.hpp"
#include "plugin-kit/SerialExchange.hpp"
#include "plugins/triton/TritonProtocol.hpp"

namespace zirido {

class CTritonSerialMatrixZiridoer : public CSerialPortDriver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CTritonSerialMatrixZiridoer(const triton::Model& model);

  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;

  // The earliest start of the next status query, on a model that spaces its queries.
  Clock::time_point nextRefreshMinimumDate() const { return _nextRefreshMinimumDate.load(); }
  void setNextRefreshMinimumDate(Clock::time_point date) { _nextRefreshMinimumDate.store(date); }

 private:
  // Flushes the input, writes `byteCount` bytes of the record and pauses 20 ms for the router.
  bool sendSerialCommand(const std::uint8_t* command, std::int32_t byteCount);
  // true when `byteCount` bytes arrived within the model's read time-out.
  bool getSerialData(std::uint8_t* buffer, std::int32_t byteCount);
  // One crosspoint command and its 1-byte acknowledgement.
  bool sendCrosspoint(std::uint8_t code, std::int32_t output, std::int32_t input);
  // On a model that spaces its status queries: waits for the next one's earliest start, and
  // sets that start once a query has gone out.
  void waitForRefreshSpacing();
  void startRefreshSpacing();
  // A failed exchange: disconnected, the model's line, and a port that has gone away closed.
  void exchangeFailed(std::string_view line);

  const triton::Model& _model;
  std::atomic<Clock::time_point> _nextRefreshMinimumDate;
};

}  // namespace zirido
