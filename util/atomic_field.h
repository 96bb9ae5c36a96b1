// Atomic access to pointer fields of the C records that are read without a
// lock (pavo_port.peer, port_data.paired_port). Reentrant.
// The compiler's builtins rather than std::atomic_ref: the stage includes no
// C++ library header, so that it needs no C++ runtime.
#pragma once

namespace orlo {

template <typename T> inline T *load_field(T *&field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T> inline void store_field(T *&field, T *value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

} // namespace orlo
