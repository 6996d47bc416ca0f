// Hand-off of a call's work from the calling Python thread to the
// asynchronous run time, and delivery of its result to the caller's asyncio
// event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/host.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::bindings {

// A strong reference that may be dropped on any thread: it attaches the
// interpreter to release the object (and leaks it once the interpreter is
// finalising).  Its release may wait for the interpreter, so it must never
// die under a lock that a thread holding the interpreter may take: every
// pool and queue of the bridge takes what it drops out under its lock and
// destroys it after the lock is let go.
class SharedPyRef {
public:
    SharedPyRef() = default;
    explicit SharedPyRef(py::Ref r);
    SharedPyRef(const SharedPyRef&) = delete;
    SharedPyRef& operator=(const SharedPyRef&) = delete;
    ~SharedPyRef();
    PyObject* get() const { return p_; }

private:
    PyObject* p_ = nullptr;
};

// The host context of a call made from Python: the event loop running in the
// calling thread when the call started and a copy of that thread's context.
// Host coroutines of the call run there.  The inherited `stop` is set as soon
// as the caller cancels the call.
struct TaskLocals final : host::CallContext {
    TaskLocals(py::Ref l, py::Ref c) : loop(std::move(l)), context(std::move(c)) {}
    SharedPyRef loop;
    SharedPyRef context;
};
using TaskLocalsPtr = std::shared_ptr<const TaskLocals>;

// Builds the Python value of a finished call; interpreter attached.  Returns a
// new reference, or nullptr with a Python error set.
using Converter = std::function<PyObject*()>;

// The work of one call: started on a worker of the run time with the call's
// task locals.  Must not be a coroutine lambda with captures: return a named
// coroutine's task.
using WorkFactory = std::function<Task<Converter>(TaskLocalsPtr)>;

// Steps of the calling thread from capturing the running loop to returning
// the future (interpreter attached); the call takes the stores registered
// under `stores` there (host::CallContext::store).  Returns a new reference to
// the future, or nullptr with a Python error set (RuntimeError without a
// running loop).
PyObject* spawn_call(WorkFactory work, const std::vector<std::string>& stores = {});

// Gives Python the engine's hand-over reserve and the C library's unused heap
// top: the first relief of a step for Python that found no memory (a
// thread state, the hand-over of an outcome).
void relieve_python_memory() noexcept;

// The failed-work exception class (created on first use); interpreter attached.
PyObject* work_failed_type();

// Sets the Python error for the C++ exception being handled; call inside a
// catch block with the interpreter attached.
void set_python_error_from_current_exception() noexcept;

// Runs the body of a Python-callable C function and turns any C++ exception
// that leaves it into a Python exception (MemoryError for std::bad_alloc), so
// that no exception ever unwinds into the interpreter.  Interpreter attached.
// Once the interpreter is exiting (py::Inside) the body is not run: an entry
// function raises at once; a callback (`Exit::ReturnNone`: a loop's callback,
// whose error asyncio would report) returns None.
enum class Exit { Raise, ReturnNone };

void set_exiting_error() noexcept;

// Not noexcept: a thread that the finalising interpreter ends inside the body
// (pthread_exit, when it takes the interpreter back after a py::Detach)
// unwinds through here, and glibc aborts the process if that unwinding is
// caught and not thrown on.
template <Exit on_exit = Exit::Raise, class F>
PyObject* guard_call(F&& body) {
    py::Inside inside;
    if (!inside) {
        if constexpr (on_exit == Exit::ReturnNone) Py_RETURN_NONE;
        set_exiting_error();
        return nullptr;
    }
    try {
        return body();
    } catch (...) {
        if (py::ending_thread()) throw;
        set_python_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace zelto::bindings

// The initialisation entry of the bridge's auxiliary module, which holds the
// failed-work exception class.  Python finds it in the module's shared object
// by name, so it is exported like PyInit__internal.
PyMODINIT_FUNC PyInit__zelto_derad_async(void);
