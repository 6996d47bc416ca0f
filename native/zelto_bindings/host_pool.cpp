#include "zelto_bindings/host_pool.hpp"

#include <cxxabi.h>

#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/steady_timer.hpp>

#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::python {

bool HostPool::take_waiting(HostGate& gate, HostJob& out, std::vector<HostJob>& gone) {
    while (!gate.waiting_.empty()) {
        HostJob job = std::move(gate.waiting_.front());
        gate.waiting_.pop_front();
        if (job.is_dropped()) {
            gone.push_back(std::move(job));
            continue;
        }
        out = std::move(job);
        return true;
    }
    return false;
}

void HostPool::submit(const HostGatePtr& gate, HostJob job) {
    // Declared before the lock: what leaves the queue dies after the mutex
    // is let go (a job may hold the last reference to a Python object).
    std::vector<HostJob> gone;
    std::unique_lock<std::mutex> lk(mu_);
    // Jobs given up while they waited (their callers' time ran out) leave the
    // store's queue here, so that it holds only jobs somebody waits for.
    for (auto it = gate->waiting_.begin(); it != gate->waiting_.end();) {
        if (it->is_dropped()) {
            gone.push_back(std::move(*it));
            it = gate->waiting_.erase(it);
        } else {
            ++it;
        }
    }
    if (gate->running_ > 0) {
        // The store's thread at work takes it next, or another one soon.
        gate->waiting_.push_back(std::move(job));
        if (gate->running_ < kHostThreadsPerStore) spread_later(gate);
        return;
    }
    ++gate->running_;
    std::exception_ptr failed = dispatch(gate, job);
    if (!failed) return;
    --gate->running_;
    gone.push_back(std::move(job));
    lk.unlock();
    std::rethrow_exception(failed);
}

std::exception_ptr HostPool::dispatch(const HostGatePtr& gate, HostJob& job) {
    if (!idle_.empty()) {
        Idle* t = idle_.back();
        idle_.pop_back();
        t->gate = gate;
        t->job = std::move(job);
        t->has_job = true;
        t->cv.notify_one();
        return nullptr;
    }
    // The job waits at the front of its store's queue while the thread is
    // made, and leaves it again should no thread come.
    gate->waiting_.push_front(std::move(job));
    ++live_;
    try {
        std::thread([this, gate] { serve(gate, HostJob{}); }).detach();
        return nullptr;
    } catch (...) {
        --live_;
        job = std::move(gate->waiting_.front());
        gate->waiting_.pop_front();
        return std::current_exception();
    }
}

void HostPool::spread_later(const HostGatePtr& gate) {
    if (gate->spreading_) return;
    gate->spreading_ = true;
    gate->ended_at_ = gate->ended_;
    try {
        auto timer = std::make_shared<asio::steady_timer>(rt::pool().get_executor(), kHostSpreadDelay);
        timer->async_wait([this, timer, weak = std::weak_ptr<HostGate>(gate)](const asio::error_code&) {
            spread(weak);
        });
    } catch (...) {
        // No memory for the timer: the store's thread at work takes its jobs
        // in turn.
        gate->spreading_ = false;
    }
}

void HostPool::spread(const std::weak_ptr<HostGate>& weak) {
    HostGatePtr gate = weak.lock();
    if (!gate) return;
    // Declared before the lock, as in submit().
    std::vector<HostJob> gone;
    HostJob next;
    std::unique_lock<std::mutex> lk(mu_);
    gate->spreading_ = false;
    if (gate->waiting_.empty()) return;
    if (gate->ended_ != gate->ended_at_) {
        // Its threads at work go on ending jobs: they take these in turn.
        spread_later(gate);
        return;
    }
    if (gate->running_ >= kHostThreadsPerStore || !take_waiting(*gate, next, gone)) return;
    ++gate->running_;
    if (dispatch(gate, next)) {
        // No thread: the store's thread at work takes its jobs in turn.
        --gate->running_;
        gate->waiting_.push_front(std::move(next));
        return;
    }
    if (!gate->waiting_.empty() && gate->running_ < kHostThreadsPerStore) spread_later(gate);
}

HostPool::Counts HostPool::counts() {
    std::lock_guard<std::mutex> lk(mu_);
    return Counts{live_, idle_.size()};
}

// Not noexcept: a thread the finalising interpreter ends (pthread_exit) while
// a job runs unwinds through here and must be let go.
void HostPool::serve(HostGatePtr gate, HostJob job) {
    for (;;) {
        {
            std::vector<HostJob> gone;
            // Each job attaches by itself as well (which costs nothing once
            // this thread holds the interpreter); without it, when the
            // interpreter exits, each job answers its caller so.
            py::Attach gil;
            for (;;) {
                if (job.run) {
                    try {
                        job.run();
                    } catch (abi::__forced_unwind&) {
                        throw;
                    } catch (...) {
                        // A job answers its caller itself.
                    }
                }
                job = HostJob{};  // its references die with the interpreter attached
                std::lock_guard<std::mutex> lk(mu_);
                ++gate->ended_;
                if (take_waiting(*gate, job, gone)) continue;
                --gate->running_;
                break;
            }
            gone.clear();
        }
        gate.reset();
        std::unique_lock<std::mutex> lk(mu_);
        if (idle_.size() >= kHostIdleReserve) {
            --live_;
            return;
        }
        Idle me;
        idle_.push_back(&me);
        me.cv.wait(lk, [&] { return me.has_job; });
        gate = std::move(me.gate);
        job = std::move(me.job);
    }
}

namespace {

rt::PerProcess<HostPool> g_pool;  // never destroyed: its threads use it until the process ends

// The gates of stores and of names, kept weakly: a gate nothing holds any
// more (no registration, no job) leaves only an expired slot, and the slots
// are swept whenever a table doubles.
struct GateTables {
    std::mutex mu;
    std::unordered_map<const void*, std::weak_ptr<HostGate>> objects;
    std::unordered_map<std::string, std::weak_ptr<HostGate>> names;
    std::size_t objects_sweep_at = 64;
    std::size_t names_sweep_at = 64;
};

rt::PerProcess<GateTables> g_gates;

GateTables& gates() {
    return g_gates.get([] { return new GateTables; });
}

template <class Map, class Key>
HostGatePtr gate_in(Map& table, std::size_t& sweep_at, const Key& key) {
    std::weak_ptr<HostGate>& slot = table[key];
    HostGatePtr gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<HostGate>();
        slot = gate;
    }
    if (table.size() >= sweep_at) {
        std::erase_if(table, [](const auto& e) { return e.second.expired(); });
        sweep_at = std::max<std::size_t>(64, 2 * table.size());
    }
    return gate;
}

}  // namespace

HostPool& host_pool() {
    return g_pool.get([] { return new HostPool; });
}

HostGatePtr gate_of_object(const void* store) {
    GateTables& t = gates();
    std::lock_guard<std::mutex> lk(t.mu);
    return gate_in(t.objects, t.objects_sweep_at, store);
}

HostGatePtr gate_of_name(const std::string& name) {
    GateTables& t = gates();
    std::lock_guard<std::mutex> lk(t.mu);
    return gate_in(t.names, t.names_sweep_at, name);
}

}  // namespace zelto::python
