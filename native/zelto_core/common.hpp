// Shared basic types of the engine: JSON values, byte buffers, the coroutine
// type every asynchronous operation returns, and the error that stops a call.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zelto {

// JSON values keep member order and tell integers from floats.
using Json = nlohmann::ordered_json;

// Every asynchronous operation of the engine is an Asio C++20 coroutine.
template <class T>
using Task = asio::awaitable<T>;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// A failure that stops the current call.  Its what() is the exact message that
// reaches Python (raised at once on the calling thread, or through the future).
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace zelto
