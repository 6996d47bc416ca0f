#include "zelto_bindings/host_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <unordered_map>
#include <utility>

#include <asio/steady_timer.hpp>

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::python {

std::size_t host_thread_bound() noexcept {
    // A thread costs its stack (glibc's default for new threads, which
    // follows RLIMIT_STACK) and about a megabyte more: its guard, its thread
    // state and thread-local storage.
    std::uint64_t stack = 8u << 20;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
        pthread_attr_destroy(&attr);
    }
    const std::uint64_t per_thread = stack + (1u << 20);
    std::uint64_t limit = 0;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit r{};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = limit == 0 ? r.rlim_cur : std::min<std::uint64_t>(limit, r.rlim_cur);
    }
    if (limit == 0) return kHostThreadsMost;
    const std::uint64_t afford = limit / (8 * per_thread);
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(afford, kHostThreadsLeast, kHostThreadsMost));
}

HostPool::HostPool(std::chrono::milliseconds linger, std::size_t bound)
    : linger_(linger), bound_(std::max(bound, kHostThreadsPerStore + kHostQuickReserve)) {}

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

// The gate's last reference may go here, when it leaves every list: its
// queue is empty then (a gate whose jobs wait is held by a list or by its
// threads at work), so nothing of a job dies with it.
void HostPool::place(HostGate* g) noexcept {
    HostGateList* want = g->waiting_.empty() ? nullptr : g->running_ < kHostThreadsPerStore ? &ring_ : &full_;
    if (g->in_ == want && want != &ring_) return;
    HostGatePtr held = std::move(g->held_);
    if (HostGateList* from = g->in_) {
        if (g->prev_) g->prev_->next_ = g->next_;
        else from->head = g->next_;
        if (g->next_) g->next_->prev_ = g->prev_;
        else from->tail = g->prev_;
        g->prev_ = g->next_ = nullptr;
        g->in_ = nullptr;
    }
    if (!want) return;
    // A gate in the ring goes to its tail: its next job waits for the other
    // gates' turns.
    g->held_ = std::move(held);
    g->in_ = want;
    g->prev_ = want->tail;
    if (want->tail) want->tail->next_ = g;
    else want->head = g;
    want->tail = g;
}

void HostPool::prune(HostJobs& q, Locked& l) noexcept {
    for (auto it = q.begin(); it != q.end();) {
        auto next = std::next(it);
        if (it->is_dropped()) {
            l.take(q, it);
            --waiting_;
        }
        it = next;
    }
}

void HostPool::sweep(Locked& l) noexcept {
    if (waiting_ < sweep_at_) return;
    // Jobs given up while they waited (their callers' time ran out) leave
    // the queues, so that they hold only jobs somebody waits for, however
    // long every thread stays held.
    prune(quick_, l);
    for (HostGateList* list : {&ring_, &full_}) {
        for (HostGate* g = list->head; g;) {
            HostGate* next = g->next_;
            prune(g->waiting_, l);
            if (g->waiting_.empty()) place(g);
            g = next;
        }
    }
    sweep_at_ = std::max<std::size_t>(64, 2 * waiting_);
}

bool HostPool::work_ready(Locked& l) noexcept {
    while (!quick_.empty() && quick_.front().is_dropped()) {
        l.take(quick_, quick_.begin());
        --waiting_;
    }
    if (!quick_.empty()) return true;
    if (blocking_ + kHostQuickReserve >= bound_) return false;
    // Every gate in the ring has room; one whose waiting jobs were all given
    // up leaves it (each dropped job is taken out once).
    while (HostGate* g = ring_.head) {
        while (!g->waiting_.empty() && g->waiting_.front().is_dropped()) {
            l.take(g->waiting_, g->waiting_.begin());
            --waiting_;
        }
        if (!g->waiting_.empty()) return true;
        place(g);
    }
    return false;
}

bool HostPool::take_work(HostJobs& out, HostGatePtr& gate, Locked& l) noexcept {
    if (!work_ready(l)) return false;
    const auto take_quick = [&] {
        if (quick_.empty()) return false;
        out.splice(out.end(), quick_, quick_.begin());
        --waiting_;
        return true;
    };
    // Quick jobs and the gates take turns, so that neither kind of work
    // waits for ever behind the other.
    quick_turn_ = !quick_turn_;
    if (quick_turn_ && take_quick()) return true;
    if (blocking_ + kHostQuickReserve < bound_ && ring_.head) {
        // The ring's head: work_ready() left it with a job to run.
        HostGate* g = ring_.head;
        out.splice(out.end(), g->waiting_, g->waiting_.begin());
        --waiting_;
        gate = g->held_;
        ++g->running_;
        ++blocking_;
        place(g);
        return true;
    }
    return take_quick();
}

