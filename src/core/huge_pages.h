#pragma once
// A large buffer that is filled right after its allocation is faulted in page by
// page, and on 4 KiB pages that costs more than the work that fills it; when such
// buffers come and go many times (the blocks of an iterative solve), every new
// one is also unmapped and faulted in again from many threads at once, and the
// kernel's memory-map lock becomes the bottleneck. Where the kernel leaves
// transparent huge pages to the program, ask for them on the still untouched
// buffer (one fault per 2 MiB instead of per 4 KiB).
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
    if (data == nullptr || bytes < min_bytes) return;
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

// A work vector of n entries: storage it must newly allocate is advised onto
// huge pages before the vector fills it. Growing it drops its contents (work
// arrays are overwritten before they are read).
template <typename Vector>
void resize_work_vector(Vector& v, std::size_t n) {
    if (v.capacity() < n) {
        Vector fresh;
        fresh.reserve(n);
        detail::advise_huge_pages_for(fresh.data(), n * sizeof(typename Vector::value_type));
        v.swap(fresh);
    }
    v.resize(n);
}

}  // namespace quennix
