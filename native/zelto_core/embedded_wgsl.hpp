#pragma once
#include <optional>
#include <string_view>

namespace zelto {
// The text of an embedded WGSL file, looked up by its file name
// ("point_layer.wgsl"); absent when no such file was embedded.
std::optional<std::string_view> embedded_wgsl(std::string_view name);
}  // namespace zelto
