// The host store protocol from the engine's side.
//
// Threading rules of this file (which thread holds what, what may die where):
// - Workers of the run time never call the host and never hold the
//   interpreter while they wait: a read or a readiness question is a job for
//   the process's host threads (host_pool.hpp), and the worker awaits its
//   channel or answer as an event of the run time.
// - Host threads call the host's synchronous functions (get(), status())
//   with the interpreter attached, and hand a read's awaitable to the call's
//   event loop with call_soon_threadsafe.
// - The loop's thread wraps the awaitable into a task and settles the read's
//   channel from the task's done callback.
// - A timer of the run time looks for loops that closed under their reads
//   and fails those reads (their tasks never run again).
// - A Channel guards its state with its own mutex and never calls Python
//   under it: Python objects are taken out under the mutex and released
//   after it, with the interpreter attached.  No lock of this file is held
//   where a Python reference may die (a destructor of a job, a pin or a
//   capsule may attach the interpreter, and a thread holding the interpreter
//   may want that lock: the whole process would stop).
// - A host thread that the finalising interpreter ends (pthread_exit, when
//   it asks for the interpreter back after the exit's wait) unwinds through
//   these frames without the interpreter: py::Ref and py::Attach then leave
//   their objects to the ending process, and every `catch (...)` lets that
//   unwinding through (py::ending_thread).
#include "zelto_bindings/host_store.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/steady_timer.hpp>

#include <asio/this_coro.hpp>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_bindings/async_bridge.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::python {

