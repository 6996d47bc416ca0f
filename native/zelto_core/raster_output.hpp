// Raster output: layers draw into one RGBA8 target on the call's device; the
// result is turned into straight alpha and read back as tightly packed rows.
// The target's format and the colour target of the layers are gpu::kRasterFormat
// and gpu::layer_color_target() (pipeline_cache.hpp).
#pragma once

#include <cstdint>
#include <functional>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"

namespace zelto {

// Records the layers' draws into the open layered render pass (which they
// neither end nor replace), in order, each awaited before the next.
using RasterDraw = std::function<Task<void>(WGPURenderPassEncoder)>;

// Draws into a new width × height target cleared to (0, 0, 0, 0), converts it
// to straight alpha and reads it back: width × height × 4 bytes, rows from the
// top of the image, pixels R, G, B, A, with room reserved for one more byte
// (the caller's status byte).  Blocks the worker while the GPU works.  A
// cancelled call stops before the submission or the read-back with the run
// time's "operation aborted" error.
// Sizes of 0 or beyond the device's maximum texture dimension, and every error
// that the device reports, fail with a zelto::Error.
Task<Bytes> render_raster(GpuContext ctx, std::uint32_t width, std::uint32_t height, RasterDraw draw_layers);

// Bytes per row of the read-back buffer: width × 4 rounded up to 256.
std::uint64_t padded_bytes_per_row(std::uint32_t width);

// Fails (zelto::Error) for an empty output or one beyond the device's texture
// or buffer limits.
void check_raster_size(const GpuContext& ctx, std::uint32_t width, std::uint32_t height);

}  // namespace zelto
