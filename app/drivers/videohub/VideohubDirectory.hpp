#pragma once
// The Videohubs announced on the network. Videohubs and the programs that stand in for them
// announce "_videohub._tcp" and "_blackmagic._tcp"; the directory browses both and knows each
// Videohub by its service name, once however many types and interfaces announce it. The
// Videohub driver of method 2 ("Videohub Name") resolves a name here when it opens, and the
// settings window lists the names.
//
// Threads: browsing, resolving and the notification run on the main loop; names() may be
// read from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/PreferenceWindowController.hpp"  // kVideohubsChangedNotification
#include "app/platform/NotificationCenter.hpp"
#include "app/platform/RunLoop.hpp"
#include "app/platform/ServiceDiscovery.hpp"

namespace zirido {

// Browsed in this order; a Videohub announced under both is resolved through the first.
inline constexpr const char* kVideohubServiceTypes[] = {"_videohub._tcp", "_blackmagic._tcp"};

class VideohubDirectory : public std::enable_shared_from_this<VideohubDirectory> {
 public:
  // A resolution that answers nothing within this long has failed; the core's reconnection
  // asks again.
  static constexpr std::chrono::seconds kResolveTimeout{5};

  // Where a name resolved to: "127.0.0.1:9990", "[fe80::1%eth0]:9990"; or why not.
  struct Target {
    std::optional<std::string> hostAndPort;
    std::string error;
  };
  using TargetCallback = std::function<void(const Target&)>;

  // Without discovery (none, or no daemon) the directory stays empty.
  VideohubDirectory(RunLoop& loop, ServiceDiscovery* discovery,
                    NotificationCenter& center = NotificationCenter::defaultCenter());
  ~VideohubDirectory();
  VideohubDirectory(const VideohubDirectory&) = delete;
  VideohubDirectory& operator=(const VideohubDirectory&) = delete;

  // Starts browsing; call on the main loop once the object is owned by a shared_ptr.
  void start();

  // The names on the network now, sorted. kVideohubsChangedNotification says when they change.
  std::vector<std::string> names() const;
  // Main loop: whether a Videohub of that name is announced now.
  bool contains(const std::string& name) const;

  // Main loop: looks up where the Videohub `name` is now. The callback runs once, later, on
  // the main loop, unless the returned handle is destroyed first. Nothing (and no call) when
  // no Videohub of that name is announced.
  std::unique_ptr<ServiceResolution> resolve(const std::string& name, TargetCallback callback);

  // The browsers' events (main loop).
  void serviceFound(const DiscoveredService& service);
  void serviceRemoved(const DiscoveredService& service);

  // The process's directory, for the driver; none before the application made one.
  static std::shared_ptr<VideohubDirectory> current();
  static void setCurrent(std::shared_ptr<VideohubDirectory> directory);

 private:
  void publishNames();

  RunLoop& loop_;
  ServiceDiscovery* discovery_;
  NotificationCenter& center_;

  // Main loop only.
  std::vector<std::unique_ptr<ServiceBrowser>> browsers_;
  std::map<std::string, std::set<DiscoveredService>> present_;  // by name

  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// The host and port to connect to for a resolved service: its first usable IPv4 address, else
// its first IPv6 one; nothing when it has neither.
std::optional<std::string> videohubTarget(const ResolveResult& result);

}  // namespace zirido
