#include "codec_bindings.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "binding_helpers.hpp"
#include "codec.hpp"
#include "layer_stream.hpp"
#include "validators.hpp"

namespace py = pybind11;
using bind::raise_if;

namespace {

// A new bytes object of n bytes whose content the caller writes before it is
// shared; pybind11 raises "Could not allocate bytes object!" on failure.
py::bytes new_bytes(size_t n, uint8_t*& p) {
    py::bytes b(nullptr, n);
    p = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr()));
    advise_huge_pages(p, n);  // its pages are still untouched
    return b;
}

std::pair<const uint8_t*, size_t> bytes_view(const py::bytes& b) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) != 0) throw py::error_already_set();
    return {reinterpret_cast<const uint8_t*>(p), size_t(n)};
}

// Planes that the kernels can read in place: rows W samples apart, samples
// adjacent, and every address a multiple of the float alignment.
bool planes_readable(const py::array& a) {
    const py::ssize_t h = a.shape(1), w = a.shape(2);
    return (a.flags() & bind::npy_aligned) && (w <= 1 || a.strides(2) == py::ssize_t(sizeof(float))) &&
           (h <= 1 || a.strides(1) == w * py::ssize_t(sizeof(float)));
}

// Layer decompression, bounded by the request. A layer holds one or more
// concatenated .xz or legacy .lzma streams, read as lzma.decompress reads them:
// one LZMADecompressor per stream, each fed where the previous one stopped; an
// LZMAError in any stream but the first ends the layer and drops that stream's
// output; input that runs out inside a stream is an error. Here the input goes
// in pieces that start small for every stream and double up to feed_max, so the
// data a decompressor hands back at the end of a stream is at most about twice
// what that stream took (runs of tiny streams stay linear), and the output comes
// in pieces of at most out_max bytes, of which only the first `keep` bytes are
// kept; the rest are counted and dropped.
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

bool truthy(const py::object& v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

[[noreturn]] void raise_object(const py::object& type, const char* text) {
    PyErr_SetObject(type.ptr(), type(text).ptr());
    throw py::error_already_set();
}

// Decompresses the n bytes at p exactly as lzma.decompress(bytes) would, with
// the same result length and the same exceptions, handing its bytes to `o` in
// order. The layer stays in the caller's bytes object, read through views.
void decompress_layer(const py::module_& lzma, const uint8_t* p, size_t n, LayerSink& o) {
    const py::object decompressor = lzma.attr("LZMADecompressor"), lzma_error = lzma.attr("LZMAError");
    const py::str eof_name("eof"), needs_name("needs_input"), unused_name("unused_data"), call_name("decompress");
    const py::int_ out_len(out_max);
    constexpr size_t none = SIZE_MAX;
    size_t at = 0;  // where the current stream starts
    for (bool first = true;; first = false) {
        const uint64_t total0 = o.total();
        const bool may_retry = at < n && p[at] != xz_first_byte;
        size_t merge_from = none, merge_to = 0;  // the one piece of a second run
        uint64_t given = 0;                      // bytes of this stream handed on; a second run repeats them
        size_t fed = at;
        bool eof = false;
        py::object d;
        for (bool done = false; !done;) {  // one run of the stream, or two
            d = decompressor();
            const py::object call = d.attr(call_name);
            size_t piece = feed_first;
            size_t last = none, before = none;  // starts of the last two pieces given
            uint64_t made = 0;                  // bytes of this stream in this run
            bool feed = true;  // a new decompressor needs input
            fed = at;
            for (;;) {
                size_t len = 0;
                if (feed) {  // the first piece of a stream is not empty, but that of an empty layer
                    len = fed == merge_from ? merge_to - fed : std::min(piece, n - fed);
                    piece = std::min(2 * piece, feed_max);
                    if (len) std::tie(before, last) = std::make_pair(last, fed);
                }
                py::object out;
                try {
                    out = call(py::memoryview::from_memory(p + fed, py::ssize_t(len)), out_len);
                } catch (py::error_already_set& e) {
                    if (!e.matches(lzma_error)) throw;
                    if (may_retry && merge_from == none && before != none) {
                        merge_from = before;
                        merge_to = fed + len + std::min(feed_max, n - (fed + len));  // at most n
                        break;  // and run again
                    }
                    o.drop_after(total0);
                    if (first) throw;
                    return;  // the leftover is not a stream: ignored with its output
                }
                fed += len;
                const auto got = bytes_view(out);
                const size_t seen = size_t(std::min<uint64_t>(got.second, given > made ? given - made : 0));
                made += got.second;
                if (got.second > seen) o.take(got.first + seen, got.second - seen);
                given = std::max(given, made);
                if ((eof = truthy(d.attr(eof_name)))) {
                    done = true;
                } else {
                    feed = truthy(d.attr(needs_name));
                    done = feed && fed == n;  // all given, and the stream goes on
                }
                if (done && made < given)
                    throw std::runtime_error("c_decode_lossy: lzma decodes a stream differently when fed again");
                if (done) break;
            }
        }
        if (!eof) raise_object(lzma_error, "Compressed data ended before the end-of-stream marker was reached");
        const size_t unused = size_t(py::len(d.attr(unused_name)));
        if (unused > fed - at) throw std::runtime_error("c_decode_lossy: lzma reports more unused data than it was given");
        at = fed - unused;
        if (at == n) return;
    }
}

}  // namespace

