#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/graphical_session.h"
#include "base/log.h"
#include "desktop/desktop.h"

// The module's bytes, put into the executable by the build (module_blob.cpp).
extern "C" const unsigned char qm_desktop_module_start[];
extern "C" const unsigned char qm_desktop_module_end[];

namespace qm::desktop {
namespace {

// The module goes into a sealed file in memory: nothing on disk to swap, and
// nothing that outlives the process.
Result<Fd> sealedModuleFile() {
  Fd fd(::memfd_create("quillmark-desktop", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(systemError("memfd_create", errno));
  std::string_view bytes(reinterpret_cast<const char*>(qm_desktop_module_start),
                         static_cast<std::size_t>(qm_desktop_module_end - qm_desktop_module_start));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(systemError("write the module", n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(systemError("seal the module", errno));
  }
  return fd;
}

Result<const ModuleApi*> load() {
  auto file = sealedModuleFile();
  if (!file) return std::unexpected(file.error());
  // Bound at once and kept to itself: nothing of the module's is resolved
  // later, and nothing loaded after it binds to its symbols.
  void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", file->get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(fmt::format("dlopen: {}", ::dlerror()));
  auto entry = reinterpret_cast<ModuleEntry>(::dlsym(handle, kModuleEntry));
  if (!entry) return fail(fmt::format("dlsym {}: {}", kModuleEntry, ::dlerror()));
  static const HostServices services{.logLine = log::line, .bridge = &trayui::bridge()};
  return entry(&services);
}

}  // namespace

const ModuleApi* module() {
  if (!graphicalSessionNamed()) return nullptr;
  static const ModuleApi* const loaded = [] () -> const ModuleApi* {
    auto api = load();
    if (!api) {
      log::print("desktop: the tray and the settings window can't be loaded, running without them: {}",
                 api.error().text());
      return nullptr;
    }
    return *api;
  }();
  return loaded;
}

}  // namespace qm::desktop
