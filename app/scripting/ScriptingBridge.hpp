#pragma once
// The scripting interface over D-Bus: the application's `outputs`, each with its 1-based
// `input`, for scripts and other programs on the machine.
//
//   org.tessaray.Zirido  /org/tessaray/Zirido             org.tessaray.Zirido
//       Outputs (ao), NumberOfInputs (i), NumberOfOutputs (i), Connected (b)
//   org.tessaray.Zirido  /org/tessaray/Zirido/outputs/<n>  org.tessaray.Zirido.Output
//       Input (i, read-write, 1-based), Name (s), Locked (b), LockedBy (s)
//
// Locked is the operator's lock or the router's own (a Videohub's output locked by another of
// its clients); LockedBy is "router" for the latter, else empty. A switch of an output that the
// router reports locked is refused before anything is sent (Error.OutputLocked).
//
// The bus has a thread of its own: every call, every signal and every object lives there, so
// a slow, flooding or vanishing client never holds up the core's main loop. The main loop only
// rings a doorbell after each reload of the router's state; the bus thread then compares the
// new state with what it last announced and sends PropertiesChanged for what differs.
// Switching goes through the output objects, the same thread-safe path as the REST API.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/core/MainWindowController.hpp"
#include "app/core/MainWindowView.hpp"
#include "app/core/RouterQueries.hpp"
#include "app/platform/SharedSlot.hpp"
#include "app/scripting/ScriptingBus.hpp"

namespace zirido {

namespace scripting {

inline constexpr const char* kServiceName = "org.tessaray.Zirido";
inline constexpr const char* kRootPath = "/org/tessaray/Zirido";
inline constexpr const char* kOutputsPath = "/org/tessaray/Zirido/outputs";
inline constexpr const char* kRootInterface = "org.tessaray.Zirido";
inline constexpr const char* kOutputInterface = "org.tessaray.Zirido.Output";

inline constexpr const char* kErrorInputOutOfRange = "org.tessaray.Zirido.Error.InputOutOfRange";
inline constexpr const char* kErrorNoSuchOutput = "org.tessaray.Zirido.Error.NoSuchOutput";
inline constexpr const char* kErrorNotConnected = "org.tessaray.Zirido.Error.NotConnected";
inline constexpr const char* kErrorSwitchFailed = "org.tessaray.Zirido.Error.SwitchFailed";
inline constexpr const char* kErrorOutputLocked = "org.tessaray.Zirido.Error.OutputLocked";

// The object path of the 1-based output `n`.
std::string outputPath(std::int32_t n);

// Why a script may not set output `output` (1-based) to input `input` (1-based), as a D-Bus
// error name and message; nothing when the switch may go ahead. `outputs` and `inputs` are
// what the router has now.
struct Refusal {
  std::string name;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
std::optional<Refusal> checkSwitch(std::int32_t output, std::int32_t input, std::size_t outputs,
                                   std::int32_t inputs);

// Lets the main loop wake the bus thread without ever waiting for it.
class Doorbell {
 public:
  Doorbell();
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;
  void ring();           // any thread; never blocks
  bool takeRinging();    // bus thread: true when rung since the last call
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> rung_{false};
};

}  // namespace scripting

// A window view that passes everything on to `inner` and rings the scripting bus after each
// reload of the table, the moment a new snapshot of the router's state is published.
class ReloadForwardingView final : public MainWindowView {
 public:
  explicit ReloadForwardingView(MainWindowView& inner) : inner_(inner) {}
  void setDoorbell(std::shared_ptr<scripting::Doorbell> doorbell) { doorbell_.store(std::move(doorbell)); }
  void setStatus(const std::string& text, const std::string& imageName) override;
  void setColumns(const std::vector<TableColumn>& columns) override { inner_.setColumns(columns); }
  void setPopUpEntries(const std::vector<std::string>& titles) override { inner_.setPopUpEntries(titles); }
  void reloadTable() override;

 private:
  MainWindowView& inner_;
  SharedSlot<scripting::Doorbell> doorbell_;
};

class ScriptingBridge {
 public:
  using SnapshotSource = std::function<std::shared_ptr<const TableSnapshot>()>;

  // Connects to `bus` (or to `address` when one is given) on a thread of its own and serves
  // the router there. A bus that cannot be reached, a name that is taken or a connection that
  // is lost later each give one console line; the program carries on without scripting.
  ScriptingBridge(ScriptingBus bus, const RouterQueries& router, SnapshotSource snapshot, std::string address = {});
  ~ScriptingBridge();
  ScriptingBridge(const ScriptingBridge&) = delete;
  ScriptingBridge& operator=(const ScriptingBridge&) = delete;

  // The router's state changed: announce it. Any thread; never blocks.
  void routerChanged() { doorbell_->ring(); }
  std::shared_ptr<scripting::Doorbell> doorbell() const { return doorbell_; }

  // Until the service owns its name (true) or gave up (false); for tests and tools.
  bool waitUntilServing(std::chrono::milliseconds patience) const;

 private:
  class Service;
  void run();

  const ScriptingBus bus_;
  const RouterQueries& router_;
  const SnapshotSource snapshot_;
  const std::string address_;
  std::shared_ptr<scripting::Doorbell> doorbell_ = std::make_shared<scripting::Doorbell>();
  scripting::Doorbell stop_;
  mutable std::mutex stateMutex_;
  mutable std::condition_variable stateChanged_;
  int state_ = 0;  // 0 starting, 1 serving, -1 off
  std::thread thread_;
};

}  // namespace zirido
