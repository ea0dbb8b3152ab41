#include "app/platform/ServiceDiscoveryAvahi.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "app/platform/ConsoleLog.hpp"

namespace zirido {
namespace {

// Tries of alternative names in one go before giving up; Avahi itself has no limit, but a
// network that takes every name we try is not one to keep probing.
constexpr int kMaxNameAttempts = 32;

const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string avahiError(int code) { return avahi_strerror(code); }

// The states in which the daemon takes browsers and resolvers.
bool clientConnected(AvahiClient* c) {
  const AvahiClientState state = avahi_client_get_state(c);
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING || state == AVAHI_CLIENT_S_COLLISION;
}

// One place where a service is seen: Avahi reports it once per interface and protocol.
struct Instance {
  AvahiIfIndex interface;
  AvahiProtocol protocol;
  auto operator<=>(const Instance&) const = default;
};

// Holds the poll's lock: Avahi objects may be touched from other threads only under it.
// Never taken inside an Avahi callback, which already runs under it.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) {
    if (poll_) avahi_threaded_poll_lock(poll_);
  }
  ~PollLock() {
    if (poll_) avahi_threaded_poll_unlock(poll_);
  }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* poll_;
};

SocketAddress toSocketAddress(const AvahiAddress& a, AvahiIfIndex interface, std::uint16_t port) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, &a);
  SocketAddress result;
  result.port = port;
  result.address = text;
  if (a.proto == AVAHI_PROTO_INET6) {
    result.family = SocketAddress::Family::IPv6;
    const bool linkLocal = a.data.ipv6.address[0] == 0xfe && (a.data.ipv6.address[1] & 0xc0) == 0x80;
    if (linkLocal && interface > 0) {
      // A link-local address means nothing without its interface.
      result.scopeId = static_cast<std::uint32_t>(interface);
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(static_cast<unsigned>(interface), name)) {
        result.address += "%" + std::string(name);
      } else {
        result.address += "%" + std::to_string(interface);
      }
    }
  }
  return result;
}

TxtRecord toTxtRecord(AvahiStringList* list) {
  TxtRecord txt;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
    // The first entry of a key counts; later ones are ignored.
    txt.emplace(key, value ? std::string(value, size) : std::string());
    avahi_free(key);
    avahi_free(value);
  }
  return txt;
}

AvahiStringList* toStringList(const TxtRecord& txt) {
  AvahiStringList* list = nullptr;
  for (const auto& [key, value] : txt) {
    list = avahi_string_list_add_pair_arbitrary(list, key.c_str(), reinterpret_cast<const uint8_t*>(value.data()),
                                                value.size());
  }
  // Avahi builds lists back to front; keep the entries in the order they were given.
  return avahi_string_list_reverse(list);
}

}  // namespace

struct AvahiServiceDiscovery::Impl : std::enable_shared_from_this<Impl> {
  struct Browser : std::enable_shared_from_this<Browser> {
    Impl* owner = nullptr;
    std::string type;
    std::string domain;
    BrowseEvents events;           // main loop only
    std::atomic<bool> active{true};
    // Under the poll lock:
    AvahiServiceBrowser* browser = nullptr;
    std::map<DiscoveredService, std::set<Instance>> seen;
    bool failureLogged = false;
  };

  struct Resolution : std::enable_shared_from_this<Resolution> {
    Impl* owner = nullptr;
    DiscoveredService service;
    ResolveCallback callback;      // main loop only
    std::atomic<bool> active{true};
    Timer timeout;                 // main loop only
    Timer settle;                  // main loop only
    // Under the poll lock:
    std::vector<AvahiServiceResolver*> resolvers;
    std::size_t outstanding = 0;
    bool finished = false;
    bool settling = false;
    bool anyFound = false;
    ResolveResult result;
    std::string firstError;
  };

  struct Publication : std::enable_shared_from_this<Publication> {
    Impl* owner = nullptr;
    PublishRequest request;        // type and domain without trailing dots
    PublicationEvents events;      // main loop only
    std::atomic<bool> active{true};
    // Read from anywhere:
    mutable std::mutex mutex;
    std::string name;
    ServicePublication::State state = ServicePublication::State::Waiting;
    std::string error;
    // Under the poll lock:
    AvahiEntryGroup* group = nullptr;
    bool needsAdd = true;

