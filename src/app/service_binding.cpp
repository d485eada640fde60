/*
 * Holds the service state behind one reader-writer lock: setters write single parts of it, and
 * GetState copies it, then lays the device link's current values over the copy. Attach supplies
 * the readers for those values; until then the copy shows only what the setters stored.
 */
#include "app/service_binding.h"

#include <chrono>

#include "common/version.h"

namespace valdry::app {
namespace {

// Wall-clock time since the Unix epoch: it can jump when the clock is set, so it suits display,
// not measuring durations.
std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

OrderedJson ToJson(const ServiceState& s) {
  OrderedJson out = OrderedJson::object();
  out["status"] = s.status;
  out["connected"] = s.connected;
  out["short_code"] = s.short_code;
  out["claimed_by"] = s.claimed_by;
  out["username"] = s.username;
  out["device_id"] = s.device_id;
  out["identity"] = sysinfo::ToJson(s.identity);
  out["last_update_ms"] = s.last_update_ms;
  out["update"] = s.update;
  out["node"] = s.node;
  return out;
}

ServiceBinding::ServiceBinding(std::shared_ptr<applog::Buffer> logs, sysinfo::Identity identity)
    : logs_(std::move(logs)) {
  state_.identity = std::move(identity);
  state_.last_update_ms = NowMillis();
  state_.update.current_version = std::string(Version());
}

ServiceState ServiceBinding::GetState() const {
  ServiceState copy;
  CredentialsReader credentials;
  NodeReader node;
  {
    ReaderLock lock(mu_);
    copy = state_;
    credentials = credentials_;
    node = node_;
  }
  // The reader takes the device link's lock, so it runs once the binding's lock is released.
  if (credentials) {
    // Fresh credentials replace the values Attach copied, so a later change shows without a
    // setter. Without a store the copied ones stay.
    if (auto store = credentials()) {
      copy.username = store->username;
      copy.device_id = store->id;
    }
  }
  if (node && copy.connected) copy.node = node();
  return copy;
}

OrderedJson ServiceBinding::GetLogs() const {
  if (!logs_) return nullptr;
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : logs_->Snapshot()) entries.push_back(entry);
  return entries;
}

void ServiceBinding::Attach(CredentialsReader credentials, NodeReader node) {
  // Called before the lock is taken, because the reader takes the device link's lock, and before
  // the move below empties `credentials`.
  const auto store = credentials ? credentials() : std::nullopt;
  WriterLock lock(mu_);
  credentials_ = std::move(credentials);
  node_ = std::move(node);
  if (store) {
    state_.username = store->username;
    state_.device_id = store->id;
    state_.short_code = store->short_code;
  }
}

void ServiceBinding::SetIdentity(sysinfo::Identity identity) {
  WriterLock lock(mu_);
  state_.identity = std::move(identity);
}

void ServiceBinding::SetStatus(const std::string& status) {
  WriterLock lock(mu_);
  state_.status = status;
  // An exact match: "Connected" or "connecting" leaves this false, and GetState then asks for no
  // node.
  state_.connected = status == "connected";
  state_.last_update_ms = NowMillis();
}

void ServiceBinding::SetShortCode(const std::string& code) {
  WriterLock lock(mu_);
  state_.short_code = code;
  state_.last_update_ms = NowMillis();
}

void ServiceBinding::SetClaimed(const std::string& first, const std::string& last) {
  WriterLock lock(mu_);
  // A claimed device has no pending code, so the status stops offering one.
  state_.short_code.clear();
  state_.claimed_by = first + " " + last;
  state_.last_update_ms = NowMillis();
}

void ServiceBinding::SetUpdate(const updater::UpdateInfo& update) {
  WriterLock lock(mu_);
  // Replaces the whole record, including the current_version set by the constructor, so `update`
  // must carry that too.
  state_.update = update;
  state_.last_update_ms = NowMillis();
}

}  // namespace valdry::app