namespace {

std::string with_cause(const char* what, const std::string& cause) {
    return cause.empty() ? std::string(what) : std::string(what) + ": " + cause;
}

// The store a call took for a name (host::CallContext::store), as the bridge
// hands it to the store module: while one of the module's functions runs for
// the call, its context variable `_pinned_store` holds the pair (name, store)
// (store None: nothing was registered under the name when the call took it),
// and the module reads that store whatever the name stands for by then.
struct Target {
    std::string name;
    host::StorePin pin;
    // The call took the name, and the module is handed what it took: the
    // call has a host context, and the host tells the engine its stores (a
    // name without an entry then has nothing registered under it).
    bool taken = false;
};

const HostStoreRecord* record_of(const host::StorePin& pin) {
    return static_cast<const HostStoreRecord*>(pin.store.get());
}

Target target_of(const bindings::TaskLocalsPtr& locals, std::string name) {
    Target t;
    if (locals) {
        t.pin = locals->store(name);
        t.taken = t.pin.store || host::store_table().told();
    }
    t.name = std::move(name);
    return t;
}

// Calls a host function for a store a call took; interpreter attached.
// Throws with the Python error.
py::Ref call_host(const char* fn, PyObject* args, const Target& target) {
    py::Ref mod = py::Ref::steal(PyImport_ImportModule(host_names::kModule));
    if (!mod) py::throw_error();
    py::Ref f = py::Ref::steal(PyObject_GetAttrString(mod.get(), fn));
    if (!f) py::throw_error();
    // A store module without the variable (another host's) reads by name.
    py::Ref var;
    if (target.taken) {
        var = py::Ref::steal(PyObject_GetAttrString(mod.get(), host_names::kPinnedStore));
        if (!var || !PyContextVar_CheckExact(var.get())) {
            PyErr_Clear();
            var = py::Ref();
        }
    }
    py::Ref token;
    if (var) {
        py::Ref absent;
        PyObject* pair = nullptr;
        if (const HostStoreRecord* r = record_of(target.pin)) {
            pair = r->pinned.get();
        } else {
            absent = py::Ref::steal(Py_BuildValue("(s#O)", target.name.data(),
                                                  static_cast<Py_ssize_t>(target.name.size()), Py_None));
            if (!absent) py::throw_error();
            pair = absent.get();
        }
        token = py::Ref::steal(PyContextVar_Set(var.get(), pair));
        if (!token) py::throw_error();
    }
    py::Ref r = py::Ref::steal(PyObject_CallObject(f.get(), args));
    if (token && PyContextVar_Reset(var.get(), token.get()) < 0) {
        // Only a token of another context fails here, which cannot be.
        if (r) py::throw_error();
        PyErr_Clear();
    }
    if (!r) py::throw_error();
    return r;
}

// The arguments of a host function: the store name and the key, then `nints`
// byte counts as Python ints.  Interpreter attached; null with the error set.
PyObject* host_args(const std::string& store, const std::string& key, int nints, std::uint64_t a, std::uint64_t b) {
    static_assert(sizeof(unsigned long long) >= sizeof(std::uint64_t));
    const auto ssize = [](const std::string& t) { return static_cast<Py_ssize_t>(t.size()); };
    if (nints == 0) return Py_BuildValue("(s#s#)", store.data(), ssize(store), key.data(), ssize(key));
    if (nints == 1)
        return Py_BuildValue("(s#s#K)", store.data(), ssize(store), key.data(), ssize(key),
                             static_cast<unsigned long long>(a));
    return Py_BuildValue("(s#s#KK)", store.data(), ssize(store), key.data(), ssize(key),
                         static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

ZarrPeekResult status_call(const char* fn, const Target& store, const std::string& key, int nints, std::uint64_t a,
                           std::uint64_t b) {
    py::Attach gil;
    if (!gil && gil.no_memory()) throw rt::OutOfMemory("no thread state could be made for the store's host call");
    if (!gil) throw Error("the Python interpreter is shutting down");
    py::Ref args = py::Ref::steal(host_args(store.name, key, nints, a, b));
    if (!args) py::throw_error();
    py::Ref answer = call_host(fn, args.get(), store);
    // Any integer the host hands back will do, numpy integers included.
    if (!PyIndex_Check(answer.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be interpreted as an integer",
                     Py_TYPE(answer.get())->tp_name);
        py::throw_error();
    }
    py::Ref r = py::Ref::steal(PyNumber_Index(answer.get()));
    if (!r) py::throw_error();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(r.get(), &overflow);
    if (PyErr_Occurred()) py::throw_error();
    if (overflow != 0 || v < 0 || v > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        py::throw_error();
    }
    if (v > 2) throw Error("Invalid ZarrPeekResult value from Python");
    return static_cast<ZarrPeekResult>(v);
}

// --- Host threads -------------------------------------------------------------
//
// The host's synchronous functions (status(), and the get() that hands back a
// read's awaitable) may block: a status() that asks a server, a get() that
// reads before it answers.  They run on the process's host threads
// (host_pool.hpp), never on a worker of the run time: a blocked worker would
// hold up every call whose work waits for it, and with one worker the whole
// run time, past every call's time limit.  Each store has its gate there: a
// store whose functions block holds at most kHostThreadsPerStore threads, and
// only its own jobs wait behind them.

}  // namespace

HostStoreRecord::HostStoreRecord(py::Ref pair, const void* store, unsigned quick_functions)
    : pinned(std::move(pair)), gate(gate_of_object(store)), quick(quick_functions) {}

namespace {

// The gate of the store a job reads: the one the call took, else the name's
// (nothing was registered under it, or the call had no host context).
HostGatePtr gate_of(const Target& t) {
    if (const HostStoreRecord* r = record_of(t.pin)) return r->gate;
    return gate_of_name(t.name);
}

// Runs a job for a host function: on any free host thread when the store's
// function returns at once, else through the store's gate.
void submit_for(const char* fn, const Target& t, HostJob job) {
    unsigned bit = 1u << 3;  // the readiness questions
    if (fn == host_names::kGet) bit = 1u << 0;
    else if (fn == host_names::kGetRangeFromOffset) bit = 1u << 1;
    else if (fn == host_names::kGetRangeFromEnd) bit = 1u << 2;
    const HostStoreRecord* r = record_of(t.pin);
    if (r && (r->quick & bit) != 0) host_pool().submit_quick(std::move(job));
    else host_pool().submit(gate_of(t), std::move(job));
}

// A readiness question and, once a host thread asked it, its answer.
struct Question {
    const char* fn = nullptr;
    Target store;
    std::string key;
    int nints = 0;
    std::uint64_t a = 0, b = 0;
    std::shared_ptr<rt::Event> answered;
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
    ZarrPeekResult answer = ZarrPeekResult::Pending;
    std::exception_ptr error;
};

// Runs on a host thread.
void ask(Question& q) {
    try {
        q.answer = status_call(q.fn, q.store, q.key, q.nints, q.a, q.b);
    } catch (...) {
        if (py::ending_thread()) throw;
        q.error = std::current_exception();
    }
    q.answered->set();
}

Task<ZarrPeekResult> status_question(bindings::TaskLocalsPtr locals, const char* fn, std::string store,
                                     std::string key, int nints, std::uint64_t a, std::uint64_t b) {
    auto q = std::make_shared<Question>();
    q->fn = fn;
    q->store = target_of(locals, std::move(store));
    q->key = std::move(key);
    q->nints = nints;
    q->a = a;
    q->b = b;
    auto ex = co_await asio::this_coro::executor;
    q->answered = std::make_shared<rt::Event>(ex);
    submit_for(fn, q->store, HostJob{[q] { ask(*q); }, q->dropped});
    std::exception_ptr gave_up;
    try {
        co_await q->answered->wait();
    } catch (...) {
        gave_up = std::current_exception();
    }
    if (gave_up) {
        // Cancelled (the call's time limit passed): a question not asked yet
        // is never asked, and an answer still to come is dropped.
        q->dropped->store(true);
        std::rethrow_exception(gave_up);
    }
    if (q->error) std::rethrow_exception(q->error);
    co_return q->answer;
}

// The one-shot channel between the event loop and the waiting worker.  Its
// outcome: the bytes, the key's absence, or the read's failure as the message
// its caller raises (made where the failure is found, which knows why).
struct Absent {};
// A failure for want of memory (`memory`) fails the call with MemoryError.
struct Failed {
    std::string message;
    bool memory = false;
};
// The engine ran out of memory while it handed the read over, took its
// answer or made its failure's message.
struct NoMemory {};
using Outcome = std::variant<SharedBytes, Absent, Failed, NoMemory>;

// Its ends are touched from several kinds of thread: the worker that waits,
// the host thread that starts the read, the loop's thread that runs the
// host's task, and the timer that looks for closed loops.  All its state is
// guarded by its mutex (the interpreter lock guards nothing where the
// interpreter runs without one); the Python objects it holds are taken out
// under the mutex and released after it, with the interpreter attached.
class Channel {
public:
    // `what` names the read in the failures that do not come from the host.
    Channel(std::shared_ptr<rt::Event> e, std::string what) : event_(std::move(e)), what_(std::move(what)) {}

    // The first outcome sent settles the read; later ones are dropped.
    void send(Outcome o) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (outcome_) return;
            outcome_ = std::move(o);
        }
        event_->set();
    }
    // Settles the read with the failure `message()` makes (NoMemory when
    // there is no memory for it).
    template <class Message>
    void fail(Message&& message, bool memory = false) {
        try {
            send(Failed{message(), memory});
        } catch (const std::bad_alloc&) {
            send(NoMemory{});
        }
    }
    // The host's awaitable never gave an outcome (not awaitable, or the
    // loop's step failed).
    void close() {
        fail([] { return std::string("Failed to await future"); });
    }
    bool settled() {
        std::lock_guard<std::mutex> lk(mu_);
        return outcome_.has_value();
    }
    // The outcome, once the event is set.
    std::optional<Outcome> take_outcome() {
        std::lock_guard<std::mutex> lk(mu_);
        return std::exchange(outcome_, std::nullopt);
    }
    const std::string& what() const { return what_; }
    rt::Event& event() { return *event_; }

    // The host's awaitable, owned from the host call until the loop step (or
    // whoever finds the read over) takes it.
    void put_awaitable(PyObject* aw) {
        std::lock_guard<std::mutex> lk(mu_);
        awaitable_ = aw;
    }
    PyObject* take_awaitable() {
        std::lock_guard<std::mutex> lk(mu_);
        return std::exchange(awaitable_, nullptr);
    }
    // The host's task while it runs (owned).  It is kept only while the
    // reader waits: false, and nothing kept, once the reader went away (the
    // caller then cancels the task).
    bool adopt_task(PyObject* t) {
        std::lock_guard<std::mutex> lk(mu_);
        if (abandoned_) return false;
        task_ = t;
        return true;
    }
    PyObject* take_task() {
        std::lock_guard<std::mutex> lk(mu_);
        return std::exchange(task_, nullptr);
    }
    // The reader went away (its call was cancelled).
    void abandon() {
        std::lock_guard<std::mutex> lk(mu_);
        abandoned_ = true;
    }
    bool is_abandoned() {
        std::lock_guard<std::mutex> lk(mu_);
        return abandoned_;
    }
    // The loop ran the step that starts the host's task.
    void mark_stepped() {
        std::lock_guard<std::mutex> lk(mu_);
        stepped_ = true;
    }
    bool was_stepped() {
        std::lock_guard<std::mutex> lk(mu_);
        return stepped_;
    }
    // Whether the read is over for the loop watch: no task runs, and the
    // reader went away or has its outcome.
    bool over() {
        std::lock_guard<std::mutex> lk(mu_);
        return !task_ && (abandoned_ || outcome_);
    }

    std::atomic<int> senders{0};

private:
    std::mutex mu_;
    std::optional<Outcome> outcome_;
    const std::shared_ptr<rt::Event> event_;
    const std::string what_;
    PyObject* awaitable_ = nullptr;
    PyObject* task_ = nullptr;
    bool abandoned_ = false;
    bool stepped_ = false;
};
using ChannelPtr = std::shared_ptr<Channel>;

std::string loop_closed_text(const Channel& ch) {
    return "Failed to await future: the event loop of the call was closed before " + ch.what() + " completed";
}

// Closes a host coroutine that will never run (no "never awaited" warning).
void close_unstarted(PyObject* awaitable) {
    if (!awaitable || !PyCoro_CheckExact(awaitable)) return;
    py::Ref r = py::Ref::steal(PyObject_CallMethod(awaitable, "close", nullptr));
    if (!r) PyErr_Clear();
}

// A capsule keeps the channel alive for a Python callable.  When the last one
// goes without an outcome, the loop dropped the step that would have started
// the read (it was closed), or the host's task went away unfinished.
void destroy_sender(PyObject* cap) {
    // May run while an exception is pending (a handle dropped during unwinding).
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    auto* ch = static_cast<ChannelPtr*>(PyCapsule_GetPointer(cap, "zelto.channel"));
    if (!ch) {
        PyErr_Clear();
    } else {
        if (--(*ch)->senders == 0) {
            if (PyObject* aw = (*ch)->take_awaitable()) {
                close_unstarted(aw);
                Py_DECREF(aw);
            }
            Channel& c = **ch;
            if (c.was_stepped())
                c.fail([&] { return "Failed to await future: the task of " + c.what() + " was destroyed before it completed"; });
            else
                c.fail([&] { return loop_closed_text(c); });
        }
        delete ch;
    }
    PyErr_Restore(type, value, tb);
}

py::Ref make_sender(const ChannelPtr& ch) {
    auto* holder = new ChannelPtr(ch);
    ++ch->senders;
    py::Ref cap = py::Ref::steal(PyCapsule_New(holder, "zelto.channel", destroy_sender));
    if (!cap) {
        --ch->senders;
        delete holder;
    }
    return cap;
}

Channel* channel_of(PyObject* cap) {
    auto* ch = static_cast<ChannelPtr*>(PyCapsule_GetPointer(cap, "zelto.channel"));
    return ch ? ch->get() : nullptr;
}

constexpr Py_ssize_t kCopyWithoutLockBytes = 64 * 1024;

constexpr const char* kExtractFailed = "Failed to extract bytes from Python object";

// The Python error raised by the host's answer while it was read; clears it.
Outcome raised_while_read(const Channel& ch) {
    const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
    std::string cause;
    try {
        cause = py::fetch_error_text();
    } catch (...) {
        if (py::ending_thread()) throw;
        PyErr_Clear();
    }
    return Failed{with_cause(kExtractFailed, cause) + " (the answer to " + ch.what() + ")", memory};
}

// No room for the answer's bytes (the count the answer has or claims).
Outcome no_room(const Channel& ch, std::uint64_t bytes) {
    return Failed{std::string(kExtractFailed) + ": MemoryError: no room for the " + std::to_string(bytes) +
                  " bytes of the answer to " + ch.what(), true};
}

// Copies [p, p + n) into a shared buffer.
Outcome copied(const Channel& ch, const std::uint8_t* p, std::size_t n) {
    try {
        return std::make_shared<const Bytes>(p, p + n);
    } catch (const std::bad_alloc&) {
        return no_room(ch, n);
    }
}

// Reads the host's answer as bytes; interpreter attached.  Throws nothing but
// the forced unwinding of a thread that the finalising interpreter ends when
// it takes the interpreter back after copying: whatever cannot be taken is an
// outcome that fails the read.
Outcome extract_bytes(const Channel& ch, PyObject* r) {
    try {
        if (r == Py_None) return Absent{};
        if (PyBytes_Check(r)) {
            auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(r));
            const Py_ssize_t n = PyBytes_GET_SIZE(r);
            if (n < kCopyWithoutLockBytes) return copied(ch, p, static_cast<std::size_t>(n));
            // bytes never change and the caller holds this one: larger values are
            // copied without the interpreter, which the reader threads want back.
            py::Detach unlocked;
            return copied(ch, p, static_cast<std::size_t>(n));
        }
        if (PyByteArray_Check(r)) {
            auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(r));
            return copied(ch, p, static_cast<std::size_t>(PyByteArray_GET_SIZE(r)));
        }
        if (PyUnicode_Check(r) || !PySequence_Check(r)) return Failed{kExtractFailed};
        Py_ssize_t n = PySequence_Size(r);
        if (n < 0) return raised_while_read(ch);
        // The length is only what the object claims: room for it is asked of
        // the C library first, so that a claim no memory can hold fails this
        // read without spending the engine's reserve for low memory (which
        // would fail every other call of the process too).
        if (void* room = std::malloc(static_cast<std::size_t>(n) + 1)) {
            std::free(room);
        } else {
            return no_room(ch, static_cast<std::uint64_t>(n));
        }
        Bytes out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::Ref item = py::Ref::steal(PySequence_GetItem(r, i));
            if (item && PyIndex_Check(item.get()) && !PyLong_Check(item.get())) {
                item = py::Ref::steal(PyNumber_Index(item.get()));
            }
            if (!item) return raised_while_read(ch);
            if (!PyLong_Check(item.get())) return Failed{kExtractFailed};
            long v = PyLong_AsLong(item.get());
            if ((v == -1 && PyErr_Occurred()) || v < 0 || v > 255) {
                PyErr_Clear();
                return Failed{kExtractFailed};
            }
            out.push_back(static_cast<std::uint8_t>(v));
        }
        return std::make_shared<const Bytes>(std::move(out));
    } catch (...) {
        if (py::ending_thread()) throw;
        PyErr_Clear();
        return NoMemory{};
    }
}

