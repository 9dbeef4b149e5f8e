#include "slate/cache_hint.hpp"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#endif

namespace qel::cache_hint {
namespace {

// CPUID 0x80000001, ECX bit 8: PREFETCHW (AMD's 3DNowPrefetch, Intel's PRFCHW).
constexpr unsigned PREFETCHW_BIT = 1u << 8;

bool has_prefetch_for_write() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & PREFETCHW_BIT) != 0;
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    int highest[4] = {};
    __cpuid(highest, static_cast<int>(0x80000000u));
    if (static_cast<unsigned>(highest[0]) < 0x80000001u) {
        return false;
    }
    int features[4] = {};
    __cpuid(features, static_cast<int>(0x80000001u));
    return (static_cast<unsigned>(features[2]) & PREFETCHW_BIT) != 0;
#else
    return true;
#endif
}

}  // namespace

const bool prefetch_for_write = has_prefetch_for_write();

}  // namespace qel::cache_hint
