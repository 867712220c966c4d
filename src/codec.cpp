#include "codec.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <vector>

#include "bands.hpp"
#include "byteorder.hpp"
#include "layer_stream.hpp"

namespace py = pybind11;

namespace {

// A new bytes object of n bytes whose content the caller writes before it is
// shared; pybind11 raises "Could not allocate bytes object!" on failure.
py::bytes new_bytes(size_t n, uint8_t*& p) {
    py::bytes b(nullptr, n);
    p = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b.ptr()));
    return b;
}

std::pair<const uint8_t*, size_t> bytes_view(const py::bytes& b) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) != 0) throw py::error_already_set();
    return {reinterpret_cast<const uint8_t*>(p), size_t(n)};
}

constexpr int npy_aligned = 0x0100;  // NPY_ARRAY_ALIGNED: data and strides are multiples of the item

// Planes that the kernels can read in place: rows W samples apart, samples
// adjacent, and every address a multiple of the float alignment.
bool planes_readable(const py::array& a) {
    const py::ssize_t h = a.shape(1), w = a.shape(2);
    return (a.flags() & npy_aligned) && (w <= 1 || a.strides(2) == py::ssize_t(sizeof(float))) &&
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
constexpr size_t feed_first = 64, feed_max = size_t(64) << 10, out_max = size_t(256) << 10;

struct LayerOut {
    std::vector<uint8_t> kept;  // the first min(total, keep) bytes
    uint64_t total = 0;         // bytes lzma.decompress would return
};

// Counts a piece of output and keeps what the request still reads of it.
void take(LayerOut& o, uint64_t keep, const py::handle& piece) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(piece.ptr(), &p, &n) != 0) throw py::error_already_set();
    o.total += uint64_t(n);
    const size_t have = o.kept.size();
    if (n == 0 || have >= keep) return;
    const size_t m = size_t(std::min<uint64_t>(uint64_t(n), keep - have));
    if (have + m > o.kept.capacity()) {  // doubling, but never beyond what the request reads
        const uint64_t want = std::max<uint64_t>({have + m, 2 * uint64_t(o.kept.capacity()), uint64_t(1) << 16});
        o.kept.reserve(size_t(std::min(keep, want)));
    }
    o.kept.insert(o.kept.end(), reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + m);
}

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
// the same result length and the same exceptions, keeping its first `keep`
// bytes. The layer stays in the caller's bytes object, read through views.
void decompress_layer(const py::module_& lzma, const uint8_t* p, size_t n, uint64_t keep, LayerOut& o) {
    const py::object decompressor = lzma.attr("LZMADecompressor"), lzma_error = lzma.attr("LZMAError");
    const py::str eof_name("eof"), needs_name("needs_input"), unused_name("unused_data"), call_name("decompress");
    const py::int_ out_len(out_max);
    size_t at = 0;  // where the current stream starts
    for (bool first = true;; first = false) {
        py::object d = decompressor();
        const py::object call = d.attr(call_name);
        const size_t kept0 = o.kept.size();
        const uint64_t total0 = o.total;
        size_t fed = at, piece = feed_first;
        bool eof = false, feed = true;  // a new decompressor needs input
        for (;;) {
            const size_t len = feed ? std::min(piece, n - fed) : 0;  // the first piece of a stream is not empty
            if (feed) piece = std::min(2 * piece, feed_max);         // but that of an empty layer
            py::object out;
            try {
                out = call(py::memoryview::from_memory(p + fed, py::ssize_t(len)), out_len);
            } catch (py::error_already_set& e) {
                if (first || !e.matches(lzma_error)) throw;
                o.kept.resize(kept0);  // the leftover is not a stream: ignored with its output
                o.total = total0;
                return;
            }
            fed += len;
            take(o, keep, out);
            if ((eof = truthy(d.attr(eof_name)))) break;
            feed = truthy(d.attr(needs_name));
            if (feed && fed == n) break;  // all given, and the stream goes on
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
    input.unchecked<3>();  // the dimension check comes first
    const py::ssize_t planes = input.shape(0), H = input.shape(1), W = input.shape(2);
    if (chans > planes)
        throw py::value_error("c_encode_lossy: chans is " + std::to_string(chans) + ", but the input holds only " +
                              std::to_string(planes) + " planes");
    if (H > INT_MAX || W > INT_MAX)
        throw py::value_error("c_encode_lossy: planes of " + std::to_string(H) + "x" + std::to_string(W) +
                              " samples are too large: the height and the width must be below 2^31");
    if (quality < 0 || quality > 15)  // the stream records four bits of it
        throw py::value_error("c_encode_lossy: quality is " + std::to_string(quality) + "; it must be in 0..15");
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));
    const size_t nc = chans > 0 ? size_t(chans) : 0;

    py::array_t<float> keep;  // a contiguous copy, when the planes are not
    const float* base = input.data();
    py::ssize_t plane_stride = input.strides(0) / py::ssize_t(sizeof(float));
    if (nc && !planes_readable(input)) {
        keep = py::array_t<float, py::array::c_style | py::array::forcecast | npy_aligned>(input);
        base = keep.data();
        plane_stride = H * W;
    }

    // nc <= planes, so nc*H*W floats exist in memory: every count below fits.
    const size_t sz_l1 = size_t(H / 2) * size_t(W / 2), sz_l2 = size_t(H / 4) * size_t(W / 4);
    const size_t count[3] = {nc * sz_l2, 3 * nc * sz_l2, 3 * nc * sz_l1};
    uint8_t* lp[3];
    py::bytes layer[3];
    for (int k = 0; k < 3; ++k) layer[k] = new_bytes(2 * count[k], lp[k]);
    ChannelBands cb;
    for (size_t c = 0; c < nc; ++c) {
        process_channel_to_bands(base + py::ssize_t(c) * plane_stride, int(H), int(W), cb, st.q1, st.q2, st.nf);
        for (size_t k = 0; k < 7; ++k) {
            const std::vector<int16_t>& s = cb.bands[k];
            const int l = k == 0 ? 0 : k < 4 ? 1 : 2;
            const size_t at = k == 0 ? c : k < 4 ? 3 * c + (k - 1) : 3 * c + (k - 4);  // in bands of the layer
            write_i16le(s.data(), s.size(), lp[l] + 2 * at * s.size());
        }
    }

    py::module_ lzma = py::module_::import("lzma");
    const int lvl = preset == "Extreme" ? 9 : 2;
    py::object compress = lzma.attr("compress");
    py::bytes packed[3];
    size_t total = 1;
    for (int k = 0; k < 3; ++k) {
        packed[k] = compress(layer[k], py::arg("preset") = lvl);
        layer[k] = py::bytes();  // the serialised layer is no longer needed
        const size_t n = bytes_view(packed[k]).second;
        if (n > 4294967295u) throw std::overflow_error("compressed layer is too large");
        total += 4 + n;
    }
    uint8_t* p;
    py::bytes res = new_bytes(total, p);
    *p++ = quality_byte(quality);
    for (int k = 0; k < 3; ++k) {
        const auto v = bytes_view(packed[k]);
        write_u32le(p, uint32_t(v.second));
        std::copy(v.first, v.first + v.second, p + 4);
        p += 4 + v.second;
    }
    return res;
}