// Done callback of the host's task (loop thread).  It settles the read
// whatever happens: a callback that raised would leave the read waiting for
// ever (asyncio only logs it, and its handle, which holds the channel, lives
// on in the logged error's traceback).
PyObject* on_task_done(PyObject* self, PyObject* task) {
    return bindings::guard_call<bindings::Exit::ReturnNone>([&]() -> PyObject* {
    Channel* ch = channel_of(self);
    if (!ch) return nullptr;
    Py_XDECREF(ch->take_task());
    if (ch->is_abandoned()) {
        // Nobody waits for the value: fetch the outcome only so that asyncio
        // does not report a failure that was never retrieved.
        py::Ref r = py::Ref::steal(PyObject_CallMethod(task, "cancelled", nullptr));
        if (r && PyObject_IsTrue(r.get()) != 1) r = py::Ref::steal(PyObject_CallMethod(task, "exception", nullptr));
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    py::Ref r = py::Ref::steal(PyObject_CallMethod(task, "result", nullptr));
    if (r) {
        ch->send(extract_bytes(*ch, r.get()));
        Py_RETURN_NONE;
    }
    ch->fail([] { return with_cause("Failed to await future", py::fetch_error_text()); },
             PyErr_ExceptionMatches(PyExc_MemoryError) != 0);
    PyErr_Clear();
    Py_RETURN_NONE;
    });
}

// Whether a future (what ensure_future made of the host's answer) belongs to
// another loop than the one running this step.  Interpreter attached.
bool of_another_loop(PyObject* asyncio, PyObject* future) {
    py::Ref running = py::Ref::steal(PyObject_CallMethod(asyncio, "get_running_loop", nullptr));
    py::Ref own = py::Ref::steal(PyObject_CallMethod(future, "get_loop", nullptr));
    if (!own) {
        PyErr_Clear();
        own = py::Ref::steal(PyObject_GetAttrString(future, "_loop"));
    }
    PyErr_Clear();
    return running && own && own.get() != Py_None && own.get() != running.get();
}

// The step scheduled on the loop: wrap the awaitable into a task and attach
// the done callback.
PyMethodDef kOnTaskDone = {"_zelto_store_read_done", on_task_done, METH_O, nullptr};

PyObject* loop_step(PyObject* self, PyObject*) {
    return bindings::guard_call<bindings::Exit::ReturnNone>([&]() -> PyObject* {
    Channel* ch = channel_of(self);
    if (!ch) return nullptr;
    ch->mark_stepped();
    py::Ref awaitable = py::Ref::steal(ch->take_awaitable());
    if (ch->is_abandoned()) {
        // The call was cancelled before the read started: the store is not read.
        close_unstarted(awaitable.get());
        ch->close();
        Py_RETURN_NONE;
    }
    py::Ref asyncio = py::Ref::steal(PyImport_ImportModule("asyncio"));
    py::Ref task;
    if (asyncio && awaitable) task = py::Ref::steal(PyObject_CallMethod(asyncio.get(), "ensure_future", "O", awaitable.get()));
    if (!task) {
        // Not awaitable, or asyncio failed: the channel closes without an outcome.
        PyErr_Clear();
        ch->close();
        Py_RETURN_NONE;
    }
    // A task the bridge made (not a future the store handed back): when the
    // loop closes under it (its caller cancelled the call and asyncio.run
    // ended), the bridge fails the read itself, and asyncio need not report a
    // destroyed pending task.
    if (task.get() != awaitable.get() && PyObject_SetAttrString(task.get(), "_log_destroy_pending", Py_False) < 0)
        PyErr_Clear();
    if (of_another_loop(asyncio.get(), task.get())) {
        // Its done callbacks would run on that loop, which may never run
        // again (a done future of a finished loop): the read would wait for
        // ever.  asyncio refuses to await such a future too.
        ch->fail([] {
            return std::string(
                "Failed to await future: the awaitable the store returned belongs to an event loop other than the "
                "call's");
        });
        Py_RETURN_NONE;
    }
    auto* holder = static_cast<ChannelPtr*>(PyCapsule_GetPointer(self, "zelto.channel"));
    py::Ref added;
    try {
        py::Ref cap = make_sender(*holder);
        py::Ref cb = cap ? py::Ref::steal(PyCFunction_New(&kOnTaskDone, cap.get())) : py::Ref();
        if (cb) added = py::Ref::steal(PyObject_CallMethod(task.get(), "add_done_callback", "O", cb.get()));
    } catch (...) {
        if (py::ending_thread()) throw;
        // No memory for the callback: the read fails; the task runs unobserved.
        PyErr_Clear();
        ch->send(NoMemory{});
        Py_RETURN_NONE;
    }
    if (!added) {
        PyErr_Clear();
        ch->close();
    } else if (ch->adopt_task(task.get())) {
        (void)task.release();
    } else {
        // The call was cancelled while the task was being made: it is
        // cancelled here, on its loop, as abandon() would have.
        py::Ref r = py::Ref::steal(PyObject_CallMethod(task.get(), "cancel", nullptr));
        if (!r) PyErr_Clear();
    }
    Py_RETURN_NONE;
    });
}

// Lets go of a host task whose loop is closed (interpreter attached; takes
// the reference).  It never runs again: asyncio.run shut the loop down after
// the task was made (a read's start may reach the loop in its last steps).
// It is no task the host left behind, so its end is not reported as one
// ("Task was destroyed but it is pending!").
void let_go_of_task(PyObject* task) {
    if (!task) return;
    if (PyObject_SetAttrString(task, "_log_destroy_pending", Py_False) < 0) PyErr_Clear();
    // Its coroutine is closed as the collector would close it, and one the
    // task never started is not reported as never awaited.
    py::Ref coro = py::Ref::steal(PyObject_CallMethod(task, "get_coro", nullptr));
    if (coro && PyCoro_CheckExact(coro.get())) {
        py::Ref r = py::Ref::steal(PyObject_CallMethod(coro.get(), "close", nullptr));
        if (!r) PyErr_Clear();
    }
    PyErr_Clear();
    Py_DECREF(task);
}

// The call of the channel's reader was cancelled (interpreter attached): a
// read not started yet never starts, and a running host task is cancelled on
// its loop.
void abandon(const bindings::TaskLocalsPtr& locals, Channel& ch) {
    ch.abandon();
    py::Ref task = py::Ref::steal(ch.take_task());
    if (!task) return;
    py::Ref cancel = py::Ref::steal(PyObject_GetAttrString(task.get(), "cancel"));
    py::Ref r;
    if (cancel && locals)
        r = py::Ref::steal(PyObject_CallMethod(locals->loop.get(), "call_soon_threadsafe", "O", cancel.get()));
    if (!r) {
        PyErr_Clear();  // the loop is closed: the task no longer runs either
        let_go_of_task(task.release());
    }
}

PyMethodDef kLoopStep = {"_zelto_store_read_step", loop_step, METH_NOARGS, nullptr};

// Calls the host and hands its awaitable to the loop; interpreter attached.
void start_read(const bindings::TaskLocalsPtr& locals, const ChannelPtr& ch, const char* fn, const Target& store,
                PyObject* args_owned) {
    py::Ref args = py::Ref::steal(args_owned);
    if (!args) py::throw_error();
    py::Ref aw = call_host(fn, args.get(), store);
    if (!locals) throw Error("Failed to create future");
    ch->put_awaitable(aw.release());
    py::Ref cap = make_sender(ch);
    py::Ref step = cap ? py::Ref::steal(PyCFunction_New(&kLoopStep, cap.get())) : py::Ref();
    py::Ref meth = py::Ref::steal(PyObject_GetAttrString(locals->loop.get(), "call_soon_threadsafe"));
    py::Ref posargs = step ? py::Ref::steal(PyTuple_Pack(1, step.get())) : py::Ref();
    py::Ref kwargs = py::Ref::steal(Py_BuildValue("{s:O}", "context", locals->context.get()));
    py::Ref r;
    if (meth && posargs && kwargs) r = py::Ref::steal(PyObject_Call(meth.get(), posargs.get(), kwargs.get()));
    // (Sent before the step is dropped, which would tell of a closed loop.)
    if (!r)
        ch->fail([] { return with_cause("Failed to create future", py::fetch_error_text()); },
                 PyErr_ExceptionMatches(PyExc_MemoryError) != 0);
}

// Reads whose loop may close under them: while any is in flight, a timer
// looks at their loops now and then.  A closed loop never runs the host's
// task again (and never drops it), so its read ends with a failure and the
// task is let go.
constexpr auto kLoopCheckInterval = std::chrono::milliseconds(100);

struct WatchedRead {
    std::weak_ptr<Channel> ch;
    bindings::TaskLocalsPtr locals;
};

struct LoopWatch {
    std::mutex mu;
    std::vector<WatchedRead> reads;
    bool armed = false;
    std::optional<asio::steady_timer> timer;
};

// Never destroyed: pool threads may use it at exit.  Its timer runs on the
// pool of its process.
rt::PerProcess<LoopWatch> g_loop_watch;

LoopWatch& loop_watch() {
    return g_loop_watch.get([] { return new LoopWatch; });
}

void check_loops() noexcept;

// Called with the watch's mutex held.
void arm_watch(LoopWatch& w) {
    if (!w.timer) w.timer.emplace(rt::pool().get_executor());
    w.timer->expires_after(kLoopCheckInterval);
    w.timer->async_wait([](const asio::error_code&) { check_loops(); });
    w.armed = true;
}

void watch_read(const ChannelPtr& ch, const bindings::TaskLocalsPtr& locals) {
    if (!locals) return;
    LoopWatch& w = loop_watch();
    std::lock_guard<std::mutex> lk(w.mu);
    w.reads.push_back(WatchedRead{ch, locals});
    if (!w.armed) arm_watch(w);
}

bool loop_is_closed(PyObject* loop) {
    py::Ref r = py::Ref::steal(PyObject_CallMethod(loop, "is_closed", nullptr));
    const int closed = r ? PyObject_IsTrue(r.get()) : -1;
    if (closed < 0) PyErr_Clear();
    return closed == 1;
}

void check_loops() noexcept {
    LoopWatch& w = loop_watch();
    std::vector<WatchedRead> reads;
    {
        std::lock_guard<std::mutex> lk(w.mu);
        reads.swap(w.reads);
    }
    std::vector<WatchedRead> keep;
    try {
        py::Attach gil;
        if (gil) {
            std::vector<std::pair<PyObject*, bool>> loops;  // answers of this round
            for (auto& r : reads) {
                ChannelPtr ch = r.ch.lock();
                if (!ch || ch->over()) continue;  // the read is over
                PyObject* loop = r.locals->loop.get();
                auto it = std::find_if(loops.begin(), loops.end(), [&](const auto& l) { return l.first == loop; });
                if (it == loops.end()) it = loops.insert(loops.end(), {loop, loop_is_closed(loop)});
                if (!it->second) {
                    keep.push_back(std::move(r));
                    continue;
                }
                ch->fail([&] { return loop_closed_text(*ch); });
                if (PyObject* aw = ch->take_awaitable()) {
                    close_unstarted(aw);
                    Py_DECREF(aw);
                }
                let_go_of_task(ch->take_task());
            }
            reads.clear();  // the loops' last references may go here
        } else {
            keep.clear();  // the interpreter is finalising: nothing will run on any loop
        }
    } catch (...) {
        keep.clear();
    }
    std::lock_guard<std::mutex> lk(w.mu);
    w.armed = false;
    try {
        for (auto& r : keep) w.reads.push_back(std::move(r));
        if (!w.reads.empty()) arm_watch(w);
    } catch (...) {
        // No memory to watch on: the next read arms the watch again.
    }
}

// A read waiting for the host call that starts it.  The workers never call
// the host themselves: they would wait for the interpreter, and for a host
// whose get() blocks.  A host thread starts the read.
struct PendingStart {
    bindings::TaskLocalsPtr locals;
    ChannelPtr ch;
    const char* fn = nullptr;
    Target store;
    std::string key;
    int nints = 0;
    std::uint64_t a = 0, b = 0;
};

// Starts one queued read on a host thread.  A failure to start
// ends the read with that failure's text.
void start_one(PendingStart& p) {
    const ChannelPtr ch = p.ch;
    try {
        py::Attach gil;
        if (!gil && gil.no_memory()) {
            p.ch->send(NoMemory{});
            return;
        }
        if (!gil) {
            p.ch->fail([] { return std::string("the Python interpreter is shutting down"); });
            return;
        }
        if (p.ch->settled()) return;  // the call's loop closed while the read was queued
        if (p.ch->is_abandoned() || (p.locals && p.locals->stop->requested())) {
            // The call was cancelled before the read started: the store is not read.
            p.ch->close();
            return;
        }
        try {
            start_read(p.locals, p.ch, p.fn, p.store, host_args(p.store.name, p.key, p.nints, p.a, p.b));
        } catch (const std::exception& e) {
            p.ch->fail([&] { return message_of(e); }, dynamic_cast<const std::bad_alloc*>(&e) != nullptr);
        }
        // The job's references die with the interpreter attached.
        p = PendingStart{};
    } catch (...) {
        if (py::ending_thread()) throw;
        ch->send(NoMemory{});
    }
}

Task<std::optional<SharedBytes>> read(bindings::TaskLocalsPtr locals, const char* fn, std::string store,
                                      std::string key, int nints, std::uint64_t a, std::uint64_t b) {
    // A cancelled call starts no further reads.
    if (locals && locals->stop->requested()) rt::throw_cancelled();
    auto ex = co_await asio::this_coro::executor;
    auto ch = std::make_shared<Channel>(std::make_shared<rt::Event>(ex),
                                        "the read of \"" + key + "\" from store \"" + store + "\"");
    watch_read(ch, locals);
    auto start = std::make_shared<PendingStart>();
    start->locals = locals;
    start->ch = ch;
    start->fn = fn;
    start->store = target_of(locals, std::move(store));
    start->key = std::move(key);
    start->nints = nints;
    start->a = a;
    start->b = b;
    // Set when the read's caller goes away before a thread took the start: a
    // store whose threads are all held keeps no queue of reads nobody waits for.
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    submit_for(fn, start->store, HostJob{[start] { start_one(*start); }, dropped});
    std::exception_ptr interrupted;
    try {
        co_await ch->event().wait();
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        // A read given up by a time limit, or because another part of the call
        // failed, runs on and its value is dropped (one not started yet is not
        // started); a read of a call the caller cancelled is stopped on the
        // host too.  A wait that found no memory keeps its failure, so that
        // the call fails with MemoryError and not as cancelled.
        dropped->store(true);
        if (locals && locals->stop->requested()) {
            py::Attach gil;
            if (gil) abandon(locals, *ch);
        }
        if (!rt::is_cancellation(interrupted)) std::rethrow_exception(interrupted);
        rt::throw_cancelled();
    }
    std::optional<Outcome> taken = ch->take_outcome();
    if (!taken) throw Error("Failed to await future");
    if (auto* b = std::get_if<SharedBytes>(&*taken)) co_return *b;
    if (std::holds_alternative<Absent>(*taken)) co_return std::nullopt;
    if (auto* f = std::get_if<Failed>(&*taken)) {
        if (f->memory) throw rt::OutOfMemory(std::move(f->message));
        throw Error(std::move(f->message));
    }
    throw rt::OutOfMemory("Failed to await future: MemoryError: no memory to take the answer to " + ch->what());
}

}  // namespace

