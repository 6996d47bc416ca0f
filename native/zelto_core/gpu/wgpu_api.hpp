// The WebGPU implementation (wgpu-native), loaded at run time.  Its entry
// points are reached through one table filled with dlsym; the declarations come
// from the implementation's own headers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webgpu.h>
#include <wgpu.h>

namespace zelto::gpu {

// The entry points the engine calls, "wgpu" + name, and no others: the GPU is
// off for the process when the library lacks any of them, so an entry point
// listed but never called would only take the GPU away.  The process's one
// instance and adapter are never released (context.cpp): their release
// entries are not listed.
#define ZD_WGPU_PROCS(X)                          \
    X(CreateInstance)                             \
    X(SetLogCallback)                             \
    X(SetLogLevel)                                \
    X(InstanceRequestAdapter)                     \
    X(InstanceProcessEvents)                      \
    X(AdapterRequestDevice)                       \
    X(AdapterGetInfo)                             \
    X(AdapterInfoFreeMembers)                     \
    X(DeviceGetQueue)                             \
    X(DeviceGetLimits)                            \
    X(DevicePoll)                                 \
    X(DeviceCreateBuffer)                         \
    X(DeviceCreateTexture)                        \
    X(DeviceCreateSampler)                        \
    X(DeviceCreateShaderModule)                   \
    X(DeviceCreateBindGroupLayout)                \
    X(DeviceCreateBindGroup)                      \
    X(DeviceCreatePipelineLayout)                 \
    X(DeviceCreateRenderPipeline)                 \
    X(DeviceCreateComputePipeline)                \
    X(DeviceCreateCommandEncoder)                 \
    X(DeviceDestroy)                              \
    X(DeviceRelease)                              \
    X(QueueSubmit)                                \
    X(QueueWriteBuffer)                           \
    X(QueueWriteTexture)                          \
    X(QueueRelease)                               \
    X(BufferMapAsync)                             \
    X(BufferGetConstMappedRange)                  \
    X(BufferGetSize)                              \
    X(BufferUnmap)                                \
    X(BufferRelease)                              \
    X(TextureCreateView)                          \
    X(TextureRelease)                             \
    X(TextureViewRelease)                         \
    X(SamplerRelease)                             \
    X(ShaderModuleRelease)                        \
    X(BindGroupLayoutRelease)                     \
    X(BindGroupRelease)                           \
    X(PipelineLayoutRelease)                      \
    X(RenderPipelineRelease)                      \
    X(ComputePipelineRelease)                     \
    X(CommandEncoderBeginRenderPass)              \
    X(CommandEncoderBeginComputePass)             \
    X(CommandEncoderCopyBufferToBuffer)           \
    X(CommandEncoderCopyTextureToBuffer)          \
    X(CommandEncoderFinish)                       \
    X(CommandEncoderRelease)                      \
    X(CommandBufferRelease)                       \
    X(RenderPassEncoderSetPipeline)               \
    X(RenderPassEncoderSetBindGroup)              \
    X(RenderPassEncoderSetVertexBuffer)           \
    X(RenderPassEncoderSetViewport)               \
    X(RenderPassEncoderSetScissorRect)            \
    X(RenderPassEncoderDraw)                      \
    X(RenderPassEncoderEnd)                       \
    X(RenderPassEncoderRelease)                   \
    X(ComputePassEncoderSetPipeline)              \
    X(ComputePassEncoderSetBindGroup)             \
    X(ComputePassEncoderDispatchWorkgroups)       \
    X(ComputePassEncoderEnd)                      \
    X(ComputePassEncoderRelease)

// One member per entry point, named without the "wgpu" prefix:
// api.DeviceCreateTexture(device, &desc).
struct Api {
#define ZD_WGPU_MEMBER(name) decltype(&::wgpu##name) name = nullptr;
    ZD_WGPU_PROCS(ZD_WGPU_MEMBER)
#undef ZD_WGPU_MEMBER
};

// Finds the implementation's library file when ZELTO_DERAD_WGPU_LIBRARY is not
// set; absent when it cannot be found.  Installed by the Python module.
using LibraryLocator = std::function<std::optional<std::string>()>;
void set_library_locator(LibraryLocator locator);

// The table, loading the library when it is not loaded yet (any thread; one
// load at a time); null when the library cannot be found, loaded or lacks an
// entry point.  A process without the library simply has no GPU.  A failed
// load is not kept: the next use tries again, so that a load that failed
// while the process was short of memory does not leave it without a GPU.
const Api* try_api();

// The table of a loaded library; throws when there is none: rt::OutOfMemory
// when the last load found no room for the library, else zelto::Error.  Code
// that holds a GPU object may rely on it.
const Api& api();

// Sends the implementation's own diagnostics (warnings and errors) to the
// engine's log; called before an instance is made.
void forward_implementation_log(const Api& a);

// Why the last try could not load the library (empty when it was loaded or
// was not tried).
std::string load_failure();

// Whether the last try failed for want of memory or address space to map the
// library.
bool load_failed_for_memory();

// A WebGPU string view of a text that outlives the call it is passed to.
inline WGPUStringView sv(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }

// A text from a string view that the implementation hands over.
std::string to_string(WGPUStringView s);

}  // namespace zelto::gpu
