// Steps of the counts that the host drives (stream_on_count, ref_count).
// Neither goes below zero: a step down at zero is an unmatched call and
// counts nothing. Nothing bounds how far matched stream ons push their count
// up, so a step at the top stays there rather than wrap to a negative count;
// a link at the top is refused before it counts.
// Reentrant; the caller holds the count's lock.
#pragma once

#include <stdint.h>

namespace orlo {

// Each returns the new count.
inline int32_t count_up(int32_t &count)
{
    if (count < INT32_MAX)
        ++count;
    return count;
}

inline int32_t count_down(int32_t &count)
{
    if (count > 0)
        --count;
    return count;
}

} // namespace orlo
