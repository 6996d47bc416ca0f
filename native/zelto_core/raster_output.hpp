// Raster output: layers draw into one RGBA8 target on the call's device; the
// result is turned into straight alpha and read back as tightly packed rows.
#pragma once

#include <cstdint>
#include <functional>

#include "zelto_core/common.hpp"
#include "zelto_core/gpu/context.hpp"

namespace zelto {

// The format of the layered render target.
inline constexpr WGPUTextureFormat kRasterFormat = WGPUTextureFormat_RGBA8Unorm;

// The blend every pipeline drawing into the layered pass uses: colour
// src × src.a + dst × (1 − src.a), alpha src.a + dst.a × (1 − src.a).  Layers
// output straight-alpha colours; the target then holds premultiplied colour.
const WGPUBlendState& layer_blend_state();

// The one colour target of every layer pipeline: Rgba8Unorm, the blend above,
// all four channels written.  Points to static storage: put it in the
// fragment state as is (fragment.targetCount = 1; fragment.targets = &layer_color_target()).
const WGPUColorTargetState& layer_color_target();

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

}  // namespace zelto
