/*
 * Releases the pages after all watched windows have stayed hidden for the delay. Show and hide
 * events queue a Recheck(), which starts or stops one single-shot timer, and its timeout calls
 * release_. holding_ keeps the timer from starting again until another window is shown.
 */
#include "shell/qt/page_keeper.h"

#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace valdry::shell::qt {

#ifdef VALDRY_TEST_HOOKS
std::chrono::milliseconds ReleaseDelay() {
  const char* value = std::getenv("VALDRY_TEST_PAGE_RELEASE_MS");
  if (value == nullptr || *value == '\0') return kReleaseDelay;
  char* end = nullptr;
  const long long ms = std::strtoll(value, &end, 10);
  // "200" gives 200 ms and "0" no delay; "200x" and "-1" fall back to kReleaseDelay.
  if (*end != '\0' || ms < 0) return kReleaseDelay;
  return std::chrono::milliseconds(ms);
}
#else
std::chrono::milliseconds ReleaseDelay() { return kReleaseDelay; }
#endif

PageKeeper::PageKeeper(std::chrono::milliseconds delay, std::function<void()> release,
                       QObject* parent)
    : QObject(parent), release_(std::move(release)) {
  timer_.setSingleShot(true);
  timer_.setInterval(delay);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    holding_ = false;
    release_();
  });
}

void PageKeeper::Watch(QWidget* window) {
  windows_.push_back(window);
  window->installEventFilter(this);
  // Counts a window that is already visible, whose show event came before the filter.
  Recheck();
}

bool PageKeeper::eventFilter(QObject* watched, QEvent* event) {
  // The window's visibility is settled once the event has been handled: checked right after.
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
    QTimer::singleShot(0, this, [this] { Recheck(); });
  return QObject::eventFilter(watched, event);
}

void PageKeeper::Recheck() {
  const bool any_shown =
      std::any_of(windows_.begin(), windows_.end(), [](QWidget* w) { return w->isVisible(); });
  if (any_shown) {
    holding_ = true;
    timer_.stop();
  } else if (holding_ && !timer_.isActive()) {
    // A countdown under way is not restarted, for example when another hidden window is added.
    timer_.start();
  }
}

}  // namespace valdry::shell::qt