Task<ZarrPeekResult> zarr_get_status(bindings::TaskLocalsPtr locals, std::string store, std::string key) {
    return status_question(std::move(locals), host_names::kGetStatus, std::move(store), std::move(key), 0, 0, 0);
}

Task<ZarrPeekResult> zarr_get_range_from_offset_status(bindings::TaskLocalsPtr locals, std::string store,
                                                       std::string key, std::uint64_t offset, std::uint64_t length) {
    return status_question(std::move(locals), host_names::kGetRangeFromOffsetStatus, std::move(store),
                           std::move(key), 2, offset, length);
}

Task<ZarrPeekResult> zarr_get_range_from_end_status(bindings::TaskLocalsPtr locals, std::string store,
                                                    std::string key, std::uint64_t suffix_length) {
    return status_question(std::move(locals), host_names::kGetRangeFromEndStatus, std::move(store), std::move(key),
                           1, suffix_length, 0);
}

Task<std::optional<SharedBytes>> zarr_get(bindings::TaskLocalsPtr locals, std::string store, std::string key) {
    return read(std::move(locals), host_names::kGet, std::move(store), std::move(key), 0, 0, 0);
}

Task<std::optional<SharedBytes>> zarr_get_range_from_offset(bindings::TaskLocalsPtr locals, std::string store,
                                                            std::string key, std::uint64_t offset,
                                                            std::uint64_t length) {
    return read(std::move(locals), host_names::kGetRangeFromOffset, std::move(store), std::move(key), 2, offset,
                length);
}

