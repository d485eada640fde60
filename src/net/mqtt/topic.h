// Topic names, topic filters and how a filter matches a name.
#pragma once

#include <string_view>

#include "common/error.h"

namespace valdry::net::mqtt {

// A name a message is published to: 1..65535 bytes of valid UTF-8 without '+' or '#'.
// The error says what is wrong ("topic name is empty", ...).
Result<void> ValidateTopicName(std::string_view name);

// A subscription filter: 1..65535 bytes of valid UTF-8 where '+' fills a whole level and
// '#' only the whole last level.
Result<void> ValidateTopicFilter(std::string_view filter);

// True when the valid `filter` matches the valid `name`. Wildcards at the first level do not
// match names that start with '$'.
bool TopicMatches(std::string_view filter, std::string_view name);

}  // namespace valdry::net::mqtt
