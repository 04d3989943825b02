#include <fmt/format.h>

#include "base/http.h"
#include "base/json_reader.h"
#include "selfupdate/selfupdate.h"

namespace qm::selfupdate {
namespace {

// A manifest is a few hundred bytes; a runaway body is cut here and then
// fails to decode instead of filling memory until the time-out.
constexpr std::size_t kMaxManifestBody = 1 << 20;

}  // namespace

Result<Manifest> decodeManifest(std::string_view body) {
  auto document = json::parseFirst(body);
  if (!document) return std::unexpected(document.error());
  auto reader = json::readObject(*document, "selfupdate.Manifest");
  if (!reader) return std::unexpected(reader.error());
  Manifest manifest;
  for (auto read : {reader->field("version", manifest.Version), reader->field("sha256", manifest.SHA256),
                    reader->field("signature", manifest.Signature)}) {
    if (!read) return std::unexpected(read.error());
  }
  return manifest;
}

Result<Manifest> FetchManifest(const std::string& baseUrl) {
  const http::Request request{
      .url = baseUrl + "/worker/version?platform=" + std::string(platformName()),
      .timeout = kManifestTimeout,
      .maxBody = kMaxManifestBody,
  };
  auto response = http::send(request, background());
  if (!response) return failWrap("fetch version manifest", response.error());
  if (response->status != 200) return fail(fmt::format("version manifest returned {}", response->status));
  auto manifest = decodeManifest(response->body);
  if (!manifest) return failWrap("parse version manifest", manifest.error());
  return manifest;
}

}  // namespace qm::selfupdate