    void set(ServicePublication::State s, std::string e = {}) {
      std::lock_guard lock(mutex);
      state = s;
      if (!e.empty()) error = std::move(e);
    }
    std::string currentName() const {
      std::lock_guard lock(mutex);
      return name;
    }
    void setName(std::string n) {
      std::lock_guard lock(mutex);
      name = std::move(n);
    }
    ServicePublication::State currentState() const {
      std::lock_guard lock(mutex);
      return state;
    }
  };

  explicit Impl(RunLoop& l) : loop(l) {}

  RunLoop& loop;
  AvahiThreadedPoll* poll = nullptr;
  std::atomic<bool> connected{false};
  bool shutDown = false;   // main loop only
  Timer retryTimer;        // main loop only

  // Under the poll lock:
  AvahiClient* client = nullptr;
  bool unavailableAnnounced = false;
  std::vector<std::shared_ptr<Browser>> browsers;
  std::vector<std::shared_ptr<Resolution>> resolutions;
  std::vector<std::shared_ptr<Publication>> publications;

  // ---- start, reconnect, stop (main loop) ----

  void start() {
    poll = avahi_threaded_poll_new();
    if (!poll) {
      announceUnavailable("the Avahi event thread cannot be created");
      return;
    }
    if (avahi_threaded_poll_start(poll) < 0) {
      avahi_threaded_poll_free(poll);
      poll = nullptr;
      announceUnavailable("the Avahi event thread cannot be started");
      return;
    }
    connect();
  }

  // Main loop only.
  void scheduleConnect(std::chrono::steady_clock::duration delay) {
    if (shutDown) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    retryTimer = loop.postAfter(delay, [weak] {
      if (auto self = weak.lock()) self->connect();
    });
  }

