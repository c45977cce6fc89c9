/*
 * Two reference decoders built on libjpeg-turbo turn JPEG bytes into raw component planes with no
 * upsampling. One uses the TurboJPEG YUV-planes call, the other libjpeg's raw-data interface, and
 * both return an empty optional on failure instead of stopping the process. On the libjpeg path,
 * library errors longjmp back to a setjmp in libjpeg_raw_planes. All decoding work, with its C++
 * containers, happens in a separate noinline function, so the jump skips no frame that calls
 * setjmp with live objects in it.
 */
#include "reference.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <turbojpeg.h>

namespace velmora::codec::testing {

// Reads the header to learn the size and subsampling, sizes each plane with tjPlaneWidth and
// tjPlaneHeight, then decodes straight into those buffers. The handle is destroyed on every return
// path.
std::optional<RawPlanes> turbo_planes(const std::vector<std::uint8_t>& jpeg) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return std::nullopt;
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(handle, data, size, &width, &height, &subsamp, &colorspace) != 0) {
        tjDestroy(handle);
        return std::nullopt;
    }
    RawPlanes out;
    out.width = width;
    out.height = height;
    // A grey JPEG gives one plane, and every other subsampling is decoded as three.
    const int count = subsamp == TJSAMP_GRAY ? 1 : 3;
    unsigned char* ptrs[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    out.planes.resize(static_cast<std::size_t>(count));
    for (int c = 0; c < count; ++c) {
        auto& p = out.planes[static_cast<std::size_t>(c)];
        p.width = tjPlaneWidth(c, width, subsamp);
        p.height = tjPlaneHeight(c, height, subsamp);
        p.samples.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
        ptrs[c] = p.samples.data();
        // The stride equals the plane width, so the samples are packed with no row padding, as
        // RawPlanes requires.
        strides[c] = p.width;
    }
    const int rc =
        tjDecompressToYUVPlanes(handle, data, size, ptrs, width, strides, height, TJFLAG_ACCURATEDCT);
    tjDestroy(handle);
    if (rc != 0) return std::nullopt;
    return out;
}

namespace {
// base must stay the first member: libjpeg hands back info->err pointing at base, and on_error
// casts that pointer to the whole ErrorManager.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
// Replaces libjpeg's default error_exit, which would end the process. It returns control to the
// setjmp point with value 1.
void on_error(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
}  // namespace

// The decode itself, outside the function that calls setjmp (no C++ objects live across it).
__attribute__((noinline)) void raw_decode(jpeg_decompress_struct& info, const std::vector<std::uint8_t>& jpeg,
                                          RawPlanes& out) {
    // Each plane is padded to whole block columns and whole iMCU rows, because jpeg_read_raw_data
    // always writes complete 8×8 blocks.
    std::vector<std::vector<std::uint8_t>> padded;  // MCU-padded planes
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    // Raw output must be requested after jpeg_read_header and before jpeg_start_decompress. The
    // islow DCT matches TJFLAG_ACCURATEDCT on the TurboJPEG path.
    info.raw_data_out = TRUE;
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&info);
    const int n = info.num_components;
    out.width = static_cast<int>(info.image_width);
    out.height = static_cast<int>(info.image_height);
    // Each call reads one iMCU row: the largest vertical factor × 8 rows. For 4:2:0 that is 16
    // luma rows and 8 rows of each chroma plane.
    const int mcu_rows = static_cast<int>(info.max_v_samp_factor) * DCTSIZE;
    std::vector<int> pw(static_cast<std::size_t>(n)), ph(static_cast<std::size_t>(n));
    padded.resize(static_cast<std::size_t>(n));
    // Rounds up. For example, 1080 rows in 16-row iMCUs gives 68 reads, so the padded luma plane
    // is 68 × 16 = 1088 rows.
    const int total_imcu = (out.height + mcu_rows - 1) / mcu_rows;
    for (int c = 0; c < n; ++c) {
        const auto& comp = info.comp_info[c];
        pw[static_cast<std::size_t>(c)] = static_cast<int>(comp.width_in_blocks) * DCTSIZE;
        // Each component's padded height is the iMCU count times its own rows per iMCU. Its padded
        // width comes from width_in_blocks.
        ph[static_cast<std::size_t>(c)] = total_imcu * comp.v_samp_factor * DCTSIZE;
        padded[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(pw[static_cast<std::size_t>(c)]) *
                                                   static_cast<std::size_t>(ph[static_cast<std::size_t>(c)]));
    }
    for (int imcu = 0; imcu < total_imcu; ++imcu) {
        // Row pointers are rebuilt for every iMCU. Each points v consecutive rows into the padded
        // plane, starting at row imcu × v.
        std::vector<std::vector<JSAMPROW>> rows(static_cast<std::size_t>(n));
        // Room for up to four components, the most libjpeg's raw-data call is given here.
        JSAMPARRAY arrays[4];
        for (int c = 0; c < n; ++c) {
            const int v = info.comp_info[c].v_samp_factor * DCTSIZE;
            auto& r = rows[static_cast<std::size_t>(c)];
            r.resize(static_cast<std::size_t>(v));
            for (int i = 0; i < v; ++i) {
                r[static_cast<std::size_t>(i)] =
                    padded[static_cast<std::size_t>(c)].data() +
                    static_cast<std::size_t>(imcu * v + i) *
                        static_cast<std::size_t>(pw[static_cast<std::size_t>(c)]);
            }
            arrays[c] = r.data();
        }
        jpeg_read_raw_data(&info, arrays, static_cast<JDIMENSION>(mcu_rows));
    }
    out.planes.resize(static_cast<std::size_t>(n));
    // Only downsampled_width × downsampled_height is copied out of each padded plane, so the block
    // padding is dropped. The h and v factors are filled in only on this path.
    for (int c = 0; c < n; ++c) {
        const auto& comp = info.comp_info[c];
        auto& p = out.planes[static_cast<std::size_t>(c)];
        p.width = static_cast<int>(comp.downsampled_width);
        p.height = static_cast<int>(comp.downsampled_height);
        p.h = comp.h_samp_factor;
        p.v = comp.v_samp_factor;
        p.samples.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
        for (int y = 0; y < p.height; ++y) {
            std::memcpy(
                p.samples.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width),
                padded[static_cast<std::size_t>(c)].data() +
                    static_cast<std::size_t>(y) * static_cast<std::size_t>(pw[static_cast<std::size_t>(c)]),
                static_cast<std::size_t>(p.width));
        }
    }
    jpeg_finish_decompress(&info);
}

std::optional<RawPlanes> libjpeg_raw_planes(const std::vector<std::uint8_t>& jpeg) {
    jpeg_decompress_struct info;
    ErrorManager err;
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    // The result lives on the heap, not as a local that raw_decode changes between setjmp and a
    // possible longjmp.
    auto out = std::make_unique<RawPlanes>();
    RawPlanes* result = out.get();
    // A nonzero return means on_error jumped back. The partly used decompress struct is destroyed
    // and nothing is returned.
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    raw_decode(info, jpeg, *result);
    jpeg_destroy_decompress(&info);
    // Moves the filled planes out. The heap block itself is freed when out goes out of scope.
    return std::move(*result);
}

}  // namespace velmora::codec::testing
