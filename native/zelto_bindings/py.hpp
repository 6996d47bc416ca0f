// Thin helpers over the CPython C API: an owning object handle and scoped
// attachment of the interpreter from any thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The calls of the C API that Python 3.13 added and the module uses, written
// for 3.11 and 3.12 with what those versions have and the same results.
#if PY_VERSION_HEX < 0x030D0000
static inline int Py_IsFinalizing() { return _Py_IsFinalizing(); }

// 1 with a new reference in *result when the key is there, 0 with *result
// null when it is not, -1 with the error set.
static inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
    *result = PyDict_GetItemWithError(dict, key);
    if (*result) {
        Py_INCREF(*result);
        return 1;
    }
    return PyErr_Occurred() ? -1 : 0;
}
#endif

#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelto::py {

// Whether the interpreter is finalising (any thread, interpreter attached or
// not).
inline bool finalizing() noexcept { return Py_IsFinalizing(); }

// Whether this thread holds the interpreter, from the module's own record:
// the thread state that Attach, Inside or Detach left on this thread, which
// must also be the interpreter's current one.  A thread that the finalising
// interpreter ended (pthread_exit when it asked for the interpreter back)
// unwinds with neither.  CPython's own PyGILState_Check cannot tell: once
// finalisation has ended it deletes its thread-state key and answers 1 for
// every thread.  The record is a pthread key, not a thread_local of this
// module: a dynamic TLS block is allocated on a thread's first use, and glibc
// ends the process when it finds no memory for it.
bool holds_interpreter() noexcept;

// Inside a `catch (...)` handler: whether what is being handled is the
// forced unwinding of a thread that is ending (pthread_exit, which CPython
// calls on a thread that asks for the interpreter back while it finalises),
// which must be thrown on: glibc aborts the process when it is caught and
// not rethrown.  The unwinding carries no C++ object, so libstdc++ answers
// it with an empty current_exception() (as it does any exception not thrown
// by C++, which cannot be kept either).  A handler of
// `abi::__forced_unwind&` would bind its reference to that missing object,
// which UndefinedBehaviorSanitizer stops on; this form binds nothing.
inline bool ending_thread() noexcept { return !std::current_exception(); }

// Owns one strong reference.
//
// Released only by a thread that holds the interpreter.  A host thread whose
// host call returns while the interpreter finalises is ended by CPython with
// pthread_exit when it asks for the interpreter back, and its forced
// unwinding runs these destructors without the interpreter: the reference is
// then left to the ending process, as everything else of that thread is.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { Ref r; r.p_ = o; return r; }
    static Ref borrow(PyObject* o) { Py_XINCREF(o); return steal(o); }
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
    ~Ref() {
        if (p_ && (!finalizing() || holds_interpreter())) Py_DECREF(p_);
    }
    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A Python object the module keeps for the life of the process, made on first
