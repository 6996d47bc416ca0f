#include "zelto_core/host.hpp"

#include <mutex>

#include "zelto_core/per_process.hpp"

namespace zelto::host {

namespace {
rt::ProcessMutex g_font_source_mu;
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

void StoreTable::set(const std::string& name, std::shared_ptr<const void> store) {
    std::shared_ptr<const void> old;  // let go outside the lock: the host's release may call back
    std::lock_guard<std::mutex> lk(mu_);
    told_ = true;
    if (!store) {
        auto it = entries_.find(name);
        if (it == entries_.end()) return;
        old = std::move(it->second.store);
        entries_.erase(it);
        return;
    }
    StorePin& pin = entries_[name];
    old = std::move(pin.store);
    pin.store = std::move(store);
    pin.generation = ++last_generation_;
}

void StoreTable::changed(const std::string& name) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = entries_.find(name);
    if (it != entries_.end()) it->second.generation = ++last_generation_;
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
