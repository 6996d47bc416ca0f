// An interpreter embedded in the test binary, started once, with an asyncio
// event loop running on a Python thread.  The main thread does not hold the
// interpreter between calls.
#pragma once

#include "zelto_bindings/async_bridge.hpp"
#include "zelto_bindings/py.hpp"

namespace ztest {

// Starts the interpreter and the loop thread on first use.
void ensure_python();

// Runs Python source in __main__ (interpreter attached inside); throws on error.
void run_python(const char* source);

// Evaluates an expression in __main__ and returns its str().
std::string eval_python(const char* expr);

// The running loop and a copied context, as a call would capture them.
zelto::bindings::TaskLocalsPtr loop_locals();

// From now on, the next `n` allocations of CPython's raw allocator (which
// makes thread states) on threads without a thread state find no memory.
void refuse_thread_states(int n);
// How many were refused since.
int thread_states_refused();

// This binary's operator new (not under AddressSanitizer, which keeps its
// own), for tests that watch what runs without memory.
//
// From now on every allocation but the next `allowed` ones throws
// std::bad_alloc, until grant_new().
void refuse_new(int allowed);
void grant_new();
// The n-th allocation from now on made while `strand` runs its work (on
// whichever worker) finds no memory, as if malloc had none: the new handler
// (the engine's memory reserve) decides whether it fails.  The strand must
// live until stop_failing_new(), which tells whether that allocation came.
void fail_new_on(const zelto::rt::Strand& strand, long n);
bool stop_failing_new();

}  // namespace ztest
