// Hints to the processor about shared lines a writer is about to store to.
#pragma once

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace qel::cache_hint {

// Whether this processor has a prefetch for writing (x86: PREFETCHW, which
// processors without it do not all treat as a no-op); looked up once.
extern const bool prefetch_for_write;

// Asks for the line holding `address` in a state this core may write, without
// waiting for it. A write touches several lines that the other side of a
// ping-pong read last; asked for together at the start, their transfers
// overlap instead of following one another behind each locked instruction.
// Only a hint: no effect on what any thread sees.
inline void prepare_write(const void* address) noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (prefetch_for_write) {
        asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
    }
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    if (prefetch_for_write) {
        _m_prefetchw(address);
    }
#elif defined(__GNUC__)
    __builtin_prefetch(address, 1, 3);
#else
    (void)address;
#endif
}

}  // namespace qel::cache_hint
