// Not Boost: the allocation functions Asio's recycling allocator calls.
//
// Asio 1.22 takes the memory of everything it allocates on its own (its
// operations, the functions its executors pass on, cancellation handlers)
// through one function, detail::aligned_new, whose target is chosen when Asio
// is configured; with ASIO_HAS_BOOST_ALIGN (CMakeLists.txt) it is the Boost.Align
// pair below, which this header provides in place of Boost.  They hand out the
// run time's memory for Asio (memory_reserve.hpp), so that a step inside Asio
// that cannot fail finds memory when the heap has none.
#pragma once

#include <cstddef>

#include "zelto_core/memory_reserve.hpp"

namespace boost::alignment {

inline void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    return zelto::rt::asio_allocate(alignment, size);
}

inline void aligned_free(void* p) noexcept { zelto::rt::asio_free(p); }

}  // namespace boost::alignment
