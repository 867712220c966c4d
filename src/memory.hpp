// The decoder's memory policy: storage that grows by doubling through malloc,
// bytes held in place where their owner put them, and the advice that lets the
// kernel back a large block with huge pages.
//
// What it guarantees: a Growable never holds more than the cap its caller gives
// and a HeldBytes no more than what it is given (so a hostile stream cannot make
// either grow past what a request reads), a failed growth leaves what is held
// as it was and reports false instead of throwing, everything held is released
// with its holder, and all of it comes from malloc. The huge-page advice is a
// hint only: results never depend on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Offers the whole 2 MiB pages among the n bytes at p (memory of this process
// not yet touched, such as a large new bytes object) to the kernel as huge
// pages, whose first touch costs far less than that of as many small ones. A
// hint only, for blocks of 4 MiB and more: nothing changes where the kernel
// ignores it.
void advise_huge_pages(void* p, size_t n);

// Bytes in storage that grows by doubling, all of it malloc's: a caller's heap
// settings (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_) reach it, so that
// with them the next call reuses the same pages. Blocks of 4 MiB and more are
// offered to the kernel as huge pages, as NumPy does for its arrays. Under
// AddressSanitizer the same holds, and malloc's redzones catch an access one
// byte past the end (a mapping of its own would catch it only past its last page).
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
    uint8_t* data_ = nullptr;
    size_t capacity_ = 0;
};

// Bytes that some owner keeps in place: n bytes at p, readable for as long as
// a copy of `owner` lives (an empty owner: for as long as whoever hands the
// bytes over says).
struct Piece {
    const uint8_t* p;
    size_t n;
    std::shared_ptr<const void> owner;
};

// Bytes of a stream held where they arrived, from a first offset on: the pieces
// that hold them, each at its place in the stream, with no copy. A piece of fewer
// than small_piece bytes is copied instead into a chunk of the holder's own, where
// such pieces in a row make one run; so however finely the stream is cut, what is
// held costs at most its bytes, one piece beyond them and small change per run
// (every run of another piece holds small_piece bytes or more).
class HeldBytes {
public:
    static constexpr size_t small_piece = 4096, chunk_bytes = size_t(64) << 10;

    // Forgets every byte; the next one added lies at offset `at`.
    void restart(uint64_t at);
    // Holds the n bytes at p, kept alive by `owner`, as those from end() on;
    // false, holding nothing more, when memory runs out.
    bool add(const uint8_t* p, size_t n, const std::shared_ptr<const void>& owner);
    // Forgets the bytes from offset `count` on.
    void drop_after(uint64_t count);
    uint64_t end() const { return end_; }
    // The n bytes from offset `at` (all of them held): in place when one run
    // holds them, else copied into `scratch` (room for n bytes), which is returned.
    const uint8_t* span(uint64_t at, size_t n, uint8_t* scratch) const;

private:
    struct Run {
        uint64_t at;
        const uint8_t* p;
        size_t n;
        std::shared_ptr<const void> owner;
    };
    bool copy_small(const uint8_t* p, size_t n);

    std::vector<Run> runs_;
    uint64_t end_ = 0;
    std::shared_ptr<uint8_t> chunk_;  // where small pieces go
    size_t chunk_used_ = chunk_bytes;
};
