// A reserve of memory for the moments when the process has none left.
//
// Some of what a call's work runs may not throw: Asio starts awaited
// operations, posts completions and resumes strands inside noexcept steps,
// and nlohmann::json allocates while it destroys a document.  When memory runs
// out there, std::bad_alloc would end the process instead of failing the call.
// The reserve is a block held for such moments: the first allocation that
// finds no memory releases it and succeeds (it may be one of those steps), and
// from then on every call fails with std::bad_alloc at its next check (each
// asynchronous operation it awaits or starts), so the calls unwind with the
// reserve's room for the steps that cannot fail.  The reserve is taken again
// when a call starts and memory allows.
#pragma once

#include <cstddef>

namespace zelto::rt {

// Takes the reserve when it is not held (at the first call, and after it was
// spent) and installs the handler that releases it.  Never throws; without
// memory for the reserve it stays released until a later call.
void arm_memory_reserve() noexcept;

// Throws std::bad_alloc while the reserve is spent: the check of the work of
// every call.
void throw_if_memory_low();

// The size of the reserve.
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{16} << 20;

}  // namespace zelto::rt
