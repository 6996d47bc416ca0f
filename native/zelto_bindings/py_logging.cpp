#include "zelto_bindings/py_logging.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zelto_core/log.hpp"

namespace zelto::bindings {

namespace {

int python_level(log::Level l) {
    switch (l) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        default: return 10;
    }
}

std::string logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            out.push_back('.');
            ++i;
        } else {
            out.push_back(target[i]);
        }
    }
    return out;
}

// Loggers and their per-level enabled answers, cached per name for the life of
// the process.  The objects are never released: the sink outlives the module.
class PythonSink {
public:
    explicit PythonSink(PyObject* logging) : logging_(logging) {}

    void forward(const log::Record& r) {

        std::string name = logger_name(r.target);
        int level = python_level(r.level);
        py::Attach gil;
        if (!gil) return;
        PyObject* logger = nullptr;
        bool enabled = false;
        int cached = -1;
        {
            // Python is never called with the lock held.
            std::lock_guard<std::mutex> lk(mu_);
            auto it = loggers_.find(name);
            if (it != loggers_.end()) {
                logger = it->second.logger;
                auto lv = it->second.enabled.find(level);
                if (lv != it->second.enabled.end()) cached = lv->second ? 1 : 0;
            }
        }
        if (cached >= 0) {
            forward_enabled(logger, cached == 1, name, level, r);
            return;
        }
        if (!logger) {
            logger = PyObject_CallMethod(logging_, "getLogger", "s#", name.data(), (Py_ssize_t)name.size());
            if (!logger) {
                PyErr_Clear();
                return;
            }
            std::lock_guard<std::mutex> lk(mu_);
            auto [it, inserted] = loggers_.try_emplace(name, Entry{logger, {}});
            if (!inserted) {
                Py_DECREF(logger);
                logger = it->second.logger;
            }
        }
        PyObject* ans = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
        if (!ans) {
            PyErr_Clear();
            return;
        }
        int truth = PyObject_IsTrue(ans);
        Py_DECREF(ans);
        if (truth < 0) {
            PyErr_Clear();
            return;
        }
        enabled = truth == 1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            loggers_[name].enabled.emplace(level, enabled);
        }
        forward_enabled(logger, enabled, name, level, r);
    }

private:
    struct Entry {
        PyObject* logger;
        std::map<int, bool> enabled;
    };

    static void forward_enabled(PyObject* logger, bool enabled, const std::string& name, int level,
                                const log::Record& r) {
        if (!enabled) return;
        PyObject* rec = PyObject_CallMethod(logger, "makeRecord", "s#is#Is#()O", name.data(), (Py_ssize_t)name.size(),
                                            level, r.file ? r.file : "", (Py_ssize_t)(r.file ? strlen(r.file) : 0),
                                            r.line, r.message.data(), (Py_ssize_t)r.message.size(), Py_None);
        if (!rec) {
            PyErr_Clear();
            return;
        }
        PyObject* res = PyObject_CallMethod(logger, "handle", "O", rec);
        Py_DECREF(rec);
        if (!res) PyErr_Clear();
        Py_XDECREF(res);
    }

    PyObject* logging_;
    std::mutex mu_;
    std::map<std::string, Entry, std::less<>> loggers_;
};

}  // namespace

bool install_python_log_sink() {
    PyObject* logging = PyImport_ImportModule("logging");
    if (!logging) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize python logging");
        return false;
    }
    auto sink = std::make_shared<PythonSink>(logging);
    if (!log::set_sink([sink](const log::Record& r) { sink->forward(r); })) {
        // The sink is process-wide and cannot be replaced, so the module
        // executes once per process: a second import (after its removal from
        // sys.modules, or in a subinterpreter) ends here, and says what to do.
        PyErr_SetString(PyExc_RuntimeError,
                        "a log sink is already installed in this process: zelto_derad._internal is imported once "
                        "per process, so it cannot be imported again after its removal from sys.modules, nor in "
                        "a subinterpreter; keep using the module imported first");
        return false;
    }
    log::set_max_level(log::Level::Debug);
    return true;
}

}  // namespace zelto::bindings
