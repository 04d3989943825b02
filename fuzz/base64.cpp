// Strict base64: what it accepts decodes to exactly the bytes that encode
// back to the same text, apart from line breaks and the unused low bits of
// the last group, which are not checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "fuzz_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = qm::fuzz::text(data, size);
  if (qm::base64::decode(qm::base64::encode(input)) != std::string(input)) qm::fuzz::broken("encode/decode");

  auto decoded = qm::base64::decode(input);
  std::string inPlace(input);
  const bool inPlaceOk = qm::base64::decodeInPlace(inPlace).has_value();
  if (inPlaceOk != decoded.has_value() || (decoded && inPlace != *decoded)) qm::fuzz::broken("in-place differs");
  if (!decoded) return 0;

  std::string symbols(input);
  std::erase_if(symbols, [](char c) { return c == '\r' || c == '\n'; });
  const std::string again = qm::base64::encode(*decoded);
  if (again.size() != symbols.size()) qm::fuzz::broken("length differs from the text");
  // Only the last data symbol before the padding may differ.
  const std::size_t dataEnd = symbols.find_last_not_of('=');
  const std::size_t freeSymbol = dataEnd == std::string::npos ? 0 : dataEnd;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i != freeSymbol && symbols[i] != again[i]) qm::fuzz::broken("accepted a text it would not write");
  }
  return 0;
}
