#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "zelto_core/bindings/py.hpp"
#include "zelto_core/bindings/wgpu_locator.hpp"

namespace {

// The test's interpreter: the project's virtual environment, where `wgpu` is
// installed.  Started once, never finalised; released for other threads.
void ensure_interpreter() {
    if (Py_IsInitialized()) return;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyConfig_SetBytesString(&config, &config.program_name, ZD_TEST_PYTHON);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    ASSERT_FALSE(PyStatus_Exception(status));
    PyEval_SaveThread();
}

TEST(WgpuLocator, FindsTheLibraryOfTheInstalledPackageFromAWorkerThread) {
    ensure_interpreter();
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
