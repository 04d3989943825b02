#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

// The byte form of a print settings block on CUPS: the magic "QMPO", a
// version byte (1), then each option as name length, name, value length,
// value (lengths 32-bit little-endian), names in ascending byte order.
namespace qm::printerprops {

using Options = std::map<std::string, std::string>;

std::string encodeOptions(const Options& options);

// Failures read "invalid print settings block: reason".
Result<Options> decodeOptions(std::string_view block);

}  // namespace qm::printerprops
