#pragma once

#include <cstdint>
#include <functional>

namespace qm::bench {

// Runs work in a forked child and gives how far the child's resident memory
// rose above what it held just before: its high-water mark during work less
// its resident size before, in bytes. work runs once unmeasured first, and
// freed heap is returned before the measured run, so that work can neither
// hide its needs in memory left over nor be charged for mapping in code.
// Throws when the child fails.
std::int64_t peakGrowth(const std::function<void()>& work);

}  // namespace qm::bench
