// A layer fed to lzma's decompressors stream by stream and piece by piece
// (lzma_feed.hpp).
#include "lzma_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "binding_helpers.hpp"

namespace py = pybind11;

namespace {

// Layer decompression, bounded by the request. A layer holds one or more
// concatenated .xz or legacy .lzma streams, read as lzma.decompress reads them:
// one LZMADecompressor per stream, each fed where the previous one stopped; an
// LZMAError in any stream but the first ends the layer and drops that stream's
// output; input that runs out inside a stream is an error. Here the input goes
// in pieces that start small for every stream and double up to feed_max, so the
// data a decompressor hands back at the end of a stream is at most about twice
// what that stream took (runs of tiny streams stay linear), and the output comes
// in pieces of at most out_max bytes.
//
// Where the input is cut matters to one decoder. liblzma's .lzma decoder (5.4)
// accepts an end marker after a recorded size only within the call that
// produced the last recorded byte: when the input of that call ends inside the
// marker, the next call takes the rest of the marker for corrupt data ("Corrupt
// input data"), where lzma.decompress, which hands over the whole layer,
// accepts the stream. The marker takes at most 17 bytes of input (16 modelled
// bits of at most 6.05 bits each, as no probability falls below 31/2048, and 26
// direct bits), less than a piece (every piece but the last of a layer holds at
// least feed_first bytes); so the cut that broke it is the start of the last
// piece given (or being drained), and the marker began in the piece before.
// Hence a stream that is not .xz (.xz chunks forbid the marker, and its
// decoders carry all their state from call to call) that fails after such a
// cut is decoded once more, fed as before up to the start of that earlier
// piece, then in one piece that reaches a whole piece past the failure (at most
// 3 * feed_max bytes), and only that second run's error counts. It repeats the
// first run's output, which is dropped and taken again: at most the stream's
// own time once more.
constexpr size_t feed_first = 64, feed_max = size_t(64) << 10, out_max = size_t(32) << 10;
constexpr uint8_t xz_first_byte = 0xFD;
constexpr size_t none = SIZE_MAX;

bool truthy(const py::object& v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

[[noreturn]] void raise_object(const py::object& type, const char* text) {
    PyErr_SetObject(type.ptr(), type(text).ptr());
    throw py::error_already_set();
}

// Keeps `o` alive while a copy of the result lives. The decoder's call holds
// the interpreter lock throughout, also where the last copy goes.
std::shared_ptr<const void> keep_alive(const py::object& o) {
    PyObject* p = o.inc_ref().ptr();
    return std::shared_ptr<const void>(p, [](const void* q) { Py_DECREF(static_cast<PyObject*>(const_cast<void*>(q))); });
}

// One stream of the layer, from byte `at`: run once, or twice after a cut end marker.
struct Stream {
    size_t at;
    uint64_t total0;                         // the layer's bytes handed on before it
    bool may_retry;                          // not .xz
    size_t merge_from = none, merge_to = 0;  // the one piece of a second run
    uint64_t given = 0;                      // bytes of this stream handed on; a second run repeats them
};

// One run of a stream: its decompressor and how far it has been fed.
struct Run {
    py::object d, call;
    size_t fed = 0, piece = feed_first;
    size_t last = none, before = none;  // starts of the last two pieces given
    uint64_t made = 0;                  // bytes of this stream in this run
    bool feed = true;                   // a new decompressor needs input
};

// How a run ended: at the stream's end, with all input given and the stream
// going on, to be run again, or with the layer ended by a failing later stream.
enum class Ended { eof, input, again, failed };

class LayerFeed {
public:
    LayerFeed(const py::module_& lzma, const uint8_t* p, size_t n, LayerSink& o)
        : decompressor_(lzma.attr("LZMADecompressor")), error_(lzma.attr("LZMAError")), p_(p), n_(n), o_(o) {}

    // Every stream of the layer in turn.
    void run() {
        for (bool first = true;; first = false) {
            Stream s{at_, o_.total(), at_ < n_ && p_[at_] != xz_first_byte};
            Run r;
            Ended e;
            while ((e = run_once(s, r, first)) == Ended::again) {
            }
            if (e == Ended::failed) return;  // the leftover is not a stream: ignored with its output
            if (e == Ended::input)
                raise_object(error_, "Compressed data ended before the end-of-stream marker was reached");
            const size_t unused = size_t(py::len(r.d.attr(unused_name_)));
            if (unused > r.fed - s.at)
                throw std::runtime_error("c_decode_lossy: lzma reports more unused data than it was given");
            at_ = r.fed - unused;
            if (at_ == n_) return;
        }
    }

private:
    // A new decompressor fed from the stream's start until it ends or fails.
    Ended run_once(Stream& s, Run& r, bool first) {
        r = Run{};
        r.d = decompressor_();
        r.call = r.d.attr(call_name_);
        r.fed = s.at;
        for (;;) {
            const size_t len = next_len(s, r);
            py::object out;
            try {
                out = r.call(py::memoryview::from_memory(p_ + r.fed, py::ssize_t(len)), out_len_);
            } catch (py::error_already_set& e) {
                if (!e.matches(error_)) throw;
                if (s.may_retry && s.merge_from == none && r.before != none) {
                    s.merge_from = r.before;
                    s.merge_to = r.fed + len + std::min(feed_max, n_ - (r.fed + len));  // at most n
                    return Ended::again;
                }
                o_.drop_after(s.total0);
                if (first) throw;
                return Ended::failed;
            }
            r.fed += len;
            hand_on(s, r, out);
            const bool eof = truthy(r.d.attr(eof_name_));
            if (!eof) r.feed = truthy(r.d.attr(needs_name_));
            if (eof || (r.feed && r.fed == n_)) {  // the end, or all given and the stream goes on
                if (r.made < s.given)
                    throw std::runtime_error("c_decode_lossy: lzma decodes a stream differently when fed again");
                return eof ? Ended::eof : Ended::input;
            }
        }
    }

    // The length of the next piece: none while the decompressor drains what it
    // has; the first piece of a stream is not empty, but that of an empty layer.
    size_t next_len(const Stream& s, Run& r) const {
        if (!r.feed) return 0;
        const size_t len = r.fed == s.merge_from ? s.merge_to - r.fed : std::min(r.piece, n_ - r.fed);
        r.piece = std::min(2 * r.piece, feed_max);
        if (len) std::tie(r.before, r.last) = std::make_pair(r.last, r.fed);
        return len;
    }

    // Hands on the bytes of `out` that an earlier run has not handed on already.
    void hand_on(Stream& s, Run& r, const py::object& out) {
        const auto got = bind::bytes_view(out);
        const size_t seen = size_t(std::min<uint64_t>(got.second, s.given > r.made ? s.given - r.made : 0));
        r.made += got.second;
        if (got.second > seen) o_.take(Piece{got.first + seen, got.second - seen, keep_alive(out)});
        s.given = std::max(s.given, r.made);
    }

    const py::object decompressor_, error_;
    const py::str eof_name_{"eof"}, needs_name_{"needs_input"}, unused_name_{"unused_data"}, call_name_{"decompress"};
    const py::int_ out_len_{out_max};
    const uint8_t* p_;
    size_t n_;
    LayerSink& o_;
    size_t at_ = 0;  // where the current stream starts
};

}  // namespace

void decompress_layer(const py::module_& lzma, const uint8_t* p, size_t n, LayerSink& o) {
    LayerFeed(lzma, p, n, o).run();
}
