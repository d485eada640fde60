// The inside of DeviceLink: its state and private operations, spread over device_link.cpp
// (creation, run loop), credentials.cpp (provisioning), connection.cpp (long-lived connection and
// watchdog), claim.cpp (the link's own actions) and publish.cpp (the short-lived publication).
// Inbound messages take the path of delivery.h, which the Impl owns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/action.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "link/broker_link.h"
#include "link/delivery.h"
#include "link/device_link.h"
#include "link/device_link_internal.h"
#include "link/envelope.h"
#include "sysinfo/sysinfo.h"

namespace valdry::link {

// The settings of the long-lived connection.
inline constexpr std::chrono::seconds kKeepAlive{15};
inline constexpr std::chrono::seconds kPingTimeout{5};
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};
inline constexpr std::chrono::seconds kConnectRetryInterval{5};
inline constexpr std::chrono::milliseconds kDisconnectGrace{250};
static_assert(kDisconnectGrace < kCloseWait, "the end of the process leaves time for DISCONNECT");
// The short-lived connection of a publication.
inline constexpr std::chrono::seconds kPublishKeepAlive{30};
inline constexpr std::chrono::seconds kPublishPingTimeout{10};
inline constexpr std::chrono::seconds kPublishConnectTimeout{10};
inline constexpr std::chrono::milliseconds kPublishCloseGrace{200};
// The device-initialisation answer is a small JSON object.
inline constexpr std::size_t kMaxInitAnswerBytes = 1024 * 1024;

inline constexpr std::string_view kRefreshAction = "company_device.RefreshDevice";
inline constexpr std::string_view kClaimedAction = "main.claimed";
inline constexpr std::string_view kShortCodeAction = "main.short_code";

class DeviceLink::Impl {
 public:
  Impl(Options options, Dependencies deps, sysinfo::Identity identity);

  const Options& options() const { return opts; }
  Result<void> Run(const Context& ctx);
  std::optional<config::Store> store() const VALDRY_EXCLUDES(mu_);
  const sysinfo::Identity& Identity() const { return identity; }
  bool listening() const VALDRY_EXCLUDES(mu_);
  std::string node() const VALDRY_EXCLUDES(mu_);
  bool actionRunning() const VALDRY_EXCLUDES(pause_mu_);
  Result<bool> pauseMessages(const Context& ctx, std::chrono::milliseconds bound)
      VALDRY_EXCLUDES(pause_mu_, mu_);
  void resumeMessages() VALDRY_EXCLUDES(pause_mu_, mu_);
  void awaitClose(const Context& ctx) VALDRY_EXCLUDES(close_mu_, mu_);

 private:
  // Run loop pieces.
  Result<void> ensureCredentials(const Context& ctx) VALDRY_EXCLUDES(file_mu_);
  Result<void> connectAndLoop(const Context& ctx);
  void onConnect(const Context& ctx, BrokerLink& link, const std::string& id,
                 const std::string& node);
  void onConnectionLost(const Error& cause);
  // The long-lived link's last Disconnect, once the run context has ended; AwaitClose waits
  // for it.
  void closeAtEnd(BrokerLink& link) VALDRY_EXCLUDES(close_mu_);
  // The last Disconnect has returned, or Run has: nothing is left for AwaitClose to wait for.
  void closed() VALDRY_EXCLUDES(close_mu_);
  bool connectionUp() const VALDRY_EXCLUDES(mu_);
  void watchConnection(const Context& ctx, BrokerLink& link);
  bool noticeConnectionDown(const BrokerLink& link) VALDRY_EXCLUDES(mu_);
  Result<void> Publish(const Context& ctx, const Envelope& envelope);

  // Inbound messages: the delivery's options, with the link's own actions (claim.cpp).
  InboundDelivery::Options deliveryOptions();
  void claimed(const Json& payload);
  void shortCode(const Json& payload);
  void setRpiBluetoothName(const std::string& code);

  bool paused() const VALDRY_EXCLUDES(pause_mu_);
  void setActionRunning(bool running) VALDRY_EXCLUDES(pause_mu_);
  std::shared_ptr<BrokerLink> currentLink() const VALDRY_EXCLUDES(mu_);
  void setLink(std::shared_ptr<BrokerLink> link) VALDRY_EXCLUDES(mu_);

  void status(const std::string& text);
  void setListening(bool listening) VALDRY_EXCLUDES(mu_);
  void setNode(std::string node) VALDRY_EXCLUDES(mu_);
  void setStore(std::optional<config::Store> store) VALDRY_EXCLUDES(mu_);
  // Sets the stored record's claim code, then writes a copy of the record to the file with
  // `mu_` released, so that readers (the page's GetState among them) never wait on the disk.
  void saveShortCode(const std::string& code) VALDRY_EXCLUDES(file_mu_, mu_);

  // Fixed at creation.
  const Options opts;
  const sysinfo::Identity identity;
  const Dependencies deps;
  // Inbound messages, from the session's delivery and event threads; Run opens its journal
  // before the first connection.
  InboundDelivery delivery_;

  // Lock order: file_mu_, then mu_, then the broker link's own lock (noticeConnectionDown asks
  // the link about its connection under mu_).
  // file_mu_ is held across every change of the credential file together with the change of
  // `store_` that goes with it, so that the file's writes land in the order of the changes.
  Mutex file_mu_ VALDRY_ACQUIRED_BEFORE(mu_);
  // mu_ is held only to read or change the members below: never across a callback, a log
  // line, the network or the disk.
  mutable SharedMutex mu_;
  std::optional<config::Store> store_ VALDRY_GUARDED_BY(mu_);
  bool listening_ VALDRY_GUARDED_BY(mu_) = false;
  // The broker node of the connection that is up, or empty.
  std::string node_ VALDRY_GUARDED_BY(mu_);
  // The broker link of the long-lived connection while the run task has one.
  std::shared_ptr<BrokerLink> link_ VALDRY_GUARDED_BY(mu_);

  // pause_mu_ is taken alone, never with another lock; pause_cv_ tells of a finished action.
  mutable Mutex pause_mu_;
  std::condition_variable_any pause_cv_;
  bool paused_ VALDRY_GUARDED_BY(pause_mu_) = false;          // PauseMessages until Resume
  bool action_running_ VALDRY_GUARDED_BY(pause_mu_) = false;  // a registry action executes

  // close_mu_ is taken alone, never with another lock; close_cv_ tells of `closed_`.
  Mutex close_mu_;
  std::condition_variable_any close_cv_;
  // Run's last Disconnect has begun on a connection that was up.
  bool closing_ VALDRY_GUARDED_BY(close_mu_) = false;
  bool closed_ VALDRY_GUARDED_BY(close_mu_) = false;  // see closed()
};

// True when the broker refused the credentials themselves (CONNACK codes 2, 4 and 5).
bool isConnectionRefused(const Error& err);

}  // namespace valdry::link
