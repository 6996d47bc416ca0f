#include "zelto_core/host.hpp"

#include <atomic>
#include <mutex>

#include "zelto_core/cache.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::host {

namespace {
rt::ProcessMutex g_font_source_mu{"font source"};
// Never freed: text layers may read fonts until the process ends.
std::shared_ptr<FontSource>* g_font_source = nullptr;
}  // namespace

void set_font_source(std::shared_ptr<FontSource> source) {
    std::lock_guard<rt::ProcessMutex> lk(g_font_source_mu);
    if (g_font_source) {
        *g_font_source = std::move(source);
    } else {
        g_font_source = new std::shared_ptr<FontSource>(std::move(source));
    }
}

std::shared_ptr<FontSource> font_source() {
    std::lock_guard<rt::ProcessMutex> lk(g_font_source_mu);
    return g_font_source ? *g_font_source : nullptr;
}

namespace {
// Generations of store names: one counter for the process (a fork child goes
// on counting), so that no two registrations ever share one in the memo.
std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

void StoreTable::set(const std::string& name, std::shared_ptr<const void> store) {
    std::shared_ptr<const void> old;  // let go outside the lock: the host's release may call back
    std::uint64_t ended = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        told_ = true;
        auto it = entries_.find(name);
        if (it != entries_.end()) ended = it->second.generation;
        if (!store) {
            if (it == entries_.end()) return;
            old = std::move(it->second.store);
            entries_.erase(it);
        } else {
            StorePin& pin = it != entries_.end() ? it->second : entries_[name];
            old = std::move(pin.store);
            pin.store = std::move(store);
            pin.generation = next_generation();
            // Open before any call can take it.
            cache::memo().open_registration(pin.generation);
        }
    }
    // After the table no longer hands it out: a call that took it before
    // stores nothing of it after this.
    cache::memo().close_registration(ended);
}

void StoreTable::changed(const std::string& name) {
    std::uint64_t ended = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = entries_.find(name);
        if (it == entries_.end()) return;
        ended = it->second.generation;
        it->second.generation = next_generation();
        cache::memo().open_registration(it->second.generation);
    }
    cache::memo().close_registration(ended);
}

StorePin StoreTable::find(const std::string& name) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(name);
    return it == entries_.end() ? StorePin{} : it->second;
}

bool StoreTable::told() const {
    std::lock_guard<std::mutex> lk(mu_);
    return told_;
}

std::size_t StoreTable::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
}

namespace {
rt::PerProcess<StoreTable> g_store_table;  // never destroyed: calls read it until the process ends
}  // namespace

StoreTable& store_table() {
    return g_store_table.get([] { return new StoreTable; });
}

StorePin CallContext::store(const std::string& name) const {
    std::lock_guard<std::mutex> lk(pins_mu_);
    auto it = pins_.find(name);
    if (it != pins_.end()) return it->second;
    StorePin pin = store_table().find(name);
    pins_.emplace(name, pin);
    return pin;
}

}  // namespace zelto::host
