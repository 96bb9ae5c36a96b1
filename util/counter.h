// Steps of the signed counts that the host drives (stream_on_count,
// ref_count): nothing bounds how far unmatched calls push them, so a step
// past either end of int32_t must stay defined. Reentrant; the caller holds
// the count's lock.
#pragma once

#include <stdint.h>

namespace orlo {

// The step is taken in unsigned arithmetic, which wraps, and stored back,
// which keeps the bits: inside the range the same values as ++ and --.
// Each returns the new count.
inline int32_t count_up(int32_t &count)
{
    count = static_cast<int32_t>(static_cast<uint32_t>(count) + 1u);
    return count;
}

inline int32_t count_down(int32_t &count)
{
    count = static_cast<int32_t>(static_cast<uint32_t>(count) - 1u);
    return count;
}

} // namespace orlo
