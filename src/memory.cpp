// Growable storage, bytes held in place and the huge-page advice of memory.hpp.
#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

void advise_huge_pages(void* p, size_t n) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    if (n < 2 * huge) return;
    // The start rounds up and the end rounds down to 2 MiB, so only pages wholly inside the block
    // are advised: 5 MiB at address 3 MiB gives 4 to 8 MiB.
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

Growable::~Growable() { std::free(data_); }

bool Growable::reserve(size_t n, size_t cap) {
    if (n <= capacity_) return true;
    // The cap wins over doubling: from 64 KiB, a request for 70 KiB gives 128 KiB, or 100 KiB
    // under a cap of 100 KiB.
    const size_t grown = std::min(cap, std::max({n, 2 * capacity_, size_t(1) << 16}));
    void* q = std::realloc(data_, grown);  // glibc moves the pages of a block malloc mapped
    // A failed realloc leaves the old block valid, so data_ is replaced only after this check.
    if (!q) return false;
    data_ = static_cast<uint8_t*>(q);
    capacity_ = grown;
    advise_huge_pages(data_, capacity_);
    return true;
}

void HeldBytes::restart(uint64_t at) {
    runs_.clear();
    end_ = at;
}

bool HeldBytes::add(const uint8_t* p, size_t n, const std::shared_ptr<const void>& owner) {
    if (n == 0) return true;
    try {
        if (n < small_piece) {
            if (!copy_small(p, n)) return false;
        } else {
            runs_.push_back(Run{end_, p, n, owner});
        }
    } catch (std::bad_alloc&) {
        return false;
    }
    // Moved only on success, so a failed add leaves the next offset unchanged.
    end_ += n;
    return true;
}

// Appends n (< small_piece) bytes to the chunk, extending the last run when it
// ends where they go.
bool HeldBytes::copy_small(const uint8_t* p, size_t n) {
    if (chunk_bytes - chunk_used_ < n) {
        // Runs in the previous chunk share its ownership and keep it alive.
        chunk_ = std::shared_ptr<uint8_t>(new uint8_t[chunk_bytes], std::default_delete<uint8_t[]>());
        chunk_used_ = 0;
    }
    uint8_t* to = chunk_.get() + chunk_used_;
    // After drop_after has shortened the last run, its end no longer meets `to`, so a new run
    // starts.
    if (!runs_.empty() && runs_.back().owner == chunk_ && runs_.back().p + runs_.back().n == to)
        runs_.back().n += n;
    else
        runs_.push_back(Run{end_, to, n, chunk_});
    std::memcpy(to, p, n);
    chunk_used_ += n;
    return true;
}

void HeldBytes::drop_after(uint64_t count) {
    while (!runs_.empty() && runs_.back().at >= count) runs_.pop_back();
    // A run of 50 bytes at 100 cut at 120 keeps 20.
    if (!runs_.empty() && runs_.back().at + runs_.back().n > count) runs_.back().n = size_t(count - runs_.back().at);
    end_ = std::min(end_, count);
}

const uint8_t* HeldBytes::span(uint64_t at, size_t n, uint8_t* scratch) const {
    // Steps back from the first run starting after `at`: with runs at 0, 5000 and 9000, offset
    // 6000 gives the second, 1000 bytes in. An offset before the first run would step outside the
    // vector.
    auto r = std::upper_bound(runs_.begin(), runs_.end(), at, [](uint64_t a, const Run& x) { return a < x.at; }) - 1;
    size_t in = size_t(at - r->at);
    if (in + n <= r->n) return r->p + in;
    for (uint8_t* o = scratch; n; ++r, in = 0) {  // the runs that follow each other hold the rest
        const size_t m = std::min(n, r->n - in);
        std::memcpy(o, r->p + in, m);
        o += m;
        n -= m;
    }
    return scratch;
}
