// The inside of Client: its state and private operations, spread over client.cpp (creation,
// run loop), credentials.cpp (provisioning), connection.cpp (long-lived connection and
// watchdog), dispatch.cpp (inbound messages) and publish.cpp (the short-lived publication).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "actions/action.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "config/config.h"
#include "mqtt/client.h"
#include "mqtt/client_internal.h"
#include "mqtt/payload.h"
#include "mqtt/session.h"
#include "sysinfo/sysinfo.h"

namespace valdry::mqtt {

// The settings of the long-lived connection.
inline constexpr std::chrono::seconds kKeepAlive{15};
inline constexpr std::chrono::seconds kPingTimeout{5};
inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kMaxReconnectInterval{30};
inline constexpr std::chrono::seconds kConnectRetryInterval{5};
inline constexpr std::chrono::milliseconds kDisconnectGrace{250};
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

struct Client::Impl {
  Impl(Options options, Dependencies deps, sysinfo::Identity identity);

  // Run loop pieces.
  Result<void> ensureCredentials(const Context& ctx);
  Result<void> connectAndLoop(const Context& ctx);
  void onConnect(const Context& ctx, Session& session, const std::string& id);
  void onConnectionLost(const Error& cause);
  void watchConnection(const Context& ctx, Session& session);
  Result<void> Publish(const Context& ctx, const Payload& payload);

  // Inbound messages.
  void onMessage(const Message& message);
  void handleAction(const std::string& name, const Json& payload);
  void claimed(const Json& payload);
  void shortCode(const Json& payload);
  void setRpiBluetoothName(const std::string& code);

  void status(const std::string& text);
  void setListening(bool listening);
  bool listening() const;
  std::optional<config::Store> store() const;

  const Options opts;
  const actions::Registry registry;
  const sysinfo::Identity identity;
  const Dependencies deps;

  mutable std::shared_mutex mu;
  std::optional<config::Store> store_;  // guarded by mu
  bool listening_ = false;              // guarded by mu
  // Guarded by mu. Last, so that it is destroyed first: its tasks call back into this object.
  std::shared_ptr<Session> mqtt_;
};

// True when `err` carries one of the CONNACK refusal texts of the broker.
bool isConnectionRefused(const Error& err);

}  // namespace valdry::mqtt
