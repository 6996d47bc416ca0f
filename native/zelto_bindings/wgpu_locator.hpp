#pragma once

#include <optional>
#include <string>

namespace zelto::bindings {
// Lets the GPU code find the WebGPU library inside the installed `wgpu`
// package.  Does no work now: the package is looked up on first GPU use.
void install_wgpu_locator();

// The library inside the installed `wgpu` package, found as the installed
// locator finds it (any thread; attaches the interpreter); absent when the
// interpreter is gone or the package or its library is missing.
std::optional<std::string> locate_wgpu_library();
}  // namespace zelto::bindings
