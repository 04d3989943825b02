#pragma once

#include <cstddef>
#include <string_view>

// Windows print settings blocks (DEVMODE), as a spooler hands them out: the
// public structure, whose dmSize and dmDriverExtra fields (16-bit
// little-endian at offsets 68 and 70) give the part that means something,
// then whatever the buffer held beyond it.
namespace qm::printerprops {

// dmSize + dmDriverExtra for a block of at least 72 bytes; the whole block
// when it is shorter, or when that sum is 0 or larger than the block.
std::size_t meaningfulLength(std::string_view block);

}  // namespace qm::printerprops
