// A message from the cloud, read as the connection reads it: in pieces of
// any size. The pieces must not change what is read, nor whether it fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_home.h"
#include "wsclient/decoder.h"
#include "wsclient/wsclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const auto json = qm::fuzz::text(data + 1, size - 1);

  auto whole = qm::wsclient::decodeServerMessage(json);

  qm::wsclient::ServerMessage pieced;
  qm::wsclient::MessageDecoder decoder;
  decoder.start(pieced, json.size());
  qm::Status status;
  for (std::size_t at = 0; status && at < json.size(); at += piece) {
    status = decoder.write(json.substr(at, std::min(piece, json.size() - at)));
  }
  if (status) status = decoder.finish();

  if (whole.has_value() != status.has_value()) qm::fuzz::broken("pieces changed whether it parses");
  if (whole && *whole != pieced) qm::fuzz::broken("pieces changed what was read");
  return 0;
}