  void connect() {
    retryTimer.cancel();
    if (shutDown || !poll) return;
    bool retry = false;
    {
      PollLock lock(poll);
      if (client) {
        avahi_client_free(client);
        client = nullptr;
      }
      int error = 0;
      // NO_FAIL: a missing daemon is not an error; the client waits for it to appear.
      client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &Impl::clientCallback, this,
                                &error);
      if (!client) {
        // Without the system bus there is nobody to wait for; ask again later, quietly.
        announceUnavailable("the D-Bus system bus cannot be reached (" + avahiError(error) + ")");
        retry = true;
      }
    }
    if (retry) scheduleConnect(kBusRetryInterval);
  }

  void shutdown() {
    if (shutDown) return;
    shutDown = true;
    retryTimer.cancel();
    if (poll) avahi_threaded_poll_stop(poll);  // joins the thread: no callback runs after this
    for (auto& b : browsers) {
      b->active = false;
      b->browser = nullptr;
    }
    for (auto& r : resolutions) {
      r->active = false;
      r->timeout.cancel();
      r->settle.cancel();
      std::fill(r->resolvers.begin(), r->resolvers.end(), nullptr);
      r->finished = true;
    }
    for (auto& p : publications) {
      p->active = false;
      p->group = nullptr;
    }
    browsers.clear();
    resolutions.clear();
    publications.clear();
    if (client) avahi_client_free(client);  // frees every browser, resolver and group left
    client = nullptr;
    if (poll) avahi_threaded_poll_free(poll);
    poll = nullptr;
    connected = false;
  }

  // ---- console (under the poll lock, or before the poll runs) ----

  void announceUnavailable(const std::string& reason) {
    connected = false;
    if (unavailableAnnounced) return;
    unavailableAnnounced = true;
    logServiceDiscoveryUnavailable(reason);
  }

  // ---- the client's state (poll thread, or inside avahi_client_new) ----

  static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    static_cast<Impl*>(userdata)->clientChanged(c, state);
  }

  void clientChanged(AvahiClient* c, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        connected = true;
        if (unavailableAnnounced) {
          unavailableAnnounced = false;
          const char* version = avahi_client_get_version_string(c);
          ConsoleLog::log("DNS-SD is available again (%@)", version ? version : "avahi-daemon");
        }
        for (auto& b : browsers) startBrowser(c, *b);
        for (auto& p : publications) {
          if (p->needsAdd && p->currentState() != ServicePublication::State::Failed) addPublication(c, *p);
        }
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon is choosing the host name: browsing goes on; our records come back
        // once it runs again.
        connected = true;
        for (auto& b : browsers) startBrowser(c, *b);
        for (auto& p : publications) {
          if (p->group) {
            avahi_entry_group_reset(p->group);
            p->needsAdd = true;
            if (p->currentState() != ServicePublication::State::Failed) p->set(ServicePublication::State::Waiting);
          }
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        dropEverything("avahi-daemon is not running");
        announceUnavailable("avahi-daemon is not running (waiting for it to start)");
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(c);
        const std::string reason = error == AVAHI_ERR_DISCONNECTED
                                       ? std::string("the connection to avahi-daemon was lost")
                                       : "avahi-daemon failed (" + avahiError(error) + ")";
        dropEverything(reason);
        announceUnavailable(reason);
        // A failed client stays failed; a new one waits for the daemon. Not from inside the
        // client's own callback, though, and not in a tight loop.
        std::weak_ptr<Impl> weak = weak_from_this();
        loop.post([weak] {
          if (auto self = weak.lock()) self->scheduleConnect(std::chrono::seconds(1));
        });
        break;
      }
    }
  }

  // Forgets every Avahi object of the lost client: browsed services are gone, resolutions
  // fail, publications wait for the next client.
  void dropEverything(const std::string& reason) {
    connected = false;
    for (auto& b : browsers) {
      if (b->browser) avahi_service_browser_free(b->browser);
      b->browser = nullptr;
      for (const auto& [service, instances] : b->seen) {
        if (!instances.empty()) post(b, [service = service](Browser& x) {
          if (x.events.removed) x.events.removed(service);
        });
      }
      b->seen.clear();
    }
    for (auto& r : std::vector(resolutions)) {
      if (!r->finished) {
        if (r->firstError.empty()) r->firstError = reason;
        finishResolution(*r);
      }
    }
    for (auto& p : publications) {
      if (p->group) avahi_entry_group_free(p->group);
      p->group = nullptr;
      p->needsAdd = true;
      if (p->currentState() != ServicePublication::State::Failed) p->set(ServicePublication::State::Waiting);
    }
  }

  // Runs fn with the handle's state on the main loop, unless the handle is gone by then.
  template <typename State, typename Fn>
  void post(const std::shared_ptr<State>& state, Fn fn) {
    std::weak_ptr<State> weak = state;
    loop.post([weak, fn = std::move(fn)] {
      auto s = weak.lock();
      if (s && s->active) fn(*s);
    });
  }

  // ---- browsing ----

  void startBrowser(AvahiClient* c, Browser& b) {
    if (b.browser || !clientConnected(c)) return;
    b.browser = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.c_str(), orNull(b.domain),
                                          static_cast<AvahiLookupFlags>(0), &Impl::browserCallback, &b);
    if (!b.browser && !b.failureLogged) {
      b.failureLogged = true;
      ConsoleLog::log("DNS-SD: cannot browse for %@: %@", b.type, avahiError(avahi_client_errno(c)));
    }
  }

  std::shared_ptr<Browser> findBrowser(const Browser* raw) {
    for (auto& b : browsers) {
      if (b.get() == raw) return b;
    }
    return nullptr;
  }

  // The Avahi objects are freed before their state, so the state behind userdata is alive.
  static void browserCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags, void* userdata) {
    auto* raw = static_cast<Browser*>(userdata);
    raw->owner->browserEvent(raw, interface, protocol, event, name, type, domain);
  }

  void browserEvent(Browser* raw, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain) {
    auto b = findBrowser(raw);
    if (!b) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        DiscoveredService service{name ? name : "", normalizeServiceType(type ? type : ""),
                                  normalizeServiceDomain(domain ? domain : "")};
        auto& instances = b->seen[service];
        const bool first = instances.empty();
        instances.insert(Instance{interface, protocol});
        if (first) post(b, [service](Browser& x) {
          if (x.events.found) x.events.found(service);
        });
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        DiscoveredService service{name ? name : "", normalizeServiceType(type ? type : ""),
                                  normalizeServiceDomain(domain ? domain : "")};
        auto it = b->seen.find(service);
        if (it == b->seen.end()) break;
        it->second.erase(Instance{interface, protocol});
        if (it->second.empty()) {
          b->seen.erase(it);
          post(b, [service](Browser& x) {
            if (x.events.removed) x.events.removed(service);
          });
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        if (!b->failureLogged) {
          b->failureLogged = true;
          ConsoleLog::log("DNS-SD: browsing for %@ failed: %@", b->type,
                          avahiError(client ? avahi_client_errno(client) : AVAHI_ERR_FAILURE));
        }
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  // ---- resolving ----

  std::set<Instance> instancesOf(const DiscoveredService& service) const {
    std::set<Instance> all;
    for (const auto& b : browsers) {
      if (auto it = b->seen.find(service); it != b->seen.end()) all.insert(it->second.begin(), it->second.end());
    }
    return all;
  }

  // One resolver per place where a browser has seen the service, asking for the address
  // family of that place: a host announces its IPv4 address over IPv4 and its IPv6 address
  // over IPv6 (often over IPv4 too), and Avahi keeps a resolver to the link protocol of the
  // first record it hears. Unbrowsed services are asked for over both protocols.
  void startResolution(AvahiClient* c, Resolution& r) {
    std::set<Instance> places = instancesOf(r.service);
    if (places.empty()) {
      places = {Instance{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET}, Instance{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET6}};
    }
    for (const Instance& where : places) {
      AvahiServiceResolver* resolver = avahi_service_resolver_new(
          c, where.interface, where.protocol, r.service.name.c_str(), r.service.type.c_str(),
          orNull(r.service.domain), where.protocol, static_cast<AvahiLookupFlags>(0), &Impl::resolverCallback, &r);
      if (!resolver) {
        // A daemon without IPv6 (use-ipv6=no) refuses that half; the rest still counts.
        if (r.firstError.empty()) r.firstError = avahiError(avahi_client_errno(c));
        continue;
      }
      r.resolvers.push_back(resolver);
      ++r.outstanding;
    }
    if (r.outstanding == 0) finishResolution(r);
  }

  // Once one place has answered, the others get a moment to add their addresses; a place
  // that never answers (a link that does not carry the service) must not hold up the rest
  // until the daemon gives up on it.
  void settleSoon(Resolution& r) {
    if (r.settling) return;
    r.settling = true;
    std::weak_ptr<Impl> weakImpl = weak_from_this();
    post(r.shared_from_this(), [weakImpl](Resolution& x) {
      std::weak_ptr<Resolution> weak = x.shared_from_this();
      x.settle = x.owner->loop.postAfter(kSettleTime, [weak, weakImpl] {
        auto s = weak.lock();
        auto impl = weakImpl.lock();
        if (!s || !impl || impl->shutDown) return;
        PollLock lock(impl->poll);
        impl->finishResolution(*s);
      });
    });
  }

  static void resolverCallback(AvahiServiceResolver* sr, AvahiIfIndex interface, AvahiProtocol,
                               AvahiResolverEvent event, const char*, const char*, const char*, const char* hostName,
                               const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* userdata) {
    auto* raw = static_cast<Resolution*>(userdata);
    raw->owner->resolverEvent(raw, sr, avahi_service_resolver_get_client(sr), interface, event, hostName, address,
                              port, txt);
  }

  void resolverEvent(Resolution* raw, AvahiServiceResolver* sr, AvahiClient* c, AvahiIfIndex interface,
                     AvahiResolverEvent event, const char* hostName, const AvahiAddress* address, uint16_t port,
                     AvahiStringList* txt) {
    std::shared_ptr<Resolution> r;
    for (auto& x : resolutions) {
      if (x.get() == raw) r = x;
    }
    if (!r || r->finished) return;
    auto slot = std::find(r->resolvers.begin(), r->resolvers.end(), sr);
    if (slot == r->resolvers.end()) return;  // answered before; a resolver may report changes
    if (event == AVAHI_RESOLVER_FOUND) {
      r->anyFound = true;
      if (r->result.hostName.empty() && hostName) r->result.hostName = hostName;
      if (r->result.port == 0) r->result.port = port;
      if (address) {
        SocketAddress a = toSocketAddress(*address, interface, port);
        auto& list = r->result.addresses;
        if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(std::move(a));
      }
      for (auto& [key, value] : toTxtRecord(txt)) r->result.txt.emplace(key, value);
    } else if (r->firstError.empty()) {
      r->firstError = avahiError(avahi_client_errno(c));
    }
    avahi_service_resolver_free(sr);
    *slot = nullptr;
    if (--r->outstanding == 0) {
      finishResolution(*r);
    } else if (r->anyFound) {
      settleSoon(*r);
    }
  }

  // Under the poll lock. Hands the result to the main loop once.
  void finishResolution(Resolution& r) {
    if (r.finished) return;
    r.finished = true;
    for (auto*& resolver : r.resolvers) {
      if (resolver) avahi_service_resolver_free(resolver);
      resolver = nullptr;
    }
    r.outstanding = 0;
    ResolveResult result = std::move(r.result);
    result.resolved = r.anyFound;
    if (!result.resolved) result.error = r.firstError.empty() ? std::string("not found") : r.firstError;
    auto shared = r.shared_from_this();
    resolutions.erase(std::remove(resolutions.begin(), resolutions.end(), shared), resolutions.end());
    post(shared, [result = std::move(result)](Resolution& x) {
      x.active = false;  // exactly once
      x.timeout.cancel();
      x.settle.cancel();
      if (x.callback) x.callback(x.service, result);
    });
  }

  // ---- publishing ----

  void addPublication(AvahiClient* c, Publication& p) {
    if (avahi_client_get_state(c) != AVAHI_CLIENT_S_RUNNING) return;
    if (!p.group) {
      p.group = avahi_entry_group_new(c, &Impl::groupCallback, &p);
      if (!p.group) {
        failPublication(p, avahiError(avahi_client_errno(c)));
        return;
      }
    }
    std::string name = p.currentName();
    if (name.empty()) {
      const char* host = avahi_client_get_host_name(c);
      name = host ? host : "";
    }
    int result = AVAHI_OK;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      AvahiStringList* txt = toStringList(p.request.txt);
      result = avahi_entry_group_add_service_strlst(p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    static_cast<AvahiPublishFlags>(0), name.c_str(),
                                                    p.request.type.c_str(), orNull(p.request.domain), nullptr,
                                                    p.request.port, txt);
      avahi_string_list_free(txt);
      if (result != AVAHI_ERR_COLLISION) break;
      // Another service of ours (or of this host) has the name already.
      const std::string next = alternativeServiceName(name);
      logServiceNameConflict(name, next);
      name = next;
    }
    p.setName(name);
    if (result >= 0) result = avahi_entry_group_commit(p.group);
    if (result < 0) {
      failPublication(p, avahiError(result));
      return;
    }
    p.needsAdd = false;
    p.set(ServicePublication::State::Registering);
  }

  void failPublication(Publication& p, const std::string& error) {
    p.set(ServicePublication::State::Failed, error);
    p.needsAdd = false;
    const std::string name = p.currentName();
    ConsoleLog::log("DNS-SD: cannot publish \"%@\" (%@): %@", name, p.request.type, error);
    post(p.shared_from_this(), [error](Publication& x) {
      if (x.events.failed) x.events.failed(error);
    });
  }

  std::shared_ptr<Publication> findPublication(const Publication* raw) {
    for (auto& p : publications) {
      if (p.get() == raw) return p;
    }
    return nullptr;
  }

  static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
    auto* raw = static_cast<Publication*>(userdata);
    raw->owner->groupChanged(raw, g, avahi_entry_group_get_client(g), state);
  }

  void groupChanged(Publication* raw, AvahiEntryGroup* g, AvahiClient* c, AvahiEntryGroupState state) {
    auto p = findPublication(raw);
    // During avahi_entry_group_new the group is not stored yet; nothing to do then.
    if (!p || p->group != g) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED: {
        p->set(ServicePublication::State::Registered);
        const std::string name = p->currentName();
        post(p, [name](Publication& x) {
          if (x.events.registered) x.events.registered(name);
        });
        break;
      }
      case AVAHI_ENTRY_GROUP_COLLISION: {
        // Someone on the network has the name: take the next one and probe again.
        const std::string taken = p->currentName();
        const std::string next = alternativeServiceName(taken);
        logServiceNameConflict(taken, next);
        p->setName(next);
        avahi_entry_group_reset(g);
        p->needsAdd = true;
        addPublication(c, *p);
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        failPublication(*p, avahiError(avahi_client_errno(c)));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }
};

