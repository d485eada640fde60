// Credential provisioning: the stored record, or new credentials from the cloud's
// device-initialisation endpoint.
#include <fmt/format.h>

#include "applog/log.h"
#include "common/settings.h"
#include "link/device_link_impl.h"
#include "link/identity_map.h"

namespace valdry::link {

Result<void> DeviceLink::Impl::ensureCredentials(const Context& ctx) {
  if (config::Exists(opts.app_name)) {
    auto loaded = config::Load(opts.app_name);
    if (!loaded.ok()) return Error::Wrap("load config", loaded.error());
    const std::string user = loaded->username;
    setStore(std::move(*loaded));
    applog::Info("loaded credentials", {{"user", user}});
    return Ok();
  }

  applog::Info("requesting MQTT credentials");
  net::http::Request request;
  request.url = "https://" + GetSettings().init_host + "/api/device/init/?" +
                DeviceInitQuery(identityMap(identity));
  if (auto valid = net::http::ValidateUrl(request.url); !valid.ok()) return valid.error();
  // Only a 200 answer's body is read; an error page is not.
  auto response = deps.http->Fetch(ctx, request, kMaxInitAnswerBytes);
  if (!response.ok()) {
    // A body that breaks off on the way is an answer that cannot be decoded.
    if (response.error().Is(net::http::kErrBody)) {
      return Error::Wrap("decode init response", response.error());
    }
    return Error::Wrap("device init", response.error());
  }
  if (response->status != 200)
    return Error(fmt::format("device init: status {}", response->status));
  // Only the first JSON value counts; whatever follows it is not read.
  auto fresh = config::Decode(response->body, /*allow_trailing=*/true);
  if (!fresh.ok()) return Error::Wrap("decode init response", fresh.error());
  const std::string user = fresh->username;
  {
    MutexLock file(file_mu_);
    if (auto saved = deps.save_store(*fresh, opts.app_name); !saved.ok()) {
      return Error::Wrap("save credentials", saved.error());
    }
    setStore(std::move(*fresh));
  }
  applog::Info("stored credentials", {{"user", user}});
  return Ok();
}

}  // namespace valdry::link
