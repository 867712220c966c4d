// The decoder's memory policy: storage that grows by doubling, and the advice
// that lets the kernel back a large block with huge pages.
//
// What it guarantees: a Growable never holds more than the cap its caller gives
// (so a hostile stream cannot make it grow past what a request reads), a failed
// growth leaves the bytes held as they were and reports false instead of
// throwing, and everything it holds is released with it. The huge-page advice
// is a hint only: results never depend on it.
#pragma once
#include <cstddef>
#include <cstdint>

// gcc says -fsanitize=address by __SANITIZE_ADDRESS__, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ZORV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORV_ADDRESS_SANITIZER 1
#endif
#endif

// Offers the whole 2 MiB pages among the n bytes at p (memory of this process
// not yet touched, such as a large new bytes object) to the kernel as huge
// pages, whose first touch costs far less than that of as many small ones. A
// hint only, for blocks of 4 MiB and more: nothing changes where the kernel
// ignores it.
void advise_huge_pages(void* p, size_t n);

// Bytes in storage that grows by doubling: by realloc below 4 MiB (where
// malloc's heap hands the same memory to the next call), then in a mapping of
// its own, as malloc would make one, but that grows by moving its pages and is
// offered to the kernel as huge pages, whose first touch costs far less than
// that of as many small ones (NumPy does the same for its arrays from 4 MiB).
class Growable {
public:
    Growable() = default;
    ~Growable();
    Growable(const Growable&) = delete;
    Growable& operator=(const Growable&) = delete;

    uint8_t* data() const { return data_; }
    // Makes room for n bytes (n <= cap), growing to at most cap; false when
    // the memory cannot be had (the bytes held stay as they were).
    bool reserve(size_t n, size_t cap);

private:
#ifdef ZORV_ADDRESS_SANITIZER
    // Under AddressSanitizer every block stays with malloc, whose redzones catch
    // an access one byte past the end, where a mapping would catch it only past
    // its last page.
    static constexpr size_t mapped_min = SIZE_MAX, page = 4096;
#else
    static constexpr size_t mapped_min = size_t(4) << 20, page = 4096;
#endif
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
    bool mapped_ = false;
};