// use by whichever thread needs it first (the module runs without the
// interpreter lock on a free-threaded interpreter).  No lock is held while
// Python runs, since a thread waiting for it would hold up the interpreter:
// threads that race each make one, the first stored is kept and the others
// are released.  Keep it at namespace scope (it is constant-initialised).
class KeptObject {
public:
    // The object (borrowed), made by `make()` (a new reference, or nullptr
    // with the Python error set) when there is none yet; nullptr with the
    // Python error set when making it failed.  Interpreter attached.
    template <class Make>
    PyObject* get(Make&& make) {
        if (PyObject* o = p_.load(std::memory_order_acquire)) return o;
        PyObject* made = make();
        if (!made) return nullptr;
        PyObject* kept = nullptr;
        if (p_.compare_exchange_strong(kept, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
        Py_DECREF(made);
        return kept;
    }
    // The object when it was made, else nullptr.
    PyObject* find() const noexcept { return p_.load(std::memory_order_acquire); }

private:
    std::atomic<PyObject*> p_{nullptr};
};

// True while the interpreter can still be attached from a foreign thread.
bool interpreter_alive();

// Attaches the interpreter for the lifetime of the object (any thread).  Once
// the interpreter is shutting down it does not attach and tests false: the
// caller then leaves Python alone (objects it would release are leaked).  It
// also tests false, with no_memory() true, on a thread without a thread state
// when none can be made: PyGILState_Ensure would end the process there
// ("Couldn't create thread-state for new thread"), so the thread state is made
// first, where its failure can be answered (the work fails with MemoryError).
class Attach {
public:
    Attach();
    ~Attach();
    Attach(const Attach&) = delete;
    Attach& operator=(const Attach&) = delete;
    explicit operator bool() const { return ok_; }
    bool no_memory() const { return no_memory_; }

private:
    bool ok_ = false;
    bool no_memory_ = false;
    bool recorded_ = false;
    PyGILState_STATE st_{};
    PyThreadState* before_ = nullptr;  // the record this object replaced
};

// Attaches `gil` (emplaced) as Attach does, but while no thread state can be
// made for this thread it waits for memory as rt::MemoryRetry says, over
// and over, `relief` given at the first try of each round: for a step whose
// loss would leave a caller waiting for ever, and that only Python can take.
// Tests false only once the interpreter takes no threads.
void attach_waiting(std::optional<Attach>& gil, void (*relief)() noexcept);

// A Python thread inside one of the module's Python-callable functions.
// CPython 3.13 ends a thread that waits for the interpreter during
// finalisation (a daemon thread) with pthread_exit: its forced unwinding would
// run our destructors, Python releases among them, without the interpreter and
// end at a noexcept boundary (std::terminate).  So interpreter exit waits
// until the threads inside have left, and turns later ones away at once (they
// test false and must return without calling Python).
class Inside {
public:
    Inside();
    ~Inside();
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    explicit operator bool() const { return ok_; }

private:
    bool ok_ = false;
    PyThreadState* before_ = nullptr;
};

// Registers, with Python's `atexit`, the run time's exit sequence
// (rt::exit_sequence: worker threads no longer attach and Python threads no
// longer enter, the running calls are cancelled and waited for, and so are
// the threads attached or inside), run with the interpreter released, so that
// no thread of ours touches the interpreter while it finalises and no call
// runs while the process's exit handlers do.  The waiting ends rt::kExitWait
// after the step begins.  Interpreter attached.
bool install_shutdown_hook();

// Releases the interpreter for the lifetime of the object (calling thread holds it).
class Detach {
public:
    Detach();
    // Not noexcept: a thread that takes the interpreter back while it
    // finalises is ended there (pthread_exit), and its unwinding must be let
    // through (with the record saying it holds nothing).
    ~Detach() noexcept(false);
    Detach(const Detach&) = delete;
    Detach& operator=(const Detach&) = delete;

private:
    PyThreadState* st_;
    PyThreadState* record_;
};

// The pending Python error (normalised), taken out of the error indicator.
// Null when no error is set.
Ref take_error();

// The description of the pending Python error ("TypeError: ..."), which is
// cleared.  Empty when no error is set.
std::string fetch_error_text();

// Throws the pending Python error, which is cleared: rt::OutOfMemory for a
// MemoryError (so that the call fails with MemoryError, as for the engine's
// own failures for memory), zelto::Error with its description otherwise.
[[noreturn]] void throw_error();

// str() of an object, or an empty text when it cannot be converted.
std::string str_of(PyObject* o);

// A UTF-8 text from a Python str; false (with the Python error set) otherwise.
bool utf8_of(PyObject* o, std::string& out);

// A Python str of a UTF-8 text, whole: NUL characters are kept and bytes that
// are not UTF-8 become U+FFFD.  New reference, or nullptr with the error set.
PyObject* text(std::string_view s);

// Raises `type` with the whole message (as `text` makes it).
void set_error(PyObject* type, std::string_view message);

}  // namespace zelto::py
