// DeviceLink: the device's link to the cloud. It obtains MQTT credentials over HTTPS (or loads the
// stored ones), announces the device with a refresh publication, keeps one long-lived MQTT
// connection with a watchdog, retries failures with a doubling delay (5, 10, 20, 40, 80, 80 ... s),
// registers again once when the broker refuses the credentials, and runs the actions the backend
// sends. A QoS 1/2 message whose action has finished is recorded in the handled-message journal
// beside the credential file before it is acknowledged, so that the broker's redelivery of it
// after a crash is acknowledged without running it again (journal.h has the rule).
//
// Inbound messages: see delivery.h, the path from the broker's message through its envelope,
// the journal check and the action to the acknowledgement.
//
// Threads that enter a DeviceLink:
//  - the run task (Run), which also publishes the refresh and, while the long-lived connection
//    lasts, runs its watchdog until the context ends;
//  - the broker link's tasks: on-connect and connection-lost handlers, and the delivery of
//    inbound messages, one at a time (each acknowledged only after its handling returned;
//    delivery.h);
//  - any thread calling Store(), Identity(), Listening(), Node() or ActionRunning();
//  - the update task, which calls PauseMessages and ResumeMessages around the replacement of
//    the program;
//  - the thread that ends the process, which calls AwaitClose once Run's context has ended.
// One reader-writer lock guards the credentials record, the broker link and the listening flag; it
// is never held while a callback runs, a line is logged, the network is awaited or a file is
// written, so Store() and Listening() answer at once. A second lock, taken before it, orders the
// writes of the credential file. Under the first, the client asks the broker link whether its
// connection is up, which takes the link's own lock: that is the one place where the device
// link's lock and another object's nest. A third lock, taken alone, guards the pause and the
// running action, and is waited on by PauseMessages. A fourth, also taken alone, guards the
// run task's closing of the connection at its end, and is waited on by AwaitClose.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/action.h"
#include "common/broker_address.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "sysinfo/sysinfo.h"

namespace valdry::link {

// The kind of device, as the backend numbers it; the program is type 10.
enum class DeviceType : std::int64_t {};

struct Options {
  std::string app_name;       // required: credential store key and identity "app_name"
  DeviceType device_type{0};  // identity "device_type" and the publish topic's number
  bool logs = false;          // also log status changes and inbound payloads
  std::vector<std::shared_ptr<actions::Action>> actions;  // the registry's actions
  // Nothing: the broker setting (VALDRY_BROKER_URL, or VALDRY_BROKER_HOST and _PORT).
  std::optional<BrokerAddress> broker;
  std::function<void(const std::string& status)> on_status;  // "connected" / "disconnected"
  std::function<void(const std::string& first, const std::string& last)> on_claimed;
  std::function<void(const std::string& code)> on_short_code;
};

// How long the end of the process waits in AwaitClose at most: the 250 ms that closing the
// long-lived connection allows its unfinished exchanges, and 50 ms more to write the DISCONNECT.
inline constexpr std::chrono::milliseconds kCloseWait{300};

struct Dependencies;  // device_link_internal.h: the seams that the unit tests replace

class DeviceLink {
 public:
  // Fails with "AppName is required" when options.app_name is empty. Probes the identity and
  // logs "loaded action" for each action.
  static Result<std::unique_ptr<DeviceLink>> New(Options options);
  // As New, with other collaborators and timings (unit tests).
  static Result<std::unique_ptr<DeviceLink>> New(Options options, Dependencies deps);

  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Runs the loop until `ctx` ends, then returns the context's error. Call once.
  Result<void> Run(const Context& ctx);

  // A copy of the current credentials record, or nothing before the first success.
  std::optional<config::Store> Store() const;
  // The identity probed at creation.
  sysinfo::Identity Identity() const;
  // True from the on-connect handler of a connection (after its subscription) until that
  // connection is lost.
  bool Listening() const;
  // The broker node ("host:port") of the long-lived connection while it is up, else empty.
  std::string Node() const;

  // True while an action of the registry runs.
  bool ActionRunning() const;

  // Takes no more messages until ResumeMessages, and waits until the action being handled has
  // finished and its message's acknowledgement has reached the broker: the connection is
  // closed once its exchanges are complete (messages queued meanwhile stay with the broker).
  // Waits at most `bound` (the closing adds up to 2 s for the broker to close its end).
  // True when nothing was left running, false when an action still ran at the bound. Errors:
  // the end of `ctx`.
  Result<bool> PauseMessages(const Context& ctx, std::chrono::milliseconds bound);

  // Takes messages again after PauseMessages: connects afresh and subscribes.
  void ResumeMessages();

  // For the end of the process, once the context given to Run has ended: while the long-lived
  // connection is up or Run is closing it, waits until Run has closed it (DISCONNECT sent, the
  // broker's end closed) or until `ctx` ends; without a connection it returns at once. Never
  // waits for a running action: the close stops waiting for it after its grace, and the
  // action's message stays unacknowledged.
  void AwaitClose(const Context& ctx);

 private:
  class Impl;
  explicit DeviceLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace valdry::link
