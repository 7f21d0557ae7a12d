#pragma once
// A large buffer that is filled right after its allocation is faulted in page by
// page, and on 4 KiB pages that costs more than reading the file into it. Where the
// kernel leaves transparent huge pages to the program, ask for them on the still
// untouched buffer.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quennix {

namespace detail {

// Buffers below min_bytes are left alone: a few faults cost less than the advice.
inline void advise_huge_pages_for(void* data, std::size_t bytes, std::size_t min_bytes = std::size_t(8) << 20) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < min_bytes) return;
    const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // a hint: failure is harmless
#else
    (void)data;
    (void)bytes;
    (void)min_bytes;
#endif
}

}  // namespace detail

}  // namespace quennix
