// Atomic access to pointer fields of the C records that are read without a
// lock (pavo_port.peer, port_data.paired_port). Reentrant.
#pragma once

#include <atomic>

namespace orlo {

template <typename T> inline T *load_field(T *&field)
{
    return std::atomic_ref<T *>(field).load(std::memory_order_acquire);
}

template <typename T> inline void store_field(T *&field, T *value)
{
    std::atomic_ref<T *>(field).store(value, std::memory_order_release);
}

} // namespace orlo
