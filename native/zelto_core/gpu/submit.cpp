#include "zelto_core/gpu/submit.hpp"

#include <atomic>
#include <string>

#include "zelto_core/common.hpp"

namespace zelto::gpu {

namespace {

struct ReadBackState {
    std::atomic<bool> done{false};
    std::atomic<bool> ok{false};
};

void on_read_back_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
    auto* state = static_cast<ReadBackState*>(userdata1);
    state->ok.store(status == WGPUMapAsyncStatus_Success);
    state->done.store(true);
}

// Unmaps a mapped buffer when it goes, whether its bytes were read or reading
// them failed.
class MappedRange {
public:
    explicit MappedRange(WGPUBuffer buffer) : buffer_(buffer) {}
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    ~MappedRange() { api().BufferUnmap(buffer_); }

private:
    WGPUBuffer buffer_;
};

}  // namespace

void submit_and_read(const GpuContext& ctx, CommandEncoder encoder, Buffer read_back, std::string_view failure,
                     const ReadMapped& read) {
    ctx.check_stopped();
    const Api& a = api();
    // Releasing a buffer whose mapping is pending completes the mapping: the
    // state is declared before the buffer, so that the buffer goes first.
    ReadBackState state;
    const Buffer buffer = std::move(read_back);
    const std::uint64_t size = a.BufferGetSize(buffer.get());
    // The cancellation is checked before the commands are finished: a
    // finished command buffer released without being submitted keeps the
    // device (its driver threads and memory) alive for good.  An error made
    // while recording fails the call here, before anything is submitted.
    WGPUCommandBufferDescriptor command_desc = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
    CommandBuffer commands(a.CommandEncoderFinish(encoder.get(), &command_desc));
    ctx.check_errors();

    // From the submission until the read-back has waited for it (declared
    // after the buffer: the turn ends before the buffer is released).
    QueueTurn turn(ctx);
    WGPUCommandBuffer submitted[] = {commands.get()};
    a.QueueSubmit(ctx.queue, 1, submitted);
    ctx.check_errors();

    ctx.check_stopped();
    WGPUBufferMapCallbackInfo callback = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    callback.mode = WGPUCallbackMode_AllowSpontaneous;
    callback.callback = &on_read_back_mapped;
    callback.userdata1 = &state;
    a.BufferMapAsync(buffer.get(), WGPUMapMode_Read, 0, static_cast<std::size_t>(size), callback);
    ctx.check_errors();
    // The mapping completes in a poll once the submitted work has ended.  (The
    // poll's "queue empty" answer can come before that, so only the mapping's
    // own end is waited for.)
    if (!await_device(ctx.device, [&](bool) { return state.done.load(); })) work_never_ended(ctx.errors);
    ctx.check_errors();
    if (!state.done.load() || !state.ok.load()) throw Error(std::string(failure));
    turn.finished();

    const auto* mapped =
        static_cast<const std::uint8_t*>(a.BufferGetConstMappedRange(buffer.get(), 0, static_cast<std::size_t>(size)));
    const MappedRange unmap(buffer.get());
    if (!mapped) throw Error(std::string(failure));
    read(std::span<const std::uint8_t>(mapped, static_cast<std::size_t>(size)));
}

}  // namespace zelto::gpu
