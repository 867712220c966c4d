// Growable storage and the huge-page advice of memory.hpp.
#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

void advise_huge_pages(void* p, size_t n) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    if (n < 2 * huge) return;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Growable::~Growable() {
    if (mapped_)
        munmap(data_, capacity_);
    else
        std::free(data_);
}

bool Growable::reserve(size_t n, size_t cap) {
    if (n <= capacity_) return true;
    size_t grown = std::min(cap, std::max({n, 2 * capacity_, size_t(1) << 16}));
    if (grown < mapped_min) {
        void* q = std::realloc(data_, grown);
        if (!q) return false;
        data_ = static_cast<uint8_t*>(q);
        capacity_ = grown;
        return true;
    }
    // Large blocks are mapped here rather than by malloc, whose heap would copy
    // them as they grow and hand their pages back between calls: mremap moves
    // the pages, and madvise asks for huge ones.
    grown = (grown + page - 1) / page * page;
    void* q = mapped_ ? mremap(data_, capacity_, grown, MREMAP_MAYMOVE)
                      : mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) return false;
    advise_huge_pages(q, grown);
    if (!mapped_) {
        if (capacity_) std::memcpy(q, data_, capacity_);
        std::free(data_);
    }
    data_ = static_cast<uint8_t*>(q);
    capacity_ = grown;
    mapped_ = true;
    return true;
}
