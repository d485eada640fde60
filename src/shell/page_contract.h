// The native side's half of the page contract (the page's half, with what every answer and
// payload carries, is frontend/src/contract.ts): the names of the methods a page may call,
// each with what answers it, and the names of the events the pages receive. A method the
// table does not name is refused with the error "unknown method <name>".
// Threads: CallPageMethod runs on the caller's thread (the shell's user-interface thread);
// the table and the names are constants.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "shell/shell.h"

namespace valdry::shell {

// Everything a page method may reach: the service's own methods and the shell's opener of
// the logs window.
struct PageTargets {
  ExposedService service;
  std::function<void()> open_logs;
};

struct PageMethod {
  std::string_view name;
  OrderedJson (*answer)(const PageTargets& targets);
};

// The methods' names, for the native windows that call them as the page does.
namespace page_method {
inline constexpr std::string_view kGetState = "GetState";
inline constexpr std::string_view kGetLogs = "GetLogs";
inline constexpr std::string_view kOpenLogs = "OpenLogs";
}  // namespace page_method

// The methods, none with arguments. GetState: the service state; GetLogs: the log ring's
// entries, oldest first, or null; OpenLogs: opens (or shows and focuses) the logs window, null.
inline constexpr PageMethod kPageMethods[] = {
    {page_method::kGetState, [](const PageTargets& t) { return t.service.get_state(); }},
    {page_method::kGetLogs, [](const PageTargets& t) { return t.service.get_logs(); }},
    {page_method::kOpenLogs,
     [](const PageTargets& t) {
       if (t.open_logs) t.open_logs();
       return OrderedJson(nullptr);
     }},
};

// The events, with their payloads: the service state; the link status; the claim code; the
// claimer's first and last name joined by one blank; one log entry.
namespace page_event {
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kShortCode = "short_code";
inline constexpr std::string_view kClaimed = "claimed";
inline constexpr std::string_view kLog = "log";
}  // namespace page_event

// Every event name above, for whoever offers them by name (the local request channel).
inline constexpr std::string_view kPageEvents[] = {page_event::kState, page_event::kStatus,
                                                   page_event::kShortCode, page_event::kClaimed,
                                                   page_event::kLog};

// Answers one call of a page method, or the error "unknown method <name>".
Result<OrderedJson> CallPageMethod(const PageTargets& targets, std::string_view method);

}  // namespace valdry::shell
