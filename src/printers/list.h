// The names of the printers installed on the machine (CUPS destinations on Linux, the print
// spooler's local printers and printer connections on Windows): the names a Print request
// accepts as its "printer".
// Threads: any, several at once; nothing is kept between calls.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"

namespace valdry::printers {

// The printer names without white space at either end, no empty ones, no two equal, in
// byte-wise ascending order. Never fails: a failed enumeration gives an empty list (nothing is
// logged). Blocks until the enumeration has finished or `ctx` ends.
std::vector<std::string> List(const Context& ctx = Context());

// The clean-up that List applies to the raw names of the enumeration.
std::vector<std::string> Normalize(const std::vector<std::string>& raw);

// A listing started ahead of its first use, so that loading the print system (libcups and its
// dependencies on Linux) overlaps what the start does meanwhile; on Linux that is little, as
// every other thread's creation waits while one thread is in dlopen
// (docs/notes/lazy-libraries.md). The constructor starts `list` on a thread of its own; the
// first Take returns that listing, waiting for it if needed, when it ended at most `fresh_for`
// before; any other Take lists anew on the calling thread.
// Threads: constructed on one thread; Take from any thread (one at a time: the others wait);
// the destructor waits for the early listing.
class ListAhead {
 public:
  using Clock = std::chrono::steady_clock;
  using Lister = std::function<std::vector<std::string>()>;

  ListAhead(Lister list, Clock::duration fresh_for,
            std::function<Clock::time_point()> now = &Clock::now);

  std::vector<std::string> Take();

 private:
  Lister list_;
  Clock::duration fresh_for_;
  std::function<Clock::time_point()> now_;
  Mutex mu_;
  // The early listing and when it ended; taken (invalid) after the first Take.
  std::future<std::pair<std::vector<std::string>, Clock::time_point>> early_ VALDRY_GUARDED_BY(mu_);
};

}  // namespace valdry::printers