Task<std::optional<SharedBytes>> zarr_get_range_from_end(bindings::TaskLocalsPtr locals, std::string store,
                                                         std::string key, std::uint64_t suffix_length) {
    return read(std::move(locals), host_names::kGetRangeFromEnd, std::move(store), std::move(key), 1, suffix_length,
                0);
}

namespace {
// Which of the store's functions return at once, as the store module tells
// (none for another host's module, or when it cannot tell).  Interpreter
// attached.
unsigned quick_functions(PyObject* store) {
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), host_names::kModule);  // borrowed
    if (!mod) return 0;
    py::Ref fn = py::Ref::steal(PyObject_GetAttrString(mod, host_names::kQuickFunctions));
    py::Ref bits = fn ? py::Ref::steal(PyObject_CallOneArg(fn.get(), store)) : py::Ref();
    const long v = bits ? PyLong_AsLong(bits.get()) : 0;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<unsigned>(v) & 0xFu;
}
}  // namespace

void store_registered(const std::string& name, PyObject* store) {
    std::shared_ptr<const HostStoreRecord> record;
    if (store != Py_None) {
        py::Ref pair = py::Ref::steal(
            Py_BuildValue("(s#O)", name.data(), static_cast<Py_ssize_t>(name.size()), store));
        if (!pair) py::throw_error();
        record = std::make_shared<const HostStoreRecord>(std::move(pair), store, quick_functions(store));
    }
    host::store_table().set(name, std::move(record));
}

