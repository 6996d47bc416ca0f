#include "zelto_bindings/py_logging.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::bindings {

namespace {

// The sink's table of loggers (one sink per process).
rt::ProcessMutex g_loggers_mu{"Python loggers"};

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

// Python logger objects, cached per name for the life of the process (getLogger
// answers the same object for a name every time).  Whether a logger is enabled
// is asked anew for every record, so that a level changed at any time takes
// effect at the next record, as it does for Python's own calls: the answer is
// the one Logger.isEnabledFor gives, read the way it reads it (false while the
// logger's `disabled` flag is set, else the logger's per-level `_cache` entry,
// which Python clears on every setLevel of any logger and on
// logging.disable) without running it when the entry is there; on a miss, or
// for a logger class with its own isEnabledFor, the method itself is called
// (and fills the entry).  The objects are never released: the sink outlives
// the module.
class PythonSink {
public:
    // Interpreter attached; ok() is false when a name could not be made or
    // logging.Logger.isEnabledFor not be read.
    explicit PythonSink(PyObject* logging)
        : logging_(logging),
          get_logger_(PyUnicode_InternFromString("getLogger")),
          is_enabled_for_(PyUnicode_InternFromString("isEnabledFor")),
          handle_(PyUnicode_InternFromString("handle")),
          disabled_(PyUnicode_InternFromString("disabled")),
          cache_(PyUnicode_InternFromString("_cache")) {
        PyObject* logger_class = PyObject_GetAttrString(logging_, "Logger");
        if (logger_class && PyType_Check(logger_class) && is_enabled_for_) {
            stock_is_enabled_for_ = PyObject_GetAttr(logger_class, is_enabled_for_);
            logger_class_ = logger_class;
        } else {
            Py_XDECREF(logger_class);
        }
    }

    bool ok() const {
        return get_logger_ && is_enabled_for_ && handle_ && disabled_ && cache_ && logger_class_ &&
               stock_is_enabled_for_;
    }

    void forward(const log::Record& r) {
        const int level = python_level(r.level);
        py::Attach gil;
        if (!gil) return;
        const Logger* logger = find_logger(r.target);
        if (!logger) return;
        PyObject* py_level = PyLong_FromLong(level);
        if (!py_level) {
            PyErr_Clear();
            return;
        }
        const bool enabled = is_enabled(*logger, py_level);
        Py_DECREF(py_level);
        if (enabled) emit(logger->object, logger->name, level, r);
    }

private:
    struct Logger {
        std::string name;
        PyObject* object;
        bool stock;  // its class uses logging.Logger.isEnabledFor
    };

    // The logger of a record target.  The cache keeps its entries until the
    // process ends.
    const Logger* find_logger(std::string_view target) {
        {
            // Python is never called with the lock held.
            std::lock_guard<rt::ProcessMutex> lk(g_loggers_mu);
            auto it = loggers_.find(target);
            if (it != loggers_.end()) return &it->second;
        }
        std::string name = logger_name(target);
        PyObject* py_name = PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size());
        if (!py_name) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* object = call_method(logging_, get_logger_, py_name);
        Py_DECREF(py_name);
        if (!object) return nullptr;
        Logger logger{std::move(name), object, false};
        if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(logger_class_))) {
            PyObject* method = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), is_enabled_for_);
            logger.stock = method == stock_is_enabled_for_;
            if (!method) PyErr_Clear();
            Py_XDECREF(method);
        }
        const Logger* kept;
        bool inserted;
        {
            std::lock_guard<rt::ProcessMutex> lk(g_loggers_mu);
            // std::map keeps its elements in place, so the pointer stays valid.
            auto it = loggers_.try_emplace(std::string(target), std::move(logger));
            kept = &it.first->second;
            inserted = it.second;
        }
        if (!inserted) Py_DECREF(object);  // another thread kept the same logger first
        return kept;
    }

    bool is_enabled(const Logger& logger, PyObject* py_level) {
        if (logger.stock) {
            const int known = stock_answer(logger.object, py_level);
            if (known >= 0) return known == 1;
        }
        PyObject* ans = call_method(logger.object, is_enabled_for_, py_level);
        if (!ans) return false;
        const int truth = PyObject_IsTrue(ans);
        Py_DECREF(ans);
        if (truth < 0) PyErr_Clear();
        return truth == 1;
    }

    // Logger.isEnabledFor's answer where it needs no computing: 0 while the
    // logger is disabled, else the truth of its cache entry for the level;
    // -1 when the entry is missing (or anything reads unexpectedly).
    int stock_answer(PyObject* logger, PyObject* py_level) {
        PyObject* disabled = PyObject_GetAttr(logger, disabled_);
        if (!disabled) {
            PyErr_Clear();
            return -1;
        }
        const int off = PyObject_IsTrue(disabled);
        Py_DECREF(disabled);
        if (off != 0) {
            if (off < 0) PyErr_Clear();
            return off == 1 ? 0 : -1;
        }
        PyObject* cache = PyObject_GetAttr(logger, cache_);
        if (!cache) {
            PyErr_Clear();
            return -1;
        }
        int answer = -1;
        if (PyDict_CheckExact(cache)) {
            PyObject* entry = nullptr;
            const int found = PyDict_GetItemRef(cache, py_level, &entry);
            if (found == 1) {
                answer = PyObject_IsTrue(entry);
                Py_DECREF(entry);
            }
            if (answer < 0) PyErr_Clear();
        }
        Py_DECREF(cache);
        return answer;
    }

    void emit(PyObject* logger, const std::string& name, int level, const log::Record& r) {
        PyObject* rec = PyObject_CallMethod(logger, "makeRecord", "s#is#Is#()O", name.data(), (Py_ssize_t)name.size(),
                                            level, r.file ? r.file : "", (Py_ssize_t)(r.file ? strlen(r.file) : 0),
                                            r.line, r.message.data(), (Py_ssize_t)r.message.size(), Py_None);
        if (!rec) {
            PyErr_Clear();
            return;
        }
        Py_XDECREF(call_method(logger, handle_, rec));
        Py_DECREF(rec);
    }

    // object.method(arg); null with the error cleared on failure.
    static PyObject* call_method(PyObject* obj, PyObject* method, PyObject* arg) {
        PyObject* res = PyObject_CallMethodOneArg(obj, method, arg);
        if (!res) PyErr_Clear();
        return res;
    }

    PyObject* logging_;
    PyObject* get_logger_;
    PyObject* is_enabled_for_;
    PyObject* handle_;
    PyObject* disabled_;
    PyObject* cache_;
    PyObject* logger_class_ = nullptr;
    PyObject* stock_is_enabled_for_ = nullptr;
    std::map<std::string, Logger, std::less<>> loggers_;  // by record target, guarded by g_loggers_mu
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
    if (!sink->ok()) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "Failed to initialize python logging");
        return false;
    }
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
