// ServiceBinding: the one record that describes the running service to the user (link status,
// claim code, claimer, credentials' user and device id, identity, last change, update state).
// The page reads it through GetState and GetLogs; the device-link callbacks and the update
// loop change it through the setters. Threads: any. The binding's lock is innermost: no other
// lock is taken under it, so the credentials reader (which takes the device link's lock) runs
// after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applog/buffer.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "config/config.h"
#include "sysinfo/sysinfo.h"
#include "updater/service.h"

namespace valdry::app {

struct ServiceState {
  std::string status = "starting";
  bool connected = false;  // exactly when status is "connected"
  std::string short_code;
  std::string claimed_by;  // first and last name joined by one blank
  std::string username;
  std::string device_id;
  sysinfo::Identity identity;
  std::int64_t last_update_ms = 0;
  updater::UpdateInfo update;
  std::string node;  // the broker node ("host:port") while connected, else empty
};

// The JSON form: one key per field, named as the field, every key present, in field order.
OrderedJson ToJson(const ServiceState& state);

class ServiceBinding {
 public:
  // Reads the device link's current credentials (a copy), or nothing.
  using CredentialsReader = std::function<std::optional<config::Store>()>;
  // Reads the broker node of the device link's connection, or empty.
  using NodeReader = std::function<std::string()>;

  ServiceBinding(std::shared_ptr<applog::Buffer> logs, sysinfo::Identity identity);

  // Methods the page may call.
  ServiceState GetState() const;
  // The ring's entries, oldest first, each with its members in Entry's order; null when there
  // is no ring.
  OrderedJson GetLogs() const;

  // For start-up: connects the device link and copies its stored credentials, if any.
  void Attach(CredentialsReader credentials, NodeReader node = {});
  // For start-up, before any task runs: the device identity.
  void SetIdentity(sysinfo::Identity identity);

  void SetStatus(const std::string& status);
  void SetShortCode(const std::string& code);
  void SetClaimed(const std::string& first, const std::string& last);
  void SetUpdate(const updater::UpdateInfo& update);

 private:
  mutable SharedMutex mu_;
  ServiceState state_ VALDRY_GUARDED_BY(mu_);
  CredentialsReader credentials_ VALDRY_GUARDED_BY(mu_);
  NodeReader node_ VALDRY_GUARDED_BY(mu_);
  const std::shared_ptr<applog::Buffer> logs_;
};

}  // namespace valdry::app
