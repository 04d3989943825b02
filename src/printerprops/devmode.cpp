#include "printerprops/devmode.h"

namespace qm::printerprops {
namespace {

constexpr std::size_t kSizeOffset = 68;
constexpr std::size_t kDriverExtraOffset = 70;
constexpr std::size_t kFieldsEnd = 72;

std::size_t u16At(std::string_view block, std::size_t offset) {
  return static_cast<std::size_t>(static_cast<unsigned char>(block[offset])) |
         static_cast<std::size_t>(static_cast<unsigned char>(block[offset + 1])) << 8;
}

}  // namespace

std::size_t meaningfulLength(std::string_view block) {
  if (block.size() < kFieldsEnd) return block.size();
  const std::size_t length = u16At(block, kSizeOffset) + u16At(block, kDriverExtraOffset);
  if (length == 0 || length > block.size()) return block.size();
  return length;
}

}  // namespace qm::printerprops
