// The one way GPU work reaches a queue: a command buffer is submitted, waited
// for and its results read back in one operation, which takes the software
// adapter's queue turn (context.hpp, QueueTurn) itself.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"

namespace zelto::gpu {

// Receives the mapped bytes of a read-back buffer (its whole size); they are
// valid only during the call.
using ReadMapped = std::function<void(std::span<const std::uint8_t>)>;

// Finishes `encoder` and submits its commands to `ctx`'s queue, waits for
// them, maps `read_back` (a MapRead buffer they fill) and hands its bytes to
// `read`, then unmaps it.  From just before the submission until the wait
// has ended the queue turn is held, so that on a software adapter no other
// device executes meanwhile; when the operation fails half-way the turn waits
// for the queue to drain before it is given back.  Blocks the calling thread
// (never call it with a co_await pending in the caller's scope of the turn).
//
// Throws the run time's "operation aborted" error when the work was cancelled
// (before the submission and before the read-back), zelto::Error with the
// implementation's message when the device reported an error or was lost,
// and zelto::Error(`failure`) when the buffer cannot be mapped.
void submit_and_read(const GpuContext& ctx, CommandEncoder encoder, Buffer read_back, std::string_view failure,
                     const ReadMapped& read);

}  // namespace zelto::gpu
