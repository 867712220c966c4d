// Memory-stream helpers of the vector paths that outgrow the caches: software
// prefetch ahead of the reads, and the size from which outputs bypass the caches.
#pragma once
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

// How far ahead of the element being read its stream is prefetched. With two to
// four read streams the hardware prefetchers alone leave a loop waiting on main
// memory. Of the distances measured (512 B to 4 KiB), 1 KiB (16 lines per
// stream) was as fast as any for the frame difference and the Paeth residuals
// and the fastest for the row filter costs.
constexpr uintptr_t prefetch_bytes = 1024;

// The address is formed as an integer: it may lie past the end of its block,
// where a prefetch does nothing.
inline void prefetch_ahead(const void* p) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + prefetch_bytes), _MM_HINT_T0);
}

// Outputs of at least this many bytes are written with non-temporal stores,
// which fill whole lines in write-combining buffers instead of reading every
// line before writing it: a third less memory traffic for an output that the
// caches would not keep anyway. Below it the output stays in cache for the
// caller. 32 MiB is the last-level cache that one core reaches on the machine
// measured (a core complex's L3); there, outputs of 16 MiB were read back faster
// after ordinary stores, outputs of 32 MiB as fast either way, larger ones
// faster after streaming. The figure is fixed rather than read from the system:
// the results are the same either way, and the system reports the L3 of the
// whole package (256 MiB there), not the part a core can use.
constexpr size_t stream_store_bytes = size_t(32) << 20;
