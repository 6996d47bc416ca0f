#include "zelto_bindings/py.hpp"

#include <pthread.h>

#include "zelto_core/address_space.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/process_life.hpp"

namespace zelto::py {

namespace {
// The host's exit step: the run time's exit sequence, with the interpreter
// released while it waits for the calls and the threads inside.  It is an
// `atexit` function, so it runs once the interpreter has joined the host's
// own threads (`threading`'s exit hooks, which end executors, run before
// that): until then every call runs as at any other time.
PyObject* on_exit(PyObject*, PyObject*) {
    rt::exit_sequence([] { return Detach(); }, std::chrono::steady_clock::now() + rt::kExitWait);
    Py_RETURN_NONE;
}

PyMethodDef kOnExit = {"_zelto_derad_shutdown", on_exit, METH_NOARGS, nullptr};
}  // namespace

bool interpreter_alive() { return !rt::exit_begun() && Py_IsInitialized() && !Py_IsFinalizing(); }

namespace {
// Counts the thread as inside the module unless the interpreter is exiting.
bool enter() {
    if (!rt::enter_host()) return false;
    if (interpreter_alive()) return true;
    rt::leave_host();
    return false;
}
}  // namespace

// --- The record of which thread holds the interpreter -------------------------

namespace {

// Made when the module is loaded, before any thread of its own runs.  A key
// among the first 32 of the process keeps its value inside the thread's own
// descriptor, so setting it allocates nothing; a later key may allocate, and
// when that fails the record stays empty (the thread is taken to hold nothing,
// which only leaks at exit what it would have released).
struct RecordKey {
    pthread_key_t key{};
    bool made = pthread_key_create(&key, nullptr) == 0;
};
const RecordKey g_record;  // trivially destructible in effect: the key is never deleted

PyThreadState* recorded() noexcept {
    return g_record.made ? static_cast<PyThreadState*>(pthread_getspecific(g_record.key)) : nullptr;
}

bool record(PyThreadState* ts) noexcept {
    return g_record.made && pthread_setspecific(g_record.key, ts) == 0;
}

PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// Declared in CPython 3.11's internal headers; exported.  (PyThreadState_New
// is _PyThreadState_Prealloc followed by this.)
extern "C" void _PyThreadState_SetCurrent(PyThreadState* tstate);
#endif

// A new thread state of the main interpreter, bound to this thread; null when
// there is no memory for it.  CPython 3.11's PyThreadState_New binds the state
// even when it could not make one (a null dereference, which ends the
// process): there the two steps it takes are taken here, and only a state that
// was made is bound.
PyThreadState* new_thread_state() noexcept {
#if PY_VERSION_HEX < 0x030C0000
    PyThreadState* ts = _PyThreadState_Prealloc(PyInterpreterState_Main());
    if (ts) _PyThreadState_SetCurrent(ts);
    return ts;
#else
    return PyThreadState_New(PyInterpreterState_Main());
#endif
}

}  // namespace

bool holds_interpreter() noexcept {
    PyThreadState* ts = recorded();
    return ts && ts == current_thread_state();
}

Attach::Attach() {
    if (!enter()) return;
    if (!PyGILState_GetThisThreadState()) {
        // A thread of ours without a thread state: made here, where a failure
        // can be answered, and handed to PyGILState_Ensure, which takes it as
        // its own (the count 0 lets PyGILState_Release delete it again).
        PyThreadState* ts = new_thread_state();
        if (!ts) {
            rt::leave_host();
            no_memory_ = true;
            return;
        }
        ts->gilstate_counter = 0;
    }
    st_ = PyGILState_Ensure();
    before_ = recorded();
    recorded_ = record(current_thread_state());
    ok_ = true;
}

Inside::Inside() : ok_(enter()) {
    if (!ok_) return;
    before_ = recorded();
    record(current_thread_state());
}

Inside::~Inside() {
    if (!ok_) return;
    record(before_);
    rt::leave_host();
}

Attach::~Attach() {
    if (!ok_) return;
    // A thread inside a host call that returned after the exit stopped
    // waiting for it is ended by the finalising interpreter (pthread_exit),
    // and unwinds through here without the interpreter: releasing it then
    // would be a fatal error of Python's.
    // (Without a record, which only a key beyond the first 32 with no memory
    // for its value can leave, CPython's answer is all there is.)
    if (recorded_ ? holds_interpreter() : PyGILState_Check() != 0) {
        record(before_);
        PyGILState_Release(st_);
    }
    rt::leave_host();
}

void attach_waiting(std::optional<Attach>& gil, void (*relief)() noexcept) {
    gil.emplace();
    for (rt::MemoryRetry retry(relief); !*gil && gil->no_memory(); gil.emplace()) {
        if (!retry.again()) retry = rt::MemoryRetry(relief);
    }
}

Detach::Detach() : record_(recorded()) {
    record(nullptr);
    st_ = PyEval_SaveThread();
}

Detach::~Detach() noexcept(false) {
    PyEval_RestoreThread(st_);
    record(record_);
}

bool install_shutdown_hook() {
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref fn = Ref::steal(PyCFunction_New(&kOnExit, nullptr));
    if (!fn) return false;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return static_cast<bool>(r);
}

std::string str_of(PyObject* o) {
    if (!o) return {};
    Ref s = Ref::steal(PyObject_Str(o));
    std::string out;
    if (!s || !utf8_of(s.get(), out)) {
        PyErr_Clear();
        return {};
    }
    return out;
}

bool utf8_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) return false;
    out.assign(c, static_cast<std::size_t>(n));
    return true;
}

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

void set_error(PyObject* type, std::string_view message) {
    Ref value = Ref::steal(text(message));
    if (value) PyErr_SetObject(type, value.get());
}

Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

std::string fetch_error_text() {
    Ref e = take_error();
    PyObject* exc = e.get();
    if (!exc) return {};
    std::string name = Py_TYPE(exc)->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    std::string msg = str_of(exc);
    return msg.empty() ? name : name + ": " + msg;
}

void throw_error() {
    const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    std::string text = fetch_error_text();
    if (memory) throw rt::OutOfMemory(std::move(text));
    throw Error(std::move(text));
}

}  // namespace zelto::py
