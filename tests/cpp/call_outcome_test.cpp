// The hand-over of a call's outcome to its event loop, from a worker thread
// that finds no memory for its thread state.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "embedded_python.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_bindings/async_bridge.hpp"

using namespace zelto;

namespace {

Task<bindings::Converter> answer_seven() { co_return bindings::Converter([] { return PyLong_FromLong(7); }); }

PyObject* start_call(PyObject*, PyObject*) {
    return bindings::guard_call([] { return bindings::spawn_call([](bindings::TaskLocalsPtr) { return answer_seven(); }); });
}

PyMethodDef kStartCall = {"start_call", start_call, METH_NOARGS, nullptr};

// Starts a call on the test's loop and waits (a bounded time: longer means it
// was left waiting) for its outcome: its value, or its error as
// "ClassName: text".
std::string outcome_of_a_call() {
    ztest::ensure_python();
    {
        py::Attach gil;
        py::Ref fn = py::Ref::steal(PyCFunction_New(&kStartCall, nullptr));
        EXPECT_EQ(PyObject_SetAttrString(PyImport_AddModule("__main__"), "start_call", fn.get()), 0);
    }
    ztest::run_python("async def _call():\n    return await start_call()\n"
                      "_outcome = asyncio.run_coroutine_threadsafe(_call(), _loop)");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ztest::eval_python("_outcome.done()") != "True" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ztest::eval_python("'left waiting' if not _outcome.done() else repr(_outcome.result()) if not "
                              "_outcome.exception() else type(_outcome.exception()).__name__ + ': ' + "
                              "str(_outcome.exception())");
}

}  // namespace

// No thread state can be made for the worker that hands the outcome over,
// for longer than one retry for memory lasts: the call fails with
// MemoryError once one can.  Before, the outcome was dropped then, and the
// caller waited for ever.
TEST(CallOutcome, WaitsForItsThreadStateAndReachesTheCaller) {
    EXPECT_EQ(outcome_of_a_call(), "7");
    ztest::refuse_thread_states(rt::kMemoryAttempts + 20);
    EXPECT_EQ(outcome_of_a_call(),
              "MemoryError: out of memory: the outcome of the call could not be handed to its event loop");
    EXPECT_GE(ztest::thread_states_refused(), rt::kMemoryAttempts + 20);
    ztest::refuse_thread_states(0);
    EXPECT_EQ(outcome_of_a_call(), "7");
}
