// The tray menu as every shell shows it, top to bottom: the status item and the code item
// (information only, never enabled; their texts come from SetTrayLabels), a separator, "Open
// window", "Open logs", a separator, "Quit". Texts are plain text: a shell whose menus read
// '&' as a mnemonic marker doubles it.
// Threads: constants only; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace valdry::shell::views {

enum class TrayMenuItem { kStatus, kCode, kSeparator, kOpenWindow, kOpenLogs, kQuit };

inline constexpr std::array<TrayMenuItem, 7> kTrayMenu = {
    TrayMenuItem::kStatus,     TrayMenuItem::kCode,     TrayMenuItem::kSeparator,
    TrayMenuItem::kOpenWindow, TrayMenuItem::kOpenLogs, TrayMenuItem::kSeparator,
    TrayMenuItem::kQuit};

// The two information items until the first SetTrayLabels.
inline constexpr std::string_view kInitialStatusItem = "Status: starting\u2026";
inline constexpr std::string_view kInitialCodeItem = "Short code: \u2014";

inline constexpr std::string_view kOpenWindowLabel = "Open window";
inline constexpr std::string_view kOpenLogsLabel = "Open logs";
inline constexpr std::string_view kQuitLabel = "Quit";

// A label for a menu that reads '&' as the mark of the next letter's shortcut: each '&' doubled,
// so that the label shows as it is ("Ada & Bo" stays "Ada & Bo", not "Ada _Bo").
std::string WithoutMnemonics(std::string_view label);

}  // namespace valdry::shell::views
