#pragma once

namespace zelto::bindings {
// Lets the GPU code find the WebGPU library inside the installed `wgpu`
// package.  Does no work now: the package is looked up on first GPU use.
void install_wgpu_locator();
}  // namespace zelto::bindings
