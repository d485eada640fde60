/*
 * Links each wrapping error to a shared, immutable cause, and searches that chain by kind.
 */
#include "common/error.h"

namespace valdry {

Error::Error(std::string text, std::string kind) : text_(std::move(text)), kind_(std::move(kind)) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  // Reads the cause's text before the next line moves the cause away.
  Error wrapped(std::string(prefix) + ": " + cause.text_);
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // An empty kind matches nothing.
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace valdry
