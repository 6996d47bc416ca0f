// The store adapter and the host store protocol against a fake host module
// in an embedded interpreter.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "embedded_python.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/memory_reserve.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_bindings/host_store.hpp"
#include "zelto_bindings/store_adapter.hpp"

using namespace zelto;

namespace {

const char* kFakeHost = R"PY(
import sys, types, threading, contextvars, asyncio
calls = []
behaviour = {}
status = {}
cv = contextvars.ContextVar('cv', default='unset')
fake = types.ModuleType('zelto_derad.zarr')
pkg = types.ModuleType('zelto_derad')
pkg.zarr = fake
sys.modules['zelto_derad'] = pkg
sys.modules['zelto_derad.zarr'] = fake

async def _answer(name, args):
    calls.append((name,) + args + (threading.current_thread().name, cv.get()))
    b = behaviour.get(args[1], b'0123456789abcdef')
    if isinstance(b, BaseException):
        raise b
    if b == 'not-awaitable':
        return b'x'
    if isinstance(b, bytes) and name == 'range':
        return b[args[2]:args[2] + args[3]]
    if isinstance(b, bytes) and name == 'suffix':
        return b[len(b) - args[2]:]
    return b

def _status(name, args):
    calls.append((name,) + args)
    return status.get(args[1], 1)

def zarr_get(store, key):
    if behaviour.get(key) == 'not-awaitable':
        return 42
    return _answer('get', (store, key))
def zarr_get_range_from_offset(store, key, offset, length): return _answer('range', (store, key, offset, length))
def zarr_get_range_from_end(store, key, n): return _answer('suffix', (store, key, n))
def zarr_get_status(store, key): return _status('get_status', (store, key))
def zarr_get_range_from_offset_status(store, key, offset, length): return _status('range_status', (store, key, offset, length))
def zarr_get_range_from_end_status(store, key, n): return _status('suffix_status', (store, key, n))
for f in [zarr_get, zarr_get_range_from_offset, zarr_get_range_from_end, zarr_get_status,
          zarr_get_range_from_offset_status, zarr_get_range_from_end_status]:
    setattr(fake, f.__name__, f)
cv.set('caller')
)PY";

class HostStore : public ::testing::Test {
protected:
    void SetUp() override {
        ztest::run_python(kFakeHost);
        locals_ = ztest::loop_locals();
    }
    std::shared_ptr<zarr::BoundZarritaStore> store(bool wait) {
        auto s = std::make_shared<const zarr::AsyncZarritaStore>(zarr::AsyncZarritaStore{"st", wait});
        return std::make_shared<zarr::BoundZarritaStore>(s, locals_);
    }
    template <class T>
    T run(Task<T> t) {
        return run_on(rt::make_strand(), std::move(t));
    }
    template <class T>
    T run_on(const rt::Strand& strand, Task<T> t) {
        std::promise<T> p;
        auto f = p.get_future();
        asio::co_spawn(strand, std::move(t), [&p](std::exception_ptr e, T v) {
            if (e) p.set_exception(e); else p.set_value(std::move(v));
        });
        return f.get();
    }
    bindings::TaskLocalsPtr locals_;
};

std::string text(const std::optional<SharedBytes>& b) {
    if (!b) return "<absent>";
    return std::string((*b)->begin(), (*b)->end());
}

Task<std::optional<SharedBytes>> get(std::shared_ptr<zarr::BoundZarritaStore> s, std::string key) {
    co_return co_await s->get(std::move(key));
}
Task<std::optional<std::vector<zarr::RangeResult>>> many(std::shared_ptr<zarr::BoundZarritaStore> s, std::string key,
                                                       std::vector<zarr::ByteRange> ranges) {
    co_return co_await s->get_partial_many(std::move(key), std::move(ranges));
}

// Reads the keys at once; each answer as text, each failure as its message.
Task<void> get_into(std::shared_ptr<zarr::BoundZarritaStore> s, std::string key,
                    std::shared_ptr<std::vector<std::string>> out, std::size_t i) {
    try {
        (*out)[i] = text(co_await s->get(std::move(key)));
    } catch (const std::exception& e) {
        (*out)[i] = e.what();
    }
}
Task<std::vector<std::string>> get_all(std::shared_ptr<zarr::BoundZarritaStore> s, std::vector<std::string> keys) {
    auto out = std::make_shared<std::vector<std::string>>(keys.size());
    std::vector<Task<void>> ops;
    for (std::size_t i = 0; i < keys.size(); ++i) ops.push_back(get_into(s, keys[i], out, i));
    co_await rt::join_all(std::move(ops));
    co_return *out;
}

