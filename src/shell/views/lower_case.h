// Text lowered as the page lowers it before comparing (the browser's Unicode lower-case
// mapping), so that the logs filter matches the same lines on both platforms.
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace valdry::shell::views {

// `text` (UTF-8) with every letter in lower case. Bytes that are not valid UTF-8 are kept as
// they are. A capital sigma at the end of a word lowers to ς, elsewhere to σ, as on the page.
std::string LowerCase(std::string_view text);

}  // namespace valdry::shell::views
