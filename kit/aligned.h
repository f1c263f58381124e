// Fresh memory that starts on a boundary, as a huge page or a page table's
// span of memory does.
#ifndef KIT_ALIGNED_H
#define KIT_ALIGNED_H

#include <cstdint>

// bytes of fresh() memory whose start is a multiple of boundary, a power of
// two; null when it is refused.
char *aligned(std::uint64_t bytes, std::uint64_t boundary);

#endif
