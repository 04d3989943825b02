#include "worker/autostart_switch.h"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

#include "autostart/autostart.h"

namespace qm::worker {

std::optional<int> runAutostartSwitch(std::span<char* const> args) {
  if (args.size() < 2 || std::string_view(args[1]) != "--autostart") return std::nullopt;
  const std::string_view value = args.size() == 3 ? std::string_view(args[2]) : std::string_view();
  if (value != "on" && value != "off") {
    fmt::print(stderr, "usage: quillmark-worker --autostart on|off\n");
    return 2;
  }
  if (auto set = value == "on" ? autostart::Enable() : autostart::Disable(); !set) {
    fmt::print(stderr, "autostart: {}\n", set.error().text());
    return 1;
  }
  auto enabled = autostart::IsEnabled();
  if (!enabled) {
    fmt::print(stderr, "autostart: {}\n", enabled.error().text());
    return 1;
  }
  fmt::print("autostart: {}\n", *enabled ? "on" : "off");
  std::fflush(stdout);
  return 0;
}

}  // namespace qm::worker
