#include "zelto_bindings/host_pool.hpp"

#include <thread>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <asio/steady_timer.hpp>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::python {

bool HostPool::take_waiting(HostGate& gate, HostJobs& out, Locked& l) noexcept {
    while (!gate.waiting_.empty()) {
        auto it = gate.waiting_.begin();
        if (it->is_dropped()) {
            l.take(gate.waiting_, it);
            continue;
        }
        out.splice(out.end(), gate.waiting_, it);
        return true;
    }
    return false;
}

void HostPool::push_idle(Idle* t) noexcept {
    t->prev = nullptr;
    t->next = idle_head_;
    if (idle_head_) idle_head_->prev = t;
    idle_head_ = t;
    ++idle_;
}

void HostPool::unlink_idle(Idle* t) noexcept {
    if (t->prev) t->prev->next = t->next;
    else idle_head_ = t->next;
    if (t->next) t->next->prev = t->prev;
    t->prev = t->next = nullptr;
    --idle_;
}

void HostPool::submit(const HostGatePtr& gate, HostJob job) {
    HostJobs one;
    one.push_back(std::move(job));  // the only allocation, before anything changes
    Locked l(mu_);
    // Jobs given up while they waited (their callers' time ran out) leave the
    // gate's queue here, so that it holds only jobs somebody waits for.
    for (auto it = gate->waiting_.begin(); it != gate->waiting_.end();) {
        auto next = std::next(it);
        if (it->is_dropped()) l.take(gate->waiting_, it);
        it = next;
    }
    if (gate->running_ > 0) {
        // The gate's thread at work takes it next, or another one soon.
        gate->waiting_.splice(gate->waiting_.end(), one);
        if (gate->running_ < kHostThreadsPerStore) spread_later(gate);
        return;
    }
    gate->waiting_.splice(gate->waiting_.begin(), one);
    ++gate->running_;
    std::exception_ptr failed = dispatch(gate);
    if (!failed) return;
    --gate->running_;
    l.take(gate->waiting_, gate->waiting_.begin());
    std::rethrow_exception(failed);
}

std::exception_ptr HostPool::dispatch(const HostGatePtr& gate) {
    if (Idle* t = idle_head_) {
        unlink_idle(t);
        t->gate = gate;
        t->job.splice(t->job.end(), gate->waiting_, gate->waiting_.begin());
        t->cv.notify_one();
        return nullptr;
    }
    // The job waits at the front of its gate's queue, where the new thread
    // (or another of the gate's, should it come first) takes it.
    ++live_;
    try {
        rt::start_thread([this, gate] { serve(gate, HostJobs{}); }).detach();
        return nullptr;
    } catch (const std::exception& e) {
        --live_;
        try {
            return std::make_exception_ptr(
                rt::OutOfMemory(std::string("no host thread could be started for the store's work (") + e.what() + ")"));
        } catch (...) {
            return std::current_exception();
        }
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
        // No memory for the timer: the gate's thread at work takes its jobs
        // in turn.
        gate->spreading_ = false;
    }
}

void HostPool::spread(const std::weak_ptr<HostGate>& weak) {
    HostGatePtr gate = weak.lock();
    if (!gate) return;
    Locked l(mu_);
    gate->spreading_ = false;
    if (gate->ended_ != gate->ended_at_) {
        // Its threads at work go on ending jobs: they take these in turn.
        if (!gate->waiting_.empty()) spread_later(gate);
        return;
    }
    while (!gate->waiting_.empty() && gate->waiting_.front().is_dropped())
        l.take(gate->waiting_, gate->waiting_.begin());
    if (gate->waiting_.empty() || gate->running_ >= kHostThreadsPerStore) return;
    ++gate->running_;
    if (dispatch(gate)) {
        // No thread: the gate's thread at work takes its jobs in turn.
        --gate->running_;
        return;
    }
    if (!gate->waiting_.empty() && gate->running_ < kHostThreadsPerStore) spread_later(gate);
}

HostPool::Counts HostPool::counts() {
    Locked l(mu_);
    return Counts{live_, idle_};
}

// Not noexcept: a thread the finalising interpreter ends (pthread_exit) while
// a job runs unwinds through here and must be let go.
void HostPool::serve(HostGatePtr gate, HostJobs job) {
    for (;;) {
        {
            // Each job attaches by itself as well (which costs nothing once
            // this thread holds the interpreter); without it (the interpreter
            // exits, or no thread state could be made) each job answers its
            // caller so.
            py::Attach gil;
            for (;;) {
                if (!job.empty() && job.front().run) {
                    try {
                        job.front().run();
                    } catch (...) {
                        if (py::ending_thread()) throw;
                        // A job answers its caller itself.
                    }
                }
                // The job ended dies after the lock, with the interpreter attached.
                Locked l(mu_);
                if (!job.empty()) {
                    l.take_all(job);
                    ++gate->ended_;
                }
                if (take_waiting(*gate, job, l)) continue;
                --gate->running_;
                break;
            }
        }
        gate.reset();
        Locked l(mu_);
        Idle me;
        push_idle(&me);
        while (me.job.empty()) {
            if (me.cv.wait_for(l.lock(), linger_) == std::cv_status::timeout && me.job.empty() &&
                idle_ > kHostIdleReserve) {
                unlink_idle(&me);
                --live_;
                return;
            }
        }
        gate = std::move(me.gate);
        job.splice(job.end(), me.job);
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
    std::unordered_map<const void*, std::weak_ptr<HostGate>> reads;
    std::unordered_map<std::string, std::weak_ptr<HostGate>> names;
    std::size_t objects_sweep_at = 64;
    std::size_t reads_sweep_at = 64;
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

HostGatePtr gate_of_reads(const void* store) {
    GateTables& t = gates();
    std::lock_guard<std::mutex> lk(t.mu);
    return gate_in(t.reads, t.reads_sweep_at, store);
}

HostGatePtr gate_of_name(const std::string& name) {
    GateTables& t = gates();
    std::lock_guard<std::mutex> lk(t.mu);
    return gate_in(t.names, t.names_sweep_at, name);
}

GatesHeld gates_held() {
    GateTables& t = gates();
    std::lock_guard<std::mutex> lk(t.mu);
    GatesHeld held;
    const auto count = [&held](const auto& table) {
        held.slots += table.size();
        for (const auto& e : table) held.live += e.second.expired() ? 0 : 1;
    };
    count(t.objects);
    count(t.reads);
    count(t.names);
    return held;
}

}  // namespace zelto::python
