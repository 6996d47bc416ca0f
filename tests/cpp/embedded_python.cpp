#include "embedded_python.hpp"

#include <mutex>
#include <stdexcept>

namespace ztest {

namespace {
std::once_flag g_once;

void start() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The project's virtual environment (its site-packages included).
    PyConfig_SetBytesString(&config, &config.program_name, ZD_TEST_PYTHON);
    PyStatus st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) throw std::runtime_error("cannot start the embedded interpreter");
    PyRun_SimpleString(
        "import asyncio, threading, contextvars\n"
        "_loop = asyncio.new_event_loop()\n"
        "threading.Thread(target=_loop.run_forever, daemon=True, name='test-loop').start()\n");
    PyEval_SaveThread();
}
}  // namespace

void ensure_python() { std::call_once(g_once, start); }

void run_python(const char* source) {
    ensure_python();
    zelto::py::Attach gil;
    if (PyRun_SimpleString(source) != 0) throw std::runtime_error(std::string("python failed: ") + source);
}

std::string eval_python(const char* expr) {
    ensure_python();
    zelto::py::Attach gil;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    zelto::py::Ref r = zelto::py::Ref::steal(PyRun_String(expr, Py_eval_input, globals, globals));
    if (!r) throw std::runtime_error("python eval failed: " + zelto::py::fetch_error_text());
    return zelto::py::str_of(r.get());
}

zelto::bindings::TaskLocalsPtr loop_locals() {
    ensure_python();
    zelto::py::Attach gil;
    PyObject* main = PyImport_AddModule("__main__");
    zelto::py::Ref loop = zelto::py::Ref::steal(PyObject_GetAttrString(main, "_loop"));
    zelto::py::Ref cv = zelto::py::Ref::steal(PyImport_ImportModule("contextvars"));
    zelto::py::Ref ctx = zelto::py::Ref::steal(PyObject_CallMethod(cv.get(), "copy_context", nullptr));
    return std::make_shared<const zelto::bindings::TaskLocals>(std::move(loop), std::move(ctx));
}

}  // namespace ztest