py::array_t<uint8_t> c_decode_lossy(py::bytes data_bytes, int w, int h, int chans, py::dict meta) {
    const auto [data, size] = bytes_view(data_bytes);  // bytes are immutable: read in place
    int quality = 0;
    std::string err = stream_quality(data, size, quality);
    if (!err.empty()) throw py::value_error(err);
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));

    py::module_ lzma = py::module_::import("lzma");
    const bool sized = h >= 0 && w >= 0 && chans >= 0;  // else NumPy refuses the result, and nothing is kept
    LayerOut layer[3];
    const uint8_t* lp[3];
    uint64_t have[3];
    size_t offset = 1;
    for (int k = 0; k < 3; ++k) {
        size_t start = 0, length = 0;
        err = split_layer(data, size, offset, k, start, length);
        if (!err.empty()) throw py::value_error(err);
        const uint64_t keep = sized ? layer_bytes_read(h, w, chans, k) : 0;
        decompress_layer(lzma, data + start, length, keep, layer[k]);
        lp[k] = layer[k].kept.data();
        have[k] = layer[k].total / 2;  // an odd last byte belongs to no value
        offset = start + length;
    }
    if (sized) {
        err = check_layer_values(h, w, chans, have);
        if (!err.empty()) throw py::value_error(err);
    }
    py::array_t<uint8_t> result({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});  // NumPy refuses negatives

    if (result.size() == 0) return result;
    // Validated above, with h, w, chans >= 1: each layer holds the values of
    // every channel, so gh * gw and every offset below are bounded by a layer in memory.
    const int64_t gh = band_rows(h), gw = band_rows(w);
    const size_t sz_l0 = size_t(gh) * size_t(gw), sz_l1 = 4 * sz_l0;
    std::vector<float> work(reconstruct_work_floats(gw));  // reused by every channel
    uint8_t* out = result.mutable_data();
    for (int64_t c = 0; c < chans; ++c) {
        const uint8_t* band[7] = {lp[0] + 2 * c * sz_l0,          lp[1] + 2 * (3 * c) * sz_l0,
                                  lp[1] + 2 * (3 * c + 1) * sz_l0, lp[1] + 2 * (3 * c + 2) * sz_l0,
                                  lp[2] + 2 * (3 * c) * sz_l1,     lp[2] + 2 * (3 * c + 1) * sz_l1,
                                  lp[2] + 2 * (3 * c + 2) * sz_l1};
        reconstruct_channel(band, gh, gw, st.q1, st.q2, work.data(), out + c, h, w, chans);
    }
    return result;
}
