// The two lossy codec functions of the module: their arguments, the lzma calls and the result objects
// around the pure codec code.
#include "codec_bindings.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "binding_helpers.hpp"
#include "codec.hpp"
#include "layer_stream.hpp"
#include "lzma_feed.hpp"
#include "memory.hpp"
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

// Planes that the kernels can read in place: rows W samples apart, samples
// adjacent, and every address a multiple of the float alignment.
bool planes_readable(const py::array& a) {
    const py::ssize_t h = a.shape(1), w = a.shape(2);
    return (a.flags() & bind::npy_aligned) && (w <= 1 || a.strides(2) == py::ssize_t(sizeof(float))) &&
           (h <= 1 || a.strides(1) == w * py::ssize_t(sizeof(float)));
}

// The three layers of a stream read in turn, each decompressed into its sink.
struct LayerReader {
    py::module_ lzma;
    const uint8_t* data;
    size_t size;
    size_t offset = 1;  // past the quality byte
    uint64_t have[3] = {};  // values of each layer: an odd last byte belongs to no value

    void next(int k, LayerSink& sink) {
        size_t start = 0, length = 0;
        raise_if(split_layer(data, size, offset, k, start, length));
        decompress_layer(lzma, data + start, length, sink);
        have[k] = sink.total() / 2;
        offset = start + length;
    }
};

// The decoder's result, made when its first strip is ready. NumPy's error for
// it is kept, to be raised once the layers are read.
struct ResultImage {
    explicit ResultImage(std::vector<py::ssize_t> s) : shape(std::move(s)) {}

    std::vector<py::ssize_t> shape;
    py::array_t<uint8_t> array;
    std::unique_ptr<py::error_already_set> refused;

    uint8_t* make() {
        try {
            array = py::array_t<uint8_t>(shape);
            return array.mutable_data();
        } catch (py::error_already_set& e) {
            refused = std::make_unique<py::error_already_set>(std::move(e));
        } catch (std::bad_alloc&) {
        }
        return nullptr;
    }

    // The image, once `rest` has rebuilt all of it; else the error that stopped it.
    py::array_t<uint8_t> result(const ChannelStream& rest) {
        if (rest.failure() == ChannelStream::Failure::image && refused) throw std::move(*refused);
        if (rest.failure() != ChannelStream::Failure::none) throw std::bad_alloc();
        if (!rest.done()) throw std::logic_error("c_decode_lossy: a strip of the image was not rebuilt");
        return array;
    }
};

}  // namespace

py::bytes c_encode_lossy(py::array_t<float> input, int chans, int quality, std::string preset, py::dict meta) {
    bind::require_ndim<3>(input);
    const py::ssize_t planes = input.shape(0), H = input.shape(1), W = input.shape(2);
    raise_if(encode_args_error(chans, planes, H, W, quality));
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));
    const int64_t nc = std::max(chans, 0);

    // A copy when strided: the fused analysis loads adjacent samples of two rows four lanes at a time.
    py::array_t<float> keep;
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
        std::tie(pp[k], pn[k]) = bind::bytes_view(packed[k]);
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
    std::tie(data, size) = bind::bytes_view(data_bytes);
    int quality = 0;
    raise_if(stream_quality(data, size, quality));
    const QualitySteps st = quality_steps(quality, meta.contains("bit10"));

    LayerReader read{py::module_::import("lzma"), data, size};
    const bool sized = h >= 0 && w >= 0 && chans >= 0;  // else NumPy refuses the result, and nothing is kept
    const StreamLayout layout = StreamLayout::of_image(sized ? h : 0, sized ? w : 0, sized ? chans : 0);
    LayerBytes kept[2] = {LayerBytes(layout.layer_bytes(0)), LayerBytes(layout.layer_bytes(1))};
    read.next(0, kept[0]);
    read.next(1, kept[1]);

    // Layer 2 is rebuilt into the image as it arrives when the request can be
    // served from layers 0 and 1. The image is made when its first strip is
    // ready; if there is no memory for it (or a buffer), layer 2 is only counted
    // and the error waits until every exception that comes first has had its turn.
    const bool rebuild = sized && h > 0 && w > 0 && chans > 0 && read.have[0] >= layout.layer_values(0) &&
                         read.have[1] >= layout.layer_values(1);
    ResultImage image({py::ssize_t(h), py::ssize_t(w), py::ssize_t(chans)});
    ChannelStream rest(rebuild, layout, st, h, w, kept[0], kept[1], [&] { return image.make(); });
    read.next(2, rest);
    if (sized) raise_if(layer_values_error(h, w, chans, read.have));
    if (!rebuild) return py::array_t<uint8_t>(image.shape);  // empty, or NumPy refuses negatives
    return image.result(rest);
}
