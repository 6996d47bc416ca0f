#include "zelto_bindings/async_bridge.hpp"

#include <atomic>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/memory_reserve.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_bindings/functions.hpp"

namespace zelto::bindings {

SharedPyRef::SharedPyRef(py::Ref r) : p_(r.release()) {}

SharedPyRef::~SharedPyRef() {
    if (!p_) return;
    py::Attach gil;
    if (gil) Py_DECREF(p_);
}

namespace {

py::KeptObject g_work_failed;  // one per process, kept for its life

constexpr const char* kFailedPrefix = "The asynchronous work of the call failed: ";

// Everything of one call that outlives the calling thread's part.
struct CallState {
    TaskLocalsPtr locals;
    SharedPyRef future;
    // The call's place in the run time's table of strands, and its strand.
    rt::StrandLease lease;
    rt::Strand strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> cancelled{false};

    // A fork child never touches a call of its parent: that call's strand
    // belongs to the parent's pool.
    const rt::MadeInProcess made_in;

    CallState(TaskLocalsPtr l, py::Ref fut, rt::StrandLease s)
        : locals(std::move(l)), future(std::move(fut)), lease(std::move(s)), strand(lease.strand()) {}
};

// Sends the cancellation to the call's work (once): loops that run without
// suspending see the stop state at once; the signal reaches the work at its
// next suspension point.
void cancel_call(const std::shared_ptr<CallState>& st) {
    if (!st->made_in.here() || st->cancelled.exchange(true)) return;
    st->locals->stop->request();
    rt::post_surely(st->strand, [st] { st->cancel.emit(asio::cancellation_type::all); });
}

// --- Python callables implemented here --------------------------------------

// Done callback of the future: sends the cancellation to the work (once).
PyObject* on_future_done(PyObject* self, PyObject* fut) {
    return guard_call<Exit::ReturnNone>([&]() -> PyObject* {
    auto* holder = static_cast<std::weak_ptr<CallState>*>(PyCapsule_GetPointer(self, "zelto.call"));
    if (!holder) return nullptr;
    PyObject* c = PyObject_CallMethod(fut, "cancelled", nullptr);
    if (!c) return nullptr;
    int is_cancelled = PyObject_IsTrue(c);
    Py_DECREF(c);
    if (is_cancelled == 1) {
        if (auto st = holder->lock()) cancel_call(st);
    }
    Py_RETURN_NONE;
    });
}

void destroy_call_capsule(PyObject* cap) {
    delete static_cast<std::weak_ptr<CallState>*>(PyCapsule_GetPointer(cap, "zelto.call"));
}

// Completion on the loop's thread: args (future, value, is_error).
PyObject* complete_future(PyObject*, PyObject* args) {
    return guard_call<Exit::ReturnNone>([&]() -> PyObject* {
    PyObject *fut, *value;
    int is_error;
    if (!PyArg_ParseTuple(args, "OOp", &fut, &value, &is_error)) return nullptr;
    py::Ref done = py::Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
    if (done && PyObject_IsTrue(done.get()) == 1) Py_RETURN_NONE;  // cancelled meanwhile
    py::Ref r;
    if (done) r = py::Ref::steal(PyObject_CallMethod(fut, is_error ? "set_exception" : "set_result", "O", value));
    if (!r && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        // No memory to complete it with the outcome: the caller, who would
        // otherwise wait for ever, gets that MemoryError.
        py::Ref error = py::take_error();
        done = py::Ref::steal(PyObject_CallMethod(fut, "done", nullptr));
        if (done && PyObject_IsTrue(done.get()) == 0 && error)
            r = py::Ref::steal(PyObject_CallMethod(fut, "set_exception", "O", error.get()));
    }
    // Otherwise the future was completed elsewhere: nothing more to deliver.
    if (!r) PyErr_Clear();
    Py_RETURN_NONE;
    });
}

PyMethodDef kOnDone = {"_zelto_on_future_done", on_future_done, METH_O, nullptr};
PyMethodDef kComplete = {"_zelto_complete_future", complete_future, METH_VARARGS, nullptr};

// The Python error of a converter that threw instead of returning nullptr.
PyObject* convert_guarded(const Converter& convert) { return guard_call([&] { return convert(); }); }

// True (and the error cleared) when the step that just failed found no
// memory; any other failure is cleared too.
bool failed_for_memory() {
    const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    PyErr_Clear();
    return memory;
}

// The value handed to the future: the converted result, or the call's error.
// A failure to build it (Python found no memory for the text, say) is handed
// over instead: the caller sees that MemoryError.
py::Ref outcome_value(const Converter* convert, const std::string* failure, bool out_of_memory, bool& is_error) {
    py::Ref value;
    is_error = true;
    if (convert) {
        value = py::Ref::steal(convert_guarded(*convert));
        is_error = !value;
    } else if (out_of_memory) {
        const std::string msg = failure && !failure->empty() ? *failure : std::string("out of memory");
        py::Ref text = py::Ref::steal(py::text(msg));
        if (text) value = py::Ref::steal(PyObject_CallOneArg(PyExc_MemoryError, text.get()));
    } else {
        std::string msg = kFailedPrefix + (failure && !failure->empty() ? *failure : std::string("unknown error"));
        py::Ref text = py::Ref::steal(py::text(msg));
        // (The class is made at the first failure: without memory for it, the
        // caller gets that MemoryError.)
        PyObject* type = text ? work_failed_type() : nullptr;
        if (type) value = py::Ref::steal(PyObject_CallOneArg(type, text.get()));
    }
    if (!value) value = py::take_error();
    return value;
}

enum class Handed { Done, NoMemory };

// One try at scheduling the completion of the call's future on its loop.
// Done also when nobody is left to receive the outcome (the future was
// cancelled, the loop or the interpreter is gone).
Handed hand_over(const std::shared_ptr<CallState>& st, py::Ref& value, bool& is_error, const Converter* convert,
                 const std::string* failure, bool out_of_memory) {
    if (st->cancelled.load()) return Handed::Done;
    py::Attach gil;
    if (!gil) return gil.no_memory() ? Handed::NoMemory : Handed::Done;
    PyObject* fut = st->future.get();
    py::Ref c = py::Ref::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
    if (!c) return failed_for_memory() ? Handed::NoMemory : Handed::Done;
    if (PyObject_IsTrue(c.get()) == 1) return Handed::Done;
    if (!value) value = outcome_value(convert, failure, out_of_memory, is_error);
    if (!value) return failed_for_memory() ? Handed::NoMemory : Handed::Done;
    py::Ref fn = py::Ref::steal(PyCFunction_New(&kComplete, nullptr));
    if (!fn) return failed_for_memory() ? Handed::NoMemory : Handed::Done;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(st->locals->loop.get(), "call_soon_threadsafe", "OOOi", fn.get(),
                                                   fut, value.get(), is_error ? 1 : 0));
    // Otherwise the loop is closed: nobody is left to receive the result.
    if (!r) return failed_for_memory() ? Handed::NoMemory : Handed::Done;
    return Handed::Done;
}

// The MemoryError a call fails with when its outcome could not be handed
// over: with a text when Python finds room for one, else one of the instances
// CPython keeps for want of memory.  Interpreter attached.
py::Ref handover_memory_error() {
    py::Ref text =
        py::Ref::steal(py::text("out of memory: the outcome of the call could not be handed to its event loop"));
    py::Ref error;
    if (text) error = py::Ref::steal(PyObject_CallOneArg(PyExc_MemoryError, text.get()));
    if (!error) {
        PyErr_Clear();
        PyErr_NoMemory();
        error = py::take_error();
    }
    return error;
}

// Hands the call's outcome to its loop (worker thread).  The caller waits for
// nothing else: an outcome lost for want of memory would leave it waiting for
// ever.  A hand-over that finds none is tried again as the run time's retry
// for memory says, the first time at once after Python was given the memory
// kept for it (relieve_python_memory).  The value is kept between tries,
// converted once.  When every try found no memory, the outcome is dropped
// (with what it holds: a large result, say) and the call fails with
// MemoryError, handed over as the run time's retry says, round after round
// until it is made: that hand-over needs no more than a few small objects.
void deliver(const std::shared_ptr<CallState>& st, const Converter* convert, const std::string* failure,
             bool out_of_memory = false) {
    py::Ref value;
    bool is_error = false;
    rt::MemoryRetry retry(&relieve_python_memory);
    Handed handed;
    while ((handed = hand_over(st, value, is_error, convert, failure, out_of_memory)) == Handed::NoMemory &&
           retry.again()) {
    }
    if (handed == Handed::NoMemory) {
        {
            std::optional<py::Attach> gil;
            py::attach_waiting(gil, &relieve_python_memory);
            if (!*gil) {
                value.release();  // leaked: Python is gone
                return;
            }
            value = py::Ref();  // first: what it holds is given back
            value = handover_memory_error();
            is_error = true;
        }
        // Tried until it is made (or nobody is left to receive it).
        for (rt::MemoryRetry last(&relieve_python_memory);
             value && hand_over(st, value, is_error, nullptr, nullptr, true) == Handed::NoMemory;) {
            if (!last.again()) last = rt::MemoryRetry(&relieve_python_memory);
        }
    }
    // The value is released with the interpreter attached (leaked once
    // Python is gone).
    if (value) {
        py::Attach gil;
        if (gil)
            value = py::Ref();
        else
            value.release();
    }
}

// `admission` is the call's place on the run time: the frame holds it until
// the work has ended and its outcome was delivered.
Task<void> run_call(std::shared_ptr<CallState> st, WorkFactory work, [[maybe_unused]] rt::AdmissionPtr admission) {
    std::string failure;
    bool failed = false;
    bool out_of_memory = false;
    Converter convert;
    try {
        convert = co_await work(st->locals);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::operation_aborted && st->cancelled.load()) co_return;
        failed = true;
        failure = e.what();
    } catch (const rt::OutOfMemory& e) {
        // Work that found no room for what it needed says so.
        failed = true;
        out_of_memory = true;
        failure = e.what();
    } catch (const std::bad_alloc&) {
        failed = true;
        out_of_memory = true;
        failure = "the call ran out of memory (std::bad_alloc)";
    } catch (const std::exception& e) {
        failed = true;
        failure = message_of(e);
    } catch (...) {
        failed = true;
    }
    if (st->cancelled.load()) co_return;
    try {
        if (failed) {
            deliver(st, nullptr, &failure, out_of_memory);
        } else {
            deliver(st, &convert, nullptr);
        }
    } catch (...) {
        // Nothing more can be delivered (no memory left even for the error).
    }
    if (convert) {
        // The converter may hold Python objects: drop it with the interpreter.
        py::Attach gil;
        if (gil)
            convert = nullptr;
        else
            new Converter(std::move(convert));  // leaked: Python is gone
    }
}