namespace {
// A batch of file reads on a host thread.  Its reads wait for nothing else,
// and only Python can answer them: without a thread state for this thread
// (no memory) it waits for memory, the first time after Python was given
// the engine's reserve for it, for as long as the interpreter takes threads.
// (Once it takes none, nobody waits for these reads any more.)  A call of the
// batch that raised is followed by another, with the interpreter given up
// while it waits: any Python step, the call itself included, may find no
// memory.  For want of memory as long as that lasts; after any other failure
// once.  The batch itself keeps what it took from one call to the next and
// answers it (zarr.py's _Batch): here it is only called.
void run_read_batch(PyObject* job) {
    std::optional<py::Attach> gil;
    py::attach_waiting(gil, &bindings::relieve_python_memory);
    if (!*gil) return;
    bool other_failure = false;
    for (rt::MemoryRetry retry(&bindings::relieve_python_memory);;) {
        py::Ref r = py::Ref::steal(PyObject_CallNoArgs(job));
        if (r) return;
        const bool memory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
        PyErr_Clear();
        if (!py::interpreter_alive() || (!memory && std::exchange(other_failure, true))) return;
        py::Detach waiting;
        if (!retry.again()) retry = rt::MemoryRetry(&bindings::relieve_python_memory);
    }
}
}  // namespace

void read_files(PyObject* store, PyObject* job) {
    auto fn = std::make_shared<bindings::SharedPyRef>(py::Ref::borrow(job));
    host_pool().submit(gate_of_reads(store), HostJob{[fn] { run_read_batch(fn->get()); }, nullptr});
}


}  // namespace zelto::python
