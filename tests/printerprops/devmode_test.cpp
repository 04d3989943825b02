#include "printerprops/devmode.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::printerprops {
namespace {

// A DEVMODE-shaped block: dmSize and dmDriverExtra at offsets 68 and 70.
std::string devmode(std::size_t size, unsigned dmSize, unsigned dmDriverExtra) {
  std::string block(size, 'x');
  if (size >= 72) {
    block[68] = static_cast<char>(dmSize & 0xFF);
    block[69] = static_cast<char>(dmSize >> 8);
    block[70] = static_cast<char>(dmDriverExtra & 0xFF);
    block[71] = static_cast<char>(dmDriverExtra >> 8);
  }
  return block;
}

TEST(DevmodeTest, meaningfulLengthCutsOnlyWhatTheHeaderDisowns) {
  const struct {
    std::string block;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {devmode(71, 0, 0), 71},                   // too short to hold the fields
      {devmode(72, 72, 0), 72},                  // exactly the fields
      {devmode(1000, 220, 300), 520},            // trailing slack is cut
      {devmode(1000, 0x1DC, 0x100), 0x2DC},      // both bytes of each field count
      {devmode(600, 220, 400), 600},             // claims more than there is
      {devmode(600, 0, 0), 600},                 // claims nothing
  };
  for (const auto& c : cases) EXPECT_EQ(meaningfulLength(c.block), c.length) << c.block.size();
}

}  // namespace
}  // namespace qm::printerprops