py::bytes c_encode_lossy(py::array_t<float> input, int chans, int quality, std::string preset, py::dict meta) {
    bind::require_ndim<3>(input);
    const py::ssize_t planes = input.shape(0), H = input.shape(1), W = input.shape(2);
    raise_if(encode_args_error(chans, planes, H, W, quality));
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));
    const int64_t nc = std::max(chans, 0);

    py::array_t<float> keep;  // a contiguous copy, when the planes are not
    const float* base = input.data();
    py::ssize_t plane_stride = input.strides(0) / py::ssize_t(sizeof(float));
    if (nc && !planes_readable(input)) {
        keep = py::array_t<float, py::array::c_style | py::array::forcecast | bind::npy_aligned>(input);
        base = keep.data();
        plane_stride = H * W;
    }

    // nc <= planes, so nc*H*W floats exist in memory: every layer's size fits.
    const StreamLayout layout = StreamLayout::of_planes(H, W, nc);
    uint8_t* lp[3];
    py::bytes layer[3];
    for (int k = 0; k < 3; ++k) layer[k] = new_bytes(size_t(2 * layout.layer_values(k)), lp[k]);
    encode_layers(base, plane_stride, H, W, layout, st, lp);

    py::module_ lzma = py::module_::import("lzma");
    const int lvl = preset == "Extreme" ? 9 : 2;
    py::object compress = lzma.attr("compress");
    py::bytes packed[3];
    const uint8_t* pp[3];
    size_t pn[3];
    for (int k = 0; k < 3; ++k) {
        packed[k] = compress(layer[k], py::arg("preset") = lvl);
        layer[k] = py::bytes();  // the serialised layer is no longer needed
        std::tie(pp[k], pn[k]) = bytes_view(packed[k]);
        if (pn[k] > 4294967295u) throw std::overflow_error("compressed layer is too large");
    }
    uint8_t* p;
    py::bytes res = new_bytes(stream_bytes(pn), p);
    write_stream(quality, pp, pn, p);
    return res;
}

py::array_t<uint8_t> c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta) {
    const uint8_t* data;  // bytes are immutable: read in place
    size_t size;
    std::tie(data, size) = bytes_view(data_bytes);
    int quality = 0;
    raise_if(stream_quality(data, size, quality));
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));

    py::module_ lzma = py::module_::import("lzma");
    const bool sized = h >= 0 && w >= 0 && chans >= 0;  // else NumPy refuses the result, and nothing is kept
    const StreamLayout layout = StreamLayout::of_image(sized ? h : 0, sized ? w : 0, sized ? chans : 0);
    LayerBytes kept[2] = {LayerBytes(layout.layer_bytes(0)), LayerBytes(layout.layer_bytes(1))};
    uint64_t have[3];
    size_t offset = 1;
    auto next_layer = [&](int k, LayerSink& sink) {
        size_t start = 0, length = 0;
        raise_if(split_layer(data, size, offset, k, start, length));
        decompress_layer(lzma, data + start, length, sink);
        have[k] = sink.total() / 2;  // an odd last byte belongs to no value
        offset = start + length;
    };
    next_layer(0, kept[0]);
    next_layer(1, kept[1]);

    // Layer 2 is rebuilt into the image as it arrives when the request can be
    // served from layers 0 and 1. The image is made when its first strip is
    // ready; if there is no memory for it (or a buffer), layer 2 is only counted
    // and the error waits until every exception that comes first has had its turn.
    const bool rebuild = sized && h > 0 && w > 0 && chans > 0 && have[0] >= layout.layer_values(0) &&
                         have[1] >= layout.layer_values(1);
    py::array_t<uint8_t> result;
    std::unique_ptr<py::error_already_set> refused;  // NumPy's error for the image
    ChannelStream rest(rebuild, layout, st, h, w, kept[0].data(), kept[1].data(), [&]() -> uint8_t* {
        try {
            result = py::array_t<uint8_t>({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});
            return result.mutable_data();
        } catch (py::error_already_set& e) {
            refused = std::make_unique<py::error_already_set>(std::move(e));
        } catch (std::bad_alloc&) {
        }
        return nullptr;
    });
    next_layer(2, rest);
    if (sized) raise_if(layer_values_error(h, w, chans, have));
    if (!rebuild) return py::array_t<uint8_t>({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});  // empty, or NumPy refuses negatives
    if (rest.failure() == ChannelStream::Failure::image && refused) throw std::move(*refused);
    if (rest.failure() != ChannelStream::Failure::none) throw std::bad_alloc();
    if (!rest.done()) throw std::logic_error("c_decode_lossy: a strip of the image was not rebuilt");
    return result;
}
