// TODO(devicelink): adapter onto net/mqtt once it lands.
#include "mqtt/session.h"

namespace valdry::mqtt {

std::unique_ptr<Session> NewNetSession(SessionOptions) { return nullptr; }

}  // namespace valdry::mqtt
