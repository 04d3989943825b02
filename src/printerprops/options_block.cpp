#include "printerprops/options_block.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace qm::printerprops {
namespace {

constexpr std::string_view kMagic = "QMPO";
constexpr char kVersion = 1;

void putText(std::string& out, std::string_view text) {
  auto size = static_cast<std::uint32_t>(text.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  out.append(text);
}

std::optional<std::string_view> takeText(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i) {
    size |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
  }
  in.remove_prefix(4);
  if (in.size() < size) return std::nullopt;
  auto text = in.substr(0, size);
  in.remove_prefix(size);
  return text;
}

std::unexpected<Error> invalid(std::string_view reason) {
  return fail(fmt::format("invalid print settings block: {}", reason));
}

}  // namespace

std::string encodeOptions(const Options& options) {
  std::string out(kMagic);
  out.push_back(kVersion);
  for (const auto& [name, value] : options) {
    putText(out, name);
    putText(out, value);
  }
  return out;
}

Result<Options> decodeOptions(std::string_view block) {
  if (!block.starts_with(kMagic) || block.size() < kMagic.size() + 1) return invalid("unknown format");
  if (block[kMagic.size()] != kVersion) {
    return invalid(fmt::format("version {} is not supported", static_cast<unsigned char>(block[kMagic.size()])));
  }
  std::string_view rest = block.substr(kMagic.size() + 1);
  Options options;
  while (!rest.empty()) {
    auto name = takeText(rest);
    auto value = name ? takeText(rest) : std::nullopt;
    if (!value) return invalid("cut short");
    // CUPS keeps options as C strings: a NUL would silently cut one short.
    if (name->empty() || name->find('\0') != std::string_view::npos || value->find('\0') != std::string_view::npos) {
      return invalid("malformed option");
    }
    if (!options.emplace(*name, *value).second) return invalid(fmt::format("option {} repeats", *name));
  }
  return options;
}

}  // namespace qm::printerprops
