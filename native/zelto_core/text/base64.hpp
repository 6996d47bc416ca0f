// Standard base64 (the alphabet with "+" and "/", padded with "="), as data
// URLs carry binary content.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelto::text {

// The base64 text of `bytes`: four characters for every three bytes, the last
// group padded with "=".
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace zelto::text