std::string error_of(std::function<void()> f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The failure's message, marked unless it is one for memory (which fails
// the call with MemoryError).
std::string memory_error_of(std::function<void()> f) {
    try {
        f();
    } catch (const std::bad_alloc& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not for memory: ") + e.what();
    }
    return "<no error>";
}

}  // namespace

TEST_F(HostStore, WholeReadRunsOnTheLoopInTheCallersContext) {
    EXPECT_EQ(text(run(get(store(true), "k"))), "0123456789abcdef");
    EXPECT_EQ(ztest::eval_python("calls"), "[('get', 'st', 'k', 'test-loop', 'caller')]");
}

TEST_F(HostStore, ResultForms) {
    ztest::run_python(
        "behaviour.update({'empty': b'', 'list': [1, 2, 255], 'none': None, 'ba': bytearray(b'xy'),"
        " 'str': 'abc', 'big': [1, 256], 'boom': ValueError('host broke'), 'na': 'not-awaitable'})");
    auto s = store(true);
    EXPECT_EQ(text(run(get(s, "empty"))), "");
    EXPECT_EQ(text(run(get(s, "list"))), "\x01\x02\xff");
    EXPECT_EQ(text(run(get(s, "ba"))), "xy");
    EXPECT_EQ(text(run(get(s, "none"))), "<absent>");
    EXPECT_EQ(error_of([&] { run(get(s, "str")); }), "Failed to extract bytes from Python object");
    EXPECT_EQ(error_of([&] { run(get(s, "big")); }), "Failed to extract bytes from Python object");
    EXPECT_EQ(error_of([&] { run(get(s, "boom")); }), "Failed to await future: ValueError: host broke");
    EXPECT_EQ(error_of([&] { run(get(s, "na")); }), "Failed to await future");
}

TEST_F(HostStore, AnAnswerThatCannotBeTakenFailsTheReadNamingItsKey) {
    // A sequence that claims more items than any memory holds, and one that
    // raises while it is read: each read ends with its failure, never pending.
    ztest::run_python(
        "class Huge:\n"
        "    def __len__(self): return 1 << 40\n"
        "    def __getitem__(self, i): return 0\n"
        "class Raising:\n"
        "    def __len__(self): return 2\n"
        "    def __getitem__(self, i): raise MemoryError('host out of memory')\n"
        "behaviour.update({'huge': Huge(), 'raising': Raising()})");
    auto s = store(true);
    // Each fails for memory, as its message says.
    EXPECT_EQ(memory_error_of([&] { run(get(s, "huge")); }),
              "Failed to extract bytes from Python object: MemoryError: no room for the 1099511627776 bytes of the "
              "answer to the read of \"huge\" from store \"st\"");
    EXPECT_EQ(memory_error_of([&] { run(many(s, "huge", {zarr::ByteRange::suffix(4)})); }),
              "Failed to extract bytes from Python object: MemoryError: no room for the 1099511627776 bytes of the "
              "answer to the read of \"huge\" from store \"st\"");
    EXPECT_EQ(memory_error_of([&] { run(get(s, "raising")); }),
              "Failed to extract bytes from Python object: MemoryError: host out of memory (the answer to the read "
              "of \"raising\" from store \"st\")");
}

TEST_F(HostStore, AReadThatFailsForMemoryKeepsThatClass) {
    // The host's task, or the host function itself, raises MemoryError: the
    // read fails for memory (the call with MemoryError, not WorkFailed);
    // any other failure does not.
    ztest::run_python(
        "behaviour.update({'oom': MemoryError('no memory for the read'), 'boom': ValueError('host broke')})\n"
        "status['oom'] = MemoryError('no memory for the question')");
    ztest::run_python("def _status(name, args):\n"
                      "    calls.append((name,) + args)\n"
                      "    s = status.get(args[1], 1)\n"
                      "    if isinstance(s, BaseException): raise s\n"
                      "    return s");
    auto s = store(true);
    EXPECT_EQ(memory_error_of([&] { run(get(s, "oom")); }), "Failed to await future: MemoryError: no memory for the read");
    EXPECT_EQ(memory_error_of([&] { run(get(s, "boom")); }), "not for memory: Failed to await future: ValueError: host broke");
    EXPECT_EQ(memory_error_of([&] { run(python::zarr_get_status(locals_, "st", "oom")); }),
              "MemoryError: no memory for the question");
}