std::exception_ptr HostPool::start_thread() noexcept {
    ++live_;
    try {
        rt::start_thread([this] { serve(); }).detach();
        peak_ = std::max(peak_, live_);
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

std::exception_ptr HostPool::kick(Locked& l) {
    if (!work_ready(l)) return nullptr;
    if (idle_head_ && waking_ == 0) {
        Idle* t = idle_head_;
        unlink_idle(t);
        t->woken = true;
        ++waking_;
        t->cv.notify_one();
        return nullptr;
    }
    if (idle_head_ || waking_ > 0) return nullptr;  // the woken thread comes first
    if (live_ == 0) return start_thread();
    if (live_ < bound_) arm(kHostSpreadDelay);
    return nullptr;
}

void HostPool::queue(const HostGatePtr* gate, HostJob job) {
    HostJobs one;
    one.push_back(std::move(job));  // the only allocation, before anything changes
    Locked l(mu_);
    sweep(l);
    HostJobs* q = &quick_;
    if (gate) {
        HostGate& g = **gate;
        prune(g.waiting_, l);
        q = &g.waiting_;
    }
    q->splice(q->end(), one);
    ++waiting_;
    if (gate && !(*gate)->in_) {
        (*gate)->held_ = *gate;
        place(gate->get());
    }
    std::exception_ptr failed = kick(l);
    if (!failed) return;
    // No thread exists and none can be made: the job leaves its queue.
    auto last = std::prev(q->end());
    l.take(*q, last);
    --waiting_;
    if (gate && q->empty()) place(gate->get());
    std::rethrow_exception(failed);
}

void HostPool::submit(const HostGatePtr& gate, HostJob job) { queue(&gate, std::move(job)); }

void HostPool::submit_quick(HostJob job) { queue(nullptr, std::move(job)); }

void HostPool::arm(std::chrono::steady_clock::duration after) noexcept {
    if (armed_) return;
    try {
        if (!timer_) timer_ = std::make_shared<asio::steady_timer>(rt::pool().get_executor());
        auto* timer = static_cast<asio::steady_timer*>(timer_.get());
        timer->expires_after(after);
        timer->async_wait([this](const asio::error_code&) { spread(); });
        armed_ = true;
        ended_at_ = ended_;
    } catch (...) {
        // No memory for the timer: the threads at work take the work in turn.
    }
}

void HostPool::spread() {
    Locked l(mu_);
    armed_ = false;
    if (!work_ready(l)) return;
    if (ended_ != ended_at_ || waking_ > 0) {
        // The threads at work go on ending jobs: they take the work in turn.
        arm(kHostSpreadDelay);
        return;
    }
    if (idle_head_) {
        (void)kick(l);
        return;
    }
    if (live_ >= bound_) return;  // a thread that ends its job takes the work
    if (start_thread()) {
        // No thread could be made: the work waits for the threads there, and
        // a thread is tried again later.
        arm(kHostRetryDelay);
        return;
    }
    arm(kHostSpreadDelay);
}

HostPool::Counts HostPool::counts() {
    Locked l(mu_);
    return Counts{live_, idle_, bound_, peak_};
}

// Not noexcept: a thread the finalising interpreter ends (pthread_exit) while
// a job runs unwinds through here and must be let go.
void HostPool::serve() {
    HostJobs job;
    HostGatePtr gate;
    {
        Locked l(mu_);
        if (!take_work(job, gate, l)) job.clear();
    }
    for (;;) {
        if (!job.empty()) {
            // Each job attaches by itself as well (which costs nothing once
            // this thread holds the interpreter); without it (the interpreter
            // exits, or no thread state could be made) each job answers its
            // caller so.
            py::Attach gil;
            for (;;) {
                if (job.front().run && !job.front().is_dropped()) {
                    try {
                        job.front().run();
                    } catch (...) {
                        if (py::ending_thread()) throw;
                        // A job answers its caller itself.
                    }
                }
                HostGatePtr done = std::move(gate);
                // The job ended dies after the lock, with the interpreter attached.
                Locked l(mu_);
                l.take_all(job);
                ++ended_;
                if (done) {
                    --done->running_;
                    --blocking_;
                    // A gate that was at its bound waits for its turn again.
                    if (done->in_ == &full_) place(done.get());
                }
                if (take_work(job, gate, l)) continue;
                break;
            }
        }
        Locked l(mu_);
        if (take_work(job, gate, l)) continue;
        Idle me;
        push_idle(&me);
        while (!me.woken) {
            if (me.cv.wait_for(l.lock(), linger_) == std::cv_status::timeout && !me.woken &&
                idle_ > kHostIdleReserve) {
                unlink_idle(&me);
                --live_;
                return;
            }
        }
        --waking_;
        if (!take_work(job, gate, l)) continue;  // another thread took it first
        // More work than this thread: the next idle one is woken.
        (void)kick(l);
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
