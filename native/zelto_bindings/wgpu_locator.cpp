// Finds wgpu-native inside the installed `wgpu` Python package: its
// resources/libwgpu_native*.so.  The package is located with
// importlib.util.find_spec, which does not import it.
#include "zelto_bindings/wgpu_locator.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "zelto_bindings/py.hpp"
#include "zelto_core/gpu/wgpu_api.hpp"

namespace zelto::bindings {

namespace {

// The library file in one package directory.
std::optional<std::string> library_in(const std::filesystem::path& package_dir) {
    namespace fs = std::filesystem;
    // With the error code, a missing resources directory gives an empty result instead of an
    // exception.
    std::error_code ec;
    const fs::path resources = package_dir / "resources";
    std::vector<std::string> found;
    for (fs::directory_iterator it(resources, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Accepts libwgpu_native-debug.so, for example, but not libwgpu_native.so.1, as the name
        // must end in .so.
        if (name.rfind("libwgpu_native", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0)
            found.push_back(it->path().string());
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the choice repeatable. The release library
    // still wins over a debug one that sorts before it.
    std::sort(found.begin(), found.end());
    for (const auto& f : found)
        if (f.size() >= 25 && f.compare(f.size() - 25, 25, "libwgpu_native-release.so") == 0) return f;
    return found.front();
}

// The package directories of `wgpu`; interpreter attached.
std::vector<std::string> wgpu_package_dirs() {
    // A failing step returns what was gathered so far and may leave a Python error set, which the
    // caller must clear.
    std::vector<std::string> dirs;
    py::Ref util = py::Ref::steal(PyImport_ImportModule("importlib.util"));
    if (!util) return dirs;
    py::Ref spec = py::Ref::steal(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
    if (!spec || spec.get() == Py_None) return dirs;
    py::Ref locations = py::Ref::steal(PyObject_GetAttrString(spec.get(), "submodule_search_locations"));
    // None for a plain module, which has no package directory.
    if (!locations || locations.get() == Py_None) return dirs;
    py::Ref iter = py::Ref::steal(PyObject_GetIter(locations.get()));
    if (!iter) return dirs;
    // PyIter_Next returns null both at the end and on an error, and either ends the loop.
    while (py::Ref item = py::Ref::steal(PyIter_Next(iter.get()))) {
        std::string dir;
        if (py::utf8_of(item.get(), dir)) dirs.push_back(std::move(dir));
    }
    return dirs;
}

}  // namespace

std::optional<std::string> locate_wgpu_library() {
    if (!py::interpreter_alive()) return std::nullopt;
    std::vector<std::string> dirs;
    {
        // The scope ends this attachment before the directories are searched; only plain strings
        // leave it.
        py::Attach attach;
        if (!attach) return std::nullopt;
        // Keep whatever error the attached thread had pending.
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* pending = PyErr_GetRaisedException();
        // The lookup starts with no error pending. Its own errors are cleared before the earlier
        // one is put back, so a missing package leaves no trace in the caller.
        dirs = wgpu_package_dirs();
        PyErr_Clear();
        PyErr_SetRaisedException(pending);
#else
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        dirs = wgpu_package_dirs();
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
#endif
    }
    // The first directory that holds a library wins, in the package's own search order.
    for (const auto& d : dirs)
        if (auto lib = library_in(d)) return lib;
    return std::nullopt;
}

void install_wgpu_locator() { gpu::set_library_locator(&locate_wgpu_library); }

}  // namespace zelto::bindings
