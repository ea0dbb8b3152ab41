#pragma once
// A Videohub router over Ethernet (text protocol, TCP port 9990).
//
// The driver never asks the router anything: a Videohub sends its whole state to every new
// client and pushes every change to all clients. What arrives is collected until the line
// has been quiet for 50 ms, then parsed into the routing table, the size and the router's
// own port names, and "Matrix Changed" is posted once for that burst. A switch is one
// routing block; the table changes only when the router pushes the new routing back.
//
// Threads: the socket, its timer and the receive buffer live on the main loop. Operations
// may be called from any thread (a REST switch comes from an HTTP connection's queue): what
// touches the socket is handed to the main loop, so the socket is never used concurrently.
// The driver must be owned by a std::shared_ptr (the loop's handlers hold it weakly).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/MatrixZiridoer.hpp"
#include "app/drivers/videohub/VideohubBlockParser.hpp"
#include "app/platform/RunLoop.hpp"

namespace zirido {

class DriverRegistry;

class VideohubMatrixZiridoer : public MatrixZiridoer {
 public:
  static constexpr std::uint16_t kDefaultPort = 9990;
  static constexpr std::size_t kPacketSize = 4096;
  static constexpr std::chrono::milliseconds kEndDetectionDelay{50};
  // Commands waiting for a connection or for the socket; beyond this a command is dropped.
  static constexpr std::size_t kMaxPendingBytes = 256 * 1024;

  explicit VideohubMatrixZiridoer(RunLoop& loop, NotificationCenter& center = NotificationCenter::defaultCenter(),
                                  std::size_t receiveLimit = VideohubBlockParser::kDefaultCapacity);
  ~VideohubMatrixZiridoer() override;

  // Both store the host ("host", "host:port", "[v6]:port") and start connecting; they return
  // true at once: whether the router answers shows in the connection's events.
  bool openPort(const std::string& host) override;
  bool openPortWithIPAddress(const std::string& host) override;
  bool supportsOpenWithIPAddress() const override { return true; }
  void closePort() override;
  // Reconnects once in the driver's life; the router answers with its full state.
  void refresh() override;
  bool ziridoOutput(std::int32_t output, std::int32_t input) override;
  void ziridoMonitoringOutput(std::int32_t output, std::int32_t input);

  std::optional<std::string> inputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> outputLabelAtIndex(std::int32_t index) const override;
  std::optional<std::string> monitoringOutputLabelAtIndex(std::int32_t index) const;

  // Writes `text` (UTF-8) to the router, after whatever was sent before it. Dropped when the
  // driver holds no connection.
  void sendCommand(std::string text);

  std::int64_t numberOfMonitoringOutputs() const { return _numberOfMonitoringOutputs; }
  // -1 for an index outside the table or a monitoring output without reported routing.
  std::int64_t monitoringOutputState(std::int32_t output) const;
  std::string ipAddress() const;

 private:
  struct Link;

  // Runs fn on the main loop: at once when already there, else queued.
  void onLoop(std::function<void(VideohubMatrixZiridoer&)> fn);
  void startLink(const std::string& host, std::uint16_t port);
  void closeLink();
  void startRead(const std::shared_ptr<Link>& link);
  static void writeNext(const std::shared_ptr<Link>& link);
  void enqueue(std::string bytes);
  void bytesAvailable(std::size_t count, const std::shared_ptr<Link>& link);
  void endDetected();
  void apply(const VideohubPiece& piece);
  void storeLabels(std::array<std::optional<std::string>, kMaxPorts>& table, const VideohubPiece& piece);

  RunLoop& loop_;

  // Main loop only.
  std::shared_ptr<Link> link_;
  VideohubBlockParser _receiveDataBuffer;
  Timer _endDetectionTimer;

  mutable std::mutex addressMutex_;
  std::string _ipAddress;
  std::atomic<bool> _isRefreshing{false};

  std::array<std::atomic<std::int64_t>, kMaxPorts> _monitoringOutputStates;
  std::atomic<std::int64_t> _numberOfMonitoringOutputs{0};

  // Written on the main loop, read by the label rule from any thread.
  mutable std::mutex labelsMutex_;
  std::array<std::optional<std::string>, kMaxPorts> videoInputLabels;
  std::array<std::optional<std::string>, kMaxPorts> videoOutputLabels;
  std::array<std::optional<std::string>, kMaxPorts> videoMonitoringOutputLabels;
};

// Makes the driver of connection methods 2 ("Videohub Name") and 4 ("Videohub Static IP
// Address").
void registerVideohubDriver(DriverRegistry& registry);

}  // namespace zirido
