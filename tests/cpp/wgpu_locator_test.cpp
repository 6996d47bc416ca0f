#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "embedded_python.hpp"
#include "zelto_bindings/py.hpp"
#include "zelto_bindings/wgpu_locator.hpp"

namespace {

TEST(WgpuLocator, FindsTheLibraryOfTheInstalledPackageFromAWorkerThread) {
    ztest::ensure_python();
    // Found lazily from a thread that does not hold the interpreter, as a
    // worker does on first GPU use.
    auto found = std::async(std::launch::async, [] { return zelto::bindings::locate_wgpu_library(); }).get();
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(*found)) << *found;
    EXPECT_NE(found->find("wgpu"), std::string::npos);
    EXPECT_NE(found->find("libwgpu_native"), std::string::npos);
    // The same library that the build found.
    if (const char* env = std::getenv("ZELTO_DERAD_WGPU_LIBRARY")) {
        EXPECT_TRUE(std::filesystem::equivalent(*found, env)) << *found << " vs " << env;
    }
    // Looking it up did not import the package.
    zelto::py::Attach attach;
    PyObject* modules = PyImport_GetModuleDict();
    EXPECT_EQ(PyDict_GetItemString(modules, "wgpu"), nullptr);
}

}  // namespace