TEST_F(HostStore, ABatchOfFileReadsWaitsForItsThreadStateAndRuns) {
    // No thread state can be made for the host thread that takes the batch,
    // longer than one retry for memory lasts.  Before, the batch was dropped
    // then, and its reads waited for ever.
    ztest::run_python("ran = []\nclass Files: pass\nfiles = Files()\njob = lambda: ran.append(1)");
    ztest::refuse_thread_states(rt::kMemoryAttempts + 20);
    {
        py::Attach gil;
        PyObject* main = PyImport_AddModule("__main__");
        py::Ref files = py::Ref::steal(PyObject_GetAttrString(main, "files"));
        py::Ref job = py::Ref::steal(PyObject_GetAttrString(main, "job"));
        ASSERT_TRUE(files && job);
        python::read_files(files.get(), job.get());
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ztest::eval_python("len(ran)") != "1" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ztest::eval_python("len(ran)"), "1");
    EXPECT_GE(ztest::thread_states_refused(), rt::kMemoryAttempts + 20);
    ztest::refuse_thread_states(0);
}

TEST_F(HostStore, ReadsStartedTogetherKeepTheirOwnAnswers) {
    // A host function that fails at once, a large value and plain ones, all
    // asked for together: each read gets its own answer, or its own failure.
    ztest::run_python(
        "behaviour.update({'large': bytes(range(256)) * 1024, 'none': None})\n"
        "def _refusing_get(store, key, _get=zarr_get):\n"
        "    if key == 'refused':\n"
        "        raise ValueError('store key ' + repr(key) + ' is refused')\n"
        "    return _get(store, key)\n"
        "fake.zarr_get = _refusing_get\n");
    std::vector<std::string> keys{"k", "refused", "large", "none"};
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
    std::vector<std::string> got = run(get_all(store(true), keys));
    std::string large;
    for (int i = 0; i < 1024; ++i)
        for (int b = 0; b < 256; ++b) large += static_cast<char>(b);
    EXPECT_EQ(got[0], "0123456789abcdef");
    EXPECT_EQ(got[1], "ValueError: store key 'refused' is refused");
    EXPECT_TRUE(got[2] == large);
    EXPECT_EQ(got[3], "<absent>");
    for (std::size_t i = 4; i < keys.size(); ++i) EXPECT_EQ(got[i], "0123456789abcdef") << keys[i];
}

