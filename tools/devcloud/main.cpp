// quillmark-devcloud: a local stand-in for the shop's cloud (see README.md).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "devcloud/admin_client.h"
#include "devcloud/cloud.h"
#include "devcloud/release.h"
#include "devcloud/server.h"

namespace {

using qm::devcloud::CloudOptions;
using qm::devcloud::ServerOptions;

constexpr const char* kUsage =
    "usage: quillmark-devcloud serve --port N [--admin-port M] [--tls-cert F --tls-key F]\n"
    "                                [--state-dir D] [--release-dir D --release-key F]\n"
    "       quillmark-devcloud admin --url http://127.0.0.1:M COMMAND [ARG...] [--field value...]\n"
    "       quillmark-devcloud release-key --out F\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int failed(const std::string& message) {
  std::fprintf(stderr, "quillmark-devcloud: %s\n", message.c_str());
  return 1;
}

// "--name value" pairs; false on a stray word, a missing value or a name
// not in known.
bool options(const std::vector<std::string>& args, const std::vector<std::string>& known,
             std::map<std::string, std::string>& out) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size() || std::find(known.begin(), known.end(), args[i]) == known.end()) return false;
    out[args[i]] = args[i + 1];
  }
  return true;
}

bool port(const std::map<std::string, std::string>& values, const std::string& name, std::uint16_t& out) {
  auto at = values.find(name);
  if (at == values.end()) return true;
  const std::string& text = at->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int serve(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  if (!options(args,
               {"--port", "--admin-port", "--tls-cert", "--tls-key", "--state-dir", "--release-dir", "--release-key"},
               values) ||
      !values.contains("--port")) {
    return usage();
  }
  ServerOptions server;
  if (!port(values, "--port", server.port) || !port(values, "--admin-port", server.adminPort)) return usage();
  server.tlsCert = values["--tls-cert"];
  server.tlsKey = values["--tls-key"];
  const CloudOptions cloudOptions{values["--state-dir"], values["--release-dir"], values["--release-key"]};

  qm::devcloud::Cloud cloud(cloudOptions);
  if (auto loaded = cloud.load(); !loaded) return failed(loaded.error().message);
  qm::devcloud::Server listener(cloud);
  auto listening = listener.listen(server);
  if (!listening) return failed(listening.error().message);
  std::printf("listening %s://127.0.0.1:%u admin http://127.0.0.1:%u\n", listening->tls ? "wss" : "ws",
              listening->port, listening->adminPort);
  std::fflush(stdout);
  listener.run(true);
  return 0;
}

int releaseKey(const std::vector<std::string>& args) {
  std::map<std::string, std::string> values;
  if (!options(args, {"--out"}, values) || !values.contains("--out")) return usage();
  auto key = qm::devcloud::loadOrCreateReleaseKey(values["--out"], true);
  if (!key) return failed(key.error().message);
  std::printf("%s\n", key->second.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "serve") return serve(args);
  if (command == "admin") return qm::devcloud::adminMain(args);
  if (command == "release-key") return releaseKey(args);
  return usage();
}