namespace {

using Impl = AvahiServiceDiscovery::Impl;

class AvahiBrowserHandle final : public ServiceBrowser {
 public:
  AvahiBrowserHandle(std::shared_ptr<Impl> impl, std::shared_ptr<Impl::Browser> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  ~AvahiBrowserHandle() override {
    state_->active = false;
    if (impl_->shutDown) return;
    PollLock lock(impl_->poll);
    if (state_->browser) avahi_service_browser_free(state_->browser);
    state_->browser = nullptr;
    auto& list = impl_->browsers;
    list.erase(std::remove(list.begin(), list.end(), state_), list.end());
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Impl::Browser> state_;
};

class AvahiResolutionHandle final : public ServiceResolution {
 public:
  AvahiResolutionHandle(std::shared_ptr<Impl> impl, std::shared_ptr<Impl::Resolution> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  ~AvahiResolutionHandle() override {
    state_->active = false;
    state_->timeout.cancel();
    state_->settle.cancel();
    if (impl_->shutDown) return;
    PollLock lock(impl_->poll);
    for (auto*& resolver : state_->resolvers) {
      if (resolver) avahi_service_resolver_free(resolver);
      resolver = nullptr;
    }
    state_->finished = true;
    auto& list = impl_->resolutions;
    list.erase(std::remove(list.begin(), list.end(), state_), list.end());
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Impl::Resolution> state_;
};

class AvahiPublicationHandle final : public ServicePublication {
 public:
  AvahiPublicationHandle(std::shared_ptr<Impl> impl, std::shared_ptr<Impl::Publication> state)
      : impl_(std::move(impl)), state_(std::move(state)) {}
  ~AvahiPublicationHandle() override {
    state_->active = false;
    if (impl_->shutDown) return;
    PollLock lock(impl_->poll);
    // Freeing the group withdraws its records from the network.
    if (state_->group) avahi_entry_group_free(state_->group);
    state_->group = nullptr;
    auto& list = impl_->publications;
    list.erase(std::remove(list.begin(), list.end(), state_), list.end());
  }

  std::string name() const override { return state_->currentName(); }
  State state() const override { return state_->currentState(); }
  std::string error() const override {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

 private:
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Impl::Publication> state_;
};

}  // namespace

AvahiServiceDiscovery::AvahiServiceDiscovery(RunLoop& loop) : impl_(std::make_shared<Impl>(loop)) { impl_->start(); }

AvahiServiceDiscovery::~AvahiServiceDiscovery() { impl_->shutdown(); }

bool AvahiServiceDiscovery::available() const { return impl_->connected; }

DiscoveryResult<ServiceBrowser> AvahiServiceDiscovery::browse(const std::string& type, const std::string& domain,
                                                              BrowseEvents events) {
  if (auto problem = validateBrowseType(type, domain)) return {nullptr, *problem};
  auto state = std::make_shared<Impl::Browser>();
  state->owner = impl_.get();
  state->type = normalizeServiceType(type);
  state->domain = normalizeServiceDomain(domain);
  state->events = std::move(events);
  if (!impl_->shutDown) {
    PollLock lock(impl_->poll);
    impl_->browsers.push_back(state);
    if (impl_->client) impl_->startBrowser(impl_->client, *state);
  }
  return {std::make_unique<AvahiBrowserHandle>(impl_, state), {}};
}

std::unique_ptr<ServiceResolution> AvahiServiceDiscovery::resolve(const DiscoveredService& service,
                                                                  std::chrono::milliseconds timeout,
                                                                  ResolveCallback callback) {
  auto state = std::make_shared<Impl::Resolution>();
  state->owner = impl_.get();
  state->service = service;
  state->callback = std::move(callback);
  bool pending = false;
  if (!impl_->shutDown) {
    PollLock lock(impl_->poll);
    impl_->resolutions.push_back(state);
    if (impl_->client && clientConnected(impl_->client)) {
      impl_->startResolution(impl_->client, *state);
    } else {
      state->firstError = "DNS-SD is not available";
      impl_->finishResolution(*state);
    }
    pending = !state->finished;
  }
  if (pending) {
    std::weak_ptr<Impl::Resolution> weakState = state;
    std::weak_ptr<Impl> weakImpl = impl_;
    state->timeout = impl_->loop.postAfter(timeout, [weakState, weakImpl] {
      auto s = weakState.lock();
      auto impl = weakImpl.lock();
      if (!s || !impl || impl->shutDown) return;
      PollLock lock(impl->poll);
      if (s->finished) return;
      // Whatever has answered by now is the answer; nothing at all is a time-out.
      if (!s->anyFound) s->firstError = "no answer within the time-out";
      impl->finishResolution(*s);
    });
  }
  return std::make_unique<AvahiResolutionHandle>(impl_, state);
}

DiscoveryResult<ServicePublication> AvahiServiceDiscovery::publish(const PublishRequest& request,
                                                                   PublicationEvents events) {
  if (auto problem = validatePublishRequest(request)) return {nullptr, *problem};
  auto state = std::make_shared<Impl::Publication>();
  state->owner = impl_.get();
  state->request = request;
  state->request.type = normalizeServiceType(request.type);
  state->request.domain = normalizeServiceDomain(request.domain);
  state->name = request.name;
  state->events = std::move(events);
  if (!impl_->shutDown) {
    PollLock lock(impl_->poll);
    impl_->publications.push_back(state);
    if (impl_->client) impl_->addPublication(impl_->client, *state);
  }
  return {std::make_unique<AvahiPublicationHandle>(impl_, state), {}};
}

}  // namespace zirido
