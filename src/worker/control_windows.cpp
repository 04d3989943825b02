#include "worker/control.h"

// Windows has no control channel: a second start only says that one runs.
namespace qm::worker {
namespace {

constexpr const char* kUnavailable = "the control channel is not available on this platform";

}  // namespace

struct ControlServer::Impl {};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() = default;

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& /*path*/, ControlActions /*actions*/,
                                                            std::chrono::milliseconds /*wait*/) {
  return fail(kUnavailable);
}

bool controlChannelAvailable() { return false; }

Result<std::string> controlChannelPath() { return fail(kUnavailable); }

Result<std::optional<std::string>> askControl(const std::string& /*path*/, std::string_view /*command*/,
                                              std::chrono::milliseconds /*wait*/) {
  return fail(kUnavailable);
}

}  // namespace qm::worker
