// Shared basic types of the engine: JSON values, byte buffers, the coroutine
// type every asynchronous operation returns, and the error that stops a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace zelto {

// Every asynchronous operation of the engine is an Asio C++20 coroutine.
template <class T>
using Task = asio::awaitable<T>;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// An allocator whose value-less construction leaves the element as it is: a
// vector of it resizes without first zeroing memory that is about to be
// overwritten whole (decoded array elements, for instance).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose resize leaves new elements uninitialised: the writer must
// set every one of them.
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// JSON values keep member order and tell integers from floats.  Their binary
// values (the engine's flat numeric arrays) are blocks that are not zeroed
// when made: their maker writes every byte.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, std::allocator, nlohmann::adl_serializer,
                                  UninitVector<std::uint8_t>>;

}  // namespace zelto

// Destroying a JSON value of the engine allocates nothing and takes the same
// stack at any depth of nesting (json_parse.cpp).  The library's own destroy
// first moves a non-empty array's or object's elements onto a stack on the
// heap; with no memory left that throws inside a destructor, which ends the
// process, and a call that ran out of memory lets its descriptions go while
// it unwinds.  Declared with the type, so that every file that uses the type
// uses this one.
template <>
void zelto::Json::json_value::destroy(zelto::Json::value_t t);

namespace zelto {

// Whether `v` is the string `s`.  Compare JSON values with strings through
// this: the library's own comparison makes a JSON string of `s` first, an
// allocation inside a noexcept operator, where finding no memory ends the
// process.  The comparisons below are deleted for that reason.
inline bool is_text(const Json& v, std::string_view s) noexcept {
    return v.is_string() && v.get_ref<const std::string&>() == s;
}
// (J is deduced, so that nothing converts to Json to match them.)
template <class J, class S>
concept JsonAndText =
    std::is_same_v<J, Json> && !std::is_same_v<S, std::nullptr_t> && std::is_convertible_v<const S&, std::string_view>;
template <class J, class S>
    requires JsonAndText<J, S>
bool operator==(const J&, const S&) = delete;
template <class S, class J>
    requires JsonAndText<J, S>
bool operator==(const S&, const J&) = delete;
template <class J, class S>
    requires JsonAndText<J, S>
bool operator!=(const J&, const S&) = delete;
template <class S, class J>
    requires JsonAndText<J, S>
bool operator!=(const S&, const J&) = delete;

// A failure that stops the current call.  Its message() is the exact message
// that reaches Python (raised at once on the calling thread, or through the
// future), NUL characters included; what() ends at the first NUL.
struct Error : std::runtime_error {
    explicit Error(const std::string& message)
        : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
    explicit Error(const char* message) : Error(std::string(message)) {}
    const std::string& message() const noexcept { return *message_; }

private:
    std::shared_ptr<const std::string> message_;  // shared: copying an exception must not throw
};

// The whole message of an exception: an Error's message(), else what().
inline std::string message_of(const std::exception& e) {
    if (const auto* z = dynamic_cast<const Error*>(&e)) return z->message();
    return e.what();
}

}  // namespace zelto
