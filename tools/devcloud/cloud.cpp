/*
 * Ties the registry, hub, device codes and releases together and routes main-port requests to them
 * by path and method. load() is separate from construction so that its failures can be returned.
 */
#include "devcloud/cloud.h"

namespace qm::devcloud {

Cloud::Cloud(const CloudOptions& options)
    : registry_(options.stateDir), hub_(registry_), devices_(registry_),
      releases_(options.releaseDir, options.releaseKey) {}

Status Cloud::load() {
  // A registry failure returns at once, leaving the releases unloaded.
  if (auto loaded = registry_.load(); !loaded) return loaded;
  return releases_.load();
}

std::optional<std::string> Cloud::connectShop(std::string_view target) {
  Target parsed = parseTarget(target);
  if (parsed.path != "/worker/connect") return std::nullopt;
  return parsed.query["shop"];
}

HttpAnswer Cloud::echo(const HttpRequest& request) const {
  const bool ipv6 = request.remote.find(':') != std::string::npos;
  const EchoSetting& setting = echo_[ipv6 ? 1 : 0];
  // Any mode not matched below leaves this plain answer: the caller's address with status 200.
  HttpAnswer answer = textAnswer(200, request.remote);
  if (setting.mode == "status") answer.status = setting.status;
  if (setting.mode == "body") answer.body = setting.body;
  if (setting.mode == "stall") answer.delay = std::chrono::milliseconds(setting.stallMs);
  return answer;
}

HttpAnswer Cloud::serveHttp(const HttpRequest& request) {
  Target target = parseTarget(request.target);
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  if (target.path == "/echo/ip" && get) return echo(request);
  if (target.path == "/device/start" && post) return devices_.start(request);
  if (target.path == "/device/poll" && post) return devices_.poll(request);
  if (target.path == "/worker/version" && get) return releases_.manifest(target.query["platform"]);
  constexpr std::string_view kDownload = "/download/";
  if (target.path.starts_with(kDownload) && get) return releases_.download(target.path.substr(kDownload.size()));
  // A known path with the wrong method also ends here, so POST /echo/ip gets 404.
  return errorAnswer(404, "no such endpoint");
}

}  // namespace qm::devcloud
