// The page keeper: from a page's first show on, the web engine costs a renderer process per
// page origin (about 80 MiB PSS) besides what it keeps in the agent's own process. When every
// page window has been hidden (or never shown) for the release delay, the keeper has the
// pages released, so that an agent that sits in the tray gives the renderer's memory back;
// showing a window again builds its page afresh, and the page reads the state itself when it
// loads. (What the engine set up in the agent's process at its start stays until the process
// ends: the engine starts once per process.)
// Threads: the user-interface thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <vector>

class QWidget;

namespace valdry::shell::qt {

// Five minutes: a window reopened within that time (a glance at the claim code, the logs
// window closed and opened again) is back at once with its page as it was; after it, an idle
// tray agent has the engine's memory back, and the next show pays the engine's start, about a
// second. Test builds may shorten it (VALDRY_TEST_PAGE_RELEASE_MS).
inline constexpr std::chrono::milliseconds kReleaseDelay = std::chrono::minutes(5);

// The delay in force: kReleaseDelay, or the test builds' shortened one.
std::chrono::milliseconds ReleaseDelay();

class PageKeeper : public QObject {
 public:
  // `release` drops every page; it runs on the user-interface thread once all watched windows
  // have stayed hidden for `delay`, and again only after one was shown in between.
  PageKeeper(std::chrono::milliseconds delay, std::function<void()> release, QObject* parent);

  // Follows the showing and hiding of `window` (which outlives the keeper or is never
  // destroyed); a window not yet shown counts as hidden.
  void Watch(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Starts the countdown when every window is hidden and pages are held; stops it otherwise.
  void Recheck();

  const std::function<void()> release_;
  std::vector<QWidget*> windows_;
  QTimer timer_;
  bool holding_ = false;  // a window was shown since the last release
};

}  // namespace valdry::shell::qt