TEST_F(HostStore, RangesAreSequentialAndInOrder) {
    ztest::run_python("status.update({'k': 0})");
    auto s = store(true);
    auto r = run(many(s, "k", {zarr::ByteRange::from_offset(10, 5), zarr::ByteRange::suffix(3)}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(text(std::get<SharedBytes>((*r)[0])), "abcde");
    EXPECT_EQ(text(std::get<SharedBytes>((*r)[1])), "def");
    // With the wait switch on no readiness question is asked, even for pending data.
    EXPECT_EQ(ztest::eval_python("[c[:5] for c in calls]"),
              "[('range', 'st', 'k', 10, 5), ('suffix', 'st', 'k', 3, 'test-loop')]");
}

TEST_F(HostStore, NotReadyRangeIsATimedOutErrorAndIsNotFetched) {
    ztest::run_python("status.update({'p': 0, 'u': 2})");
    auto s = store(false);
    auto r = run(many(s, "p", {zarr::ByteRange::from_offset(0, 2), zarr::ByteRange::suffix(2)}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    auto* e = std::get_if<zarr::StorageError>(&(*r)[0]);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->io);
    EXPECT_TRUE(e->io->is_timed_out());
    EXPECT_EQ(e->io->message, "too slow");
    EXPECT_EQ(ztest::eval_python("[c[0] for c in calls]"), "['range_status', 'suffix_status']");
    // Unavailable still fetches; whole reads never ask.
    auto u = run(many(s, "u", {zarr::ByteRange::from_offset(1, 2)}));
    EXPECT_EQ(text(std::get<SharedBytes>((*u)[0])), "12");
    run(get(s, "p"));
    EXPECT_EQ(ztest::eval_python("[c[0] for c in calls]"),
              "['range_status', 'suffix_status', 'range_status', 'range', 'get']");
}

TEST_F(HostStore, RefusedRangesAndReadinessAnswers) {
    auto s = store(false);
    EXPECT_EQ(error_of([&] { run(many(s, "k", {zarr::ByteRange::to_end(3)})); }), "Unsupported ByteRange variant");
    ztest::run_python("status.update({'three': 3, 'none': None, 'two': 2})");
    EXPECT_EQ(error_of([&] { run(python::zarr_get_status(locals_, "st", "three")); }), "Invalid ZarrPeekResult value from Python");
    EXPECT_EQ(error_of([&] { run(python::zarr_get_status(locals_, "st", "none")); }),
              "TypeError: 'NoneType' object cannot be interpreted as an integer");
    EXPECT_EQ(run(python::zarr_get_status(locals_, "st", "two")), python::ZarrPeekResult::Unavailable);
}

// Offsets and lengths beyond 32 bits (a shard file past 4 GiB) reach the host
// whole, as Python ints, in its readiness questions and its reads.
TEST_F(HostStore, ByteCountsOfAnySizeReachTheHost) {
    const std::uint64_t far = 5ull << 30;
    auto got = run(many(store(false), "k", {zarr::ByteRange::from_offset(far, far + 7), zarr::ByteRange::suffix(far)}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(ztest::eval_python("[c[:5] if c[0].startswith('range') else c[:4] for c in calls]"),
              "[('range_status', 'st', 'k', 5368709120, 5368709127), ('range', 'st', 'k', 5368709120, 5368709127), "
              "('suffix_status', 'st', 'k', 5368709120), ('suffix', 'st', 'k', 5368709120)]");
}

namespace {
Task<std::string> get_with_limit(std::shared_ptr<zarr::BoundZarritaStore> s, std::string key, int ms) {
    auto r = co_await rt::with_timeout(s->get(std::move(key)), std::chrono::milliseconds(ms));
    co_return r ? text(*r) : std::string("<timed out>");
}
}  // namespace

TEST_F(HostStore, TimeLimitDropsTheResultButTheHostRunsToItsEnd) {
    // The host's read ends only once the test lets it, after the time limit
    // passed, however loaded the machine.  The limit leaves the loop room to
    // start the read first (a read the loop has not started when the limit
    // passes is dropped unstarted, which another test shows).
    ztest::run_python(
        "started = []\n"
        "finished = []\n"
        "released = False\n"
        "async def _slow(store, key):\n"
        "    started.append(key)\n"
        "    while not released:\n"
        "        await asyncio.sleep(0.01)\n"
        "    finished.append(key)\n"
        "    return b'late'\n"
        "fake.zarr_get = _slow\n");
    EXPECT_EQ(run(get_with_limit(store(true), "slow", 3000)), "<timed out>");
    EXPECT_EQ(ztest::eval_python("started"), "['slow']");
    EXPECT_EQ(ztest::eval_python("finished"), "[]");
    ztest::run_python("released = True\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ztest::eval_python("finished") != "['slow']" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ztest::eval_python("finished"), "['slow']");
}

namespace {
// Whether the thread of that native id has ended, waiting for it at most a
// minute (it ends as soon as its unwinding is through).
bool thread_ended(const std::string& tid) {
    const std::string task = "/proc/self/task/" + tid;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return access(task.c_str(), F_OK) != 0;
}
}  // namespace

TEST_F(HostStore, AThreadEndedInsideTheHostUnwindsThroughTheBridge) {
    // CPython ends a thread that asks for the interpreter back while it
    // finalises with pthread_exit.  Here the host ends the thread itself, in a
    // readiness question and in the call that starts a read (both on a host
    // thread), and while the engine takes a read's answer (on the loop's
    // thread): each unwinding passes through the bridge's handlers, which let
    // it through (glibc aborts the process when it is caught and not thrown
    // on, and UndefinedBehaviorSanitizer stops where a handler binds a
    // reference to the object that this unwinding does not have).
    ztest::run_python(
        "import ctypes\n"
        "ended = []\n"
        "def _ender(lib):\n"
        "    lib.pthread_exit.argtypes = [ctypes.c_void_p]\n"
        "    def end(*args):\n"
        "        ended.append(str(threading.get_native_id()))\n"
        "        lib.pthread_exit(None)\n"
        "    return end\n"
        "_end = _ender(ctypes.PyDLL(None))\n"  // with the interpreter held, which the host thread releases
        "_end_released = _ender(ctypes.CDLL(None))\n"  // the loop's thread keeps none
        "class _Ending:\n"
        "    def __len__(self): return 1\n"
        "    def __getitem__(self, i): _end_released()\n"
        "_ending_loop = asyncio.new_event_loop()\n"
        "threading.Thread(target=_ending_loop.run_forever, daemon=True).start()\n");
    // Each read is left waiting (its answer never comes): spawned, not awaited.
    auto spawn = [](auto op) { asio::co_spawn(rt::make_strand(), std::move(op), asio::detached); };
    struct Case {
        const char* name;
        const char* host;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"readiness question", "fake.zarr_get_status = _end",
         [&] { spawn(python::zarr_get_status(locals_, "ending 1", "k")); }},
        {"start of a read", "fake.zarr_get = _end", [&] { spawn(python::zarr_get(locals_, "ending 2", "k")); }},
        {"answer of a read", "behaviour['k'] = _Ending()", [&] {
             zelto::py::Ref loop, ctx;
             {
                 zelto::py::Attach gil;
                 PyObject* main = PyImport_AddModule("__main__");
                 loop = zelto::py::Ref::steal(PyObject_GetAttrString(main, "_ending_loop"));
                 zelto::py::Ref cv = zelto::py::Ref::steal(PyImport_ImportModule("contextvars"));
                 ctx = zelto::py::Ref::steal(PyObject_CallMethod(cv.get(), "copy_context", nullptr));
             }
             spawn(python::zarr_get(std::make_shared<const bindings::TaskLocals>(std::move(loop), std::move(ctx)),
                                    "ending 3", "k"));
         }},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        ztest::run_python(c.host);
        c.start();
        const std::string seen = "len(ended) > " + std::to_string(n);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ztest::eval_python(seen.c_str()) != "True" && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(ztest::eval_python(seen.c_str()), "True") << c.name;
        EXPECT_TRUE(thread_ended(ztest::eval_python(("ended[" + std::to_string(n) + "]").c_str()))) << c.name;
        ++n;
    }
    // The engine goes on: other stores are read as before.
    ztest::run_python("behaviour.clear()\nfake.zarr_get = zarr_get\nfake.zarr_get_status = zarr_get_status");
    EXPECT_EQ(text(run(get(store(true), "k"))), "0123456789abcdef");
    EXPECT_EQ(run(python::zarr_get_status(locals_, "st", "k")), python::ZarrPeekResult::Ready);
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {
Task<std::string> whole_read(std::shared_ptr<zarr::BoundZarritaStore> s) { co_return text(co_await s->get("k")); }

Task<std::string> ranges_read(std::shared_ptr<zarr::BoundZarritaStore> s) {
    std::vector<zarr::ByteRange> ranges{zarr::ByteRange::from_offset(10, 5), zarr::ByteRange::suffix(3)};
    auto r = co_await many(std::move(s), "k", std::move(ranges));
    if (!r || r->size() != 2) co_return std::string("<not two ranges>");
    co_return text(std::get<SharedBytes>((*r)[0])) + "|" + text(std::get<SharedBytes>((*r)[1]));
}
}  // namespace

// The n-th allocation of a read on its strand finds no memory, for n = 1, 2,
// ... until the read makes fewer: the memory reserve gives that allocation
// its room, and the read's next check fails with std::bad_alloc - for an
// allocation before the wait for the host's answer, the wait's own.  Each
// read ends with its answer or fails for memory (MemoryError for the call),
// never as cancelled ("Operation aborted."): a wait that found no memory was
// taken for a cancellation of the call, which failed with WorkFailed.
TEST_F(HostStore, AReadWhoseWaitFindsNoMemoryFailsForMemory) {
    struct Case {
        const char* name;
        std::function<Task<std::string>()> read;
        const char* answer;
    };
    const Case cases[] = {
        {"whole read", [&] { return whole_read(store(true)); }, "0123456789abcdef"},
        {"ranges after readiness questions", [&] { return ranges_read(store(false)); }, "abcde|def"},
    };
    const rt::Strand strand = rt::make_strand();
    for (const Case& c : cases) {
        ASSERT_EQ(run_on(strand, c.read()), c.answer) << c.name;
        int refused = 0;
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 5000) << c.name;
            rt::arm_memory_reserve();  // as every call does when it starts
            Task<std::string> read = c.read();
            ztest::fail_new_on(strand, n);
            std::string got;
            try {
                got = run_on(strand, std::move(read));
            } catch (const std::bad_alloc&) {
                got = "<no memory>";
            } catch (const std::exception& e) {
                got = std::string("not for memory: ") + e.what();
            }
            const bool reached = ztest::stop_failing_new();
            if (got == "<no memory>")
                ++refused;
            else
                ASSERT_EQ(got, c.answer) << c.name << ", allocation " << n;
            if (!reached) break;  // the read made fewer than n allocations
        }
        EXPECT_GT(refused, 3) << c.name;
        rt::arm_memory_reserve();
        EXPECT_EQ(run_on(strand, c.read()), c.answer) << c.name;  // and the next read is whole
    }
}
#endif
