#include "zelto_core/png.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "zelto_core/address_space.hpp"

namespace zelto::png {

namespace {

// What the callbacks share with the encoder.  Plain data only: libpng leaves
// its frames with longjmp, which must not skip a destructor.
struct WriteState {
    Bytes* out = nullptr;
    bool out_of_memory = false;
    char error[256] = {};
    char warning[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
    std::snprintf(st->error, sizeof st->error, "%s", message ? message : "unknown error");
    png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
    auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
    // The first warning explains the error that usually follows it.
    if (st->warning[0] == '\0') std::snprintf(st->warning, sizeof st->warning, "%s", message ? message : "");
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
    try {
        st->out->insert(st->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        st->out_of_memory = true;
    } catch (const std::length_error&) {
        st->out_of_memory = true;
    }
    // Outside the handler: png_error leaves this frame with longjmp.
    if (st->out_of_memory) png_error(png, "out of memory for the encoded image");
}

void on_flush(png_structp) {}

// The encoder's memory (libpng's and zlib's) comes from operator new, as the
// engine's does: a block that finds none is marked, so that the failure is
// told as a want of memory and not as an encoder error ("insufficient
// memory", "Out of memory").
png_voidp on_allocate(png_structp png, png_alloc_size_t size) {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        static_cast<WriteState*>(png_get_mem_ptr(png))->out_of_memory = true;
        return nullptr;
    }
}

void on_free(png_structp, png_voidp p) { ::operator delete(p); }

// The part that libpng may leave with longjmp; false on failure.  Every
// object here is trivially destructible.
bool write_image(png_structp png, png_infop info, png_bytepp rows, std::uint32_t width, std::uint32_t height) {
    if (setjmp(png_jmpbuf(png))) return false;
    // PNG itself allows sides up to 2^31 - 1; the library's default limit is lower.
    png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

Bytes encode_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    const std::uint64_t expected = std::uint64_t(width) * height * 4u;
    if (rgba.size() != expected)
        throw Error("PNG encode error: the raster holds " + std::to_string(rgba.size()) + " bytes, expected " +
                    std::to_string(expected) + " for " + std::to_string(width) + "x" + std::to_string(height) +
                    " RGBA pixels");

    Bytes out;
    WriteState st;
    st.out = &out;
    // Row pointers only for a raster that has rows; libpng refuses an empty
    // image before it reads any.
    std::vector<png_bytep> rows;
    if (width > 0 && height > 0) {
        rows.resize(height);
        const std::size_t stride = std::size_t(width) * 4u;
        for (std::uint32_t r = 0; r < height; ++r)
            rows[r] = const_cast<png_bytep>(rgba.data() + std::size_t(r) * stride);
    }

    png_structp png =
        png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning, &st, on_allocate, on_free);
    if (!png) {
        if (st.out_of_memory) throw rt::OutOfMemory("out of memory: the PNG encoder could not be created");
        throw Error("PNG encode error: the encoder could not be created");
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        if (st.out_of_memory) throw rt::OutOfMemory("out of memory: the PNG encoder could not be created");
        throw Error("PNG encode error: the encoder could not be created");
    }
    png_set_write_fn(png, &st, on_write, on_flush);
    const bool ok = write_image(png, info, rows.empty() ? nullptr : rows.data(), width, height);
    png_destroy_write_struct(&png, &info);
    if (!ok) {
        std::string message = "PNG encode error: ";
        message += st.error;
        if (st.warning[0] != '\0') {
            message += " (";
            message += st.warning;
            message += ")";
        }
        if (st.out_of_memory) throw rt::OutOfMemory("out of memory: " + message);
        throw Error(message);
    }
    return out;
}

}  // namespace zelto::png