PyModuleDef kAsyncModule = {PyModuleDef_HEAD_INIT, "_zelto_derad_async", "", -1, nullptr,
                            nullptr,               nullptr,              nullptr, nullptr};

}  // namespace

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        py::set_error(internal_error_type() ? internal_error_type() : PyExc_ValueError, message_of(e));
    } catch (...) {
        PyErr_SetString(internal_error_type() ? internal_error_type() : PyExc_ValueError, "unknown error");
    }
}

void set_exiting_error() noexcept {
    PyErr_SetString(internal_error_type() ? internal_error_type() : PyExc_RuntimeError,
                    "the asynchronous run time has shut down: the interpreter is exiting");
}

void relieve_python_memory() noexcept {
    rt::release_handover_reserve();
    rt::return_free_heap();
}

PyObject* work_failed_type() {
    return g_work_failed.get([] {
        return PyErr_NewExceptionWithDoc("zelto_derad.WorkFailed", "The asynchronous work of a call failed.",
                                         PyExc_Exception, nullptr);
    });
}

PyObject* spawn_call(WorkFactory work, const std::vector<std::string>& stores) {
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return nullptr;
    py::Ref loop = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
    if (!loop) return nullptr;
    py::Ref contextvars = py::Ref::steal(PyImport_ImportModule("contextvars"));
    if (!contextvars) return nullptr;
    py::Ref ctx = py::Ref::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
    if (!ctx) return nullptr;
    py::Ref fut = py::Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!fut) return nullptr;

    rt::bound_heap_arenas();  // before the workers start
    try {
        (void)rt::pool();  // built here, so that a failure to build it is reported as such
    } catch (const std::exception& e) {
        // Building it fails only when not one worker thread could start (no
        // room for its stack, or the thread limit) or for memory: the call
        // fails as every call that finds no thread does, and a later call
        // builds it again.
        PyErr_Format(PyExc_MemoryError, "no worker thread could be started for the asynchronous run time (%s)",
                     e.what());
        return nullptr;
    }
    // Taken once the run time stands (its building takes and gives back the
    // reserve itself): a call that fails for want of a thread grows the heap
    // by nothing.
    rt::arm_memory_reserve();
    py::Ref fut_for_state = fut;
    auto locals = std::make_shared<TaskLocals>(std::move(loop), std::move(ctx));
    // The call takes the stores it names now, as it begins: a name registered
    // again from here on takes effect for later calls.  (Names it reaches
    // otherwise are taken at their first use.)
    for (const std::string& name : stores) locals->store(name);
    // The strand comes from the run time's table: no call makes one (async.hpp).
    auto st = std::make_shared<CallState>(std::move(locals), std::move(fut_for_state), rt::lend_strand());

    auto* holder = new std::weak_ptr<CallState>(st);
    py::Ref cap = py::Ref::steal(PyCapsule_New(holder, "zelto.call", destroy_call_capsule));
    if (!cap) {
        delete holder;
        return nullptr;
    }
    py::Ref cb = py::Ref::steal(PyCFunction_New(&kOnDone, cap.get()));
    if (!cb) return nullptr;
    py::Ref added = py::Ref::steal(PyObject_CallMethod(fut.get(), "add_done_callback", "O", cb.get()));
    if (!added) return nullptr;

    // The call holds its place on the run time until its work has ended (its
    // frame holds the place); the run time cancels it when the interpreter
    // exits.
    try {
        rt::AdmissionPtr admission = rt::admit_call([w = std::weak_ptr<CallState>(st)] {
            if (auto st = w.lock()) cancel_call(st);
        });
        if (!admission) {
            set_exiting_error();
            return nullptr;
        }
        rt::start_detached(st->strand, run_call(st, std::move(work), std::move(admission)), st->cancel.slot());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    return fut.release();
}

}  // namespace zelto::bindings

extern "C" PyObject* PyInit__zelto_derad_async(void) {
    PyObject* m = PyModule_Create(&zelto::bindings::kAsyncModule);
    if (!m) return nullptr;
    PyObject* exc = zelto::bindings::work_failed_type();
    if (!exc) {
        Py_DECREF(m);
        return nullptr;
    }
    Py_INCREF(exc);
    if (PyModule_AddObject(m, "WorkFailed", exc) < 0) {
        Py_DECREF(exc);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
