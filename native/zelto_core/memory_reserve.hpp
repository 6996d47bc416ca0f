// Reserves of memory for the moments when the process has none left.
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
//
// A second, smaller reserve is kept for handing a call's outcome to Python.
// Python's allocations never reach the handler above, and the C library keeps
// the address space that the engine's work freed for its own heaps: after a
// call ran out of memory under an address-space limit, Python may find none
// for the objects that tell its caller so, although the engine's next
// allocations succeed.  That reserve is mapped directly, not taken from the
// heap, so that releasing it gives its address space back to the system.
#pragma once

#include <cstddef>

namespace zelto::rt {

// Takes the reserves that are not held (at the first call, and after they
// were spent) and installs the handler that releases the first.  Never
// throws; without memory for a reserve it stays released until a later call.
void arm_memory_reserve() noexcept;

// Whether the reserve is held now: the next allocation that finds no memory
// gets its room.
bool memory_reserve_held() noexcept;

// Throws std::bad_alloc while the reserve is spent: the check of the work of
// every call.
void throw_if_memory_low();

// Gives the reserve back, not spent, while nothing runs that could need it
// (the run time could not be built): taken from a full heap, its block lies at
// the heap's top, and held there it keeps the heap from giving back anything
// freed below it; the next call takes it again.
void drop_memory_reserve() noexcept;

// Gives the hand-over reserve back to the system: for a hand-over to Python
// that found no memory.  True when it was held.
bool release_handover_reserve() noexcept;

// The memory Asio allocates on its own (asio_hooks/boost/align/aligned_alloc.hpp):
// from the heap through operator new (so the reserve above and the calls'
// checks work for it as for every allocation), and, when the heap has none,
// from a reserve of blocks kept for Asio alone.  Asio allocates some of them
// inside steps that cannot fail (a strand scheduling itself again from a
// destructor, a completion handed to a strand from a worker's loop), where
// std::bad_alloc ends the process; those blocks are small and short-lived
// (each goes back when its operation has run), so a few thousand of them
// carry every step while the calls that ran out of memory unwind.  Null only
// when the heap has none and every block is taken, or for a block larger
// than kAsioBlockBytes or aligned beyond the default (none is here): Asio
// then throws std::bad_alloc.
void* asio_allocate(std::size_t alignment, std::size_t size) noexcept;
// Frees what asio_allocate gave.
void asio_free(void* p) noexcept;

// The sizes of the reserves.
inline constexpr std::size_t kAsioBlockBytes = 512;
inline constexpr std::size_t kAsioBlocks = 4096;
inline constexpr std::size_t kMemoryReserveBytes = std::size_t{16} << 20;
inline constexpr std::size_t kHandoverReserveBytes = std::size_t{4} << 20;

}  // namespace zelto::rt
