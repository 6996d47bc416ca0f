/*
 * Throws the Error that UniformWriter::put raises for a write past the buffer's end; `at` is the
 * absolute position in the buffer, with the writer's base included.
 */
#include "zelto_core/uniform_block.hpp"

#include <string>

namespace zelto {

void throw_uniform_out_of_bounds(std::string_view block, std::string_view field, std::size_t at, std::size_t length,
                                 std::size_t capacity) {
    throw Error("The uniform member " + std::string(block) + "." + std::string(field) + " (" + std::to_string(length) +
                " bytes at " + std::to_string(at) + ") lies beyond the end of its " + std::to_string(capacity) +
                "-byte buffer");
}

}  // namespace zelto
