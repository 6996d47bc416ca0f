// Values loaded once and shared by the readers of one call.
//
// Concurrent requests for one key wait for a single load, and loaded values
// are kept, least recently used out first, within a byte budget (a value
// larger than the budget still reaches every request that waited for it).  It
// also keeps per-key attachments for the life of the SharedReads.
//
// All users of one SharedReads run on one strand (the call's).  A failed load
// is reported to the requests that waited for it and is not kept; a load that
// is abandoned (its task cancelled) lets a waiting request load again.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <asio/this_coro.hpp>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"

namespace zelto::zarr {

class SharedReads {
public:
    static constexpr std::size_t kDefaultBudget = std::size_t{128} << 20;

    explicit SharedReads(std::size_t budget_bytes = kDefaultBudget) : budget_(budget_bytes) {}

    // The value under `key`, from a finished load, from a load in flight, or
    // from `load` (which then runs in this request).  `size` tells the bytes
    // a value holds.  Keys must name one value type.
    template <class T>
    Task<std::shared_ptr<const T>> get(std::string key, std::function<Task<T>()> load,
                                       std::function<std::size_t(const T&)> size);

    // The object of type B kept under `key` for the life of this SharedReads,
    // made on first use.  Keys must name one type.
    template <class B>
    std::shared_ptr<B> attachment(const std::string& key);

    // Loads that ran, and requests served without a load of their own.
    std::size_t loads() const;
    std::size_t shared_hits() const;

private:
    struct Entry {
        std::shared_ptr<const void> value;
        std::exception_ptr error;
        bool done = false;
        std::shared_ptr<rt::Event> ready;
        std::size_t bytes = 0;
        std::list<std::string>::iterator lru;
        bool kept = false;
    };

    // Ends a load: keeps the value (or records the failure) and wakes waiters.
    // Without value and error the load was abandoned.
    void finish(const std::string& key, const std::shared_ptr<Entry>& e, std::shared_ptr<const void> value,
                std::size_t bytes, std::exception_ptr error);

    // Releases the map's entry of an abandoned or failed load.
    struct Finisher {
        SharedReads* self;
        std::string key;
        std::shared_ptr<Entry> entry;
        bool armed = true;
        ~Finisher() {
            if (armed) self->finish(key, entry, nullptr, 0, nullptr);
        }
    };

    mutable std::mutex mu_;
    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::size_t loads_ = 0;
    std::size_t hits_ = 0;
    std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
    std::list<std::string> order_;  // kept entries, most recently used first
    std::unordered_map<std::string, std::shared_ptr<void>> attachments_;
};

template <class B>
std::shared_ptr<B> SharedReads::attachment(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    std::shared_ptr<void>& slot = attachments_[key];
    if (!slot) slot = std::make_shared<B>();
    return std::static_pointer_cast<B>(slot);
}

template <class T>
Task<std::shared_ptr<const T>> SharedReads::get(std::string key, std::function<Task<T>()> load,
                                                std::function<std::size_t(const T&)> size) {
    for (;;) {
        std::shared_ptr<Entry> entry;
        std::shared_ptr<const void> found;
        bool mine = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                entry = it->second;
                if (entry->done) {
                    if (entry->kept) order_.splice(order_.begin(), order_, entry->lru);
                    ++hits_;
                    found = entry->value;
                }
            }
        }
        if (found) co_return std::static_pointer_cast<const T>(found);
        if (!entry) {
            auto ex = co_await asio::this_coro::executor;
            std::lock_guard<std::mutex> lk(mu_);
            auto it = entries_.find(key);
            if (it == entries_.end()) {
                entry = std::make_shared<Entry>();
                entry->ready = std::make_shared<rt::Event>(ex);
                entries_.emplace(key, entry);
                ++loads_;
                mine = true;
            } else {
                entry = it->second;
            }
        }
        if (mine) {
            Finisher finisher{this, key, entry};
            std::exception_ptr error;
            std::shared_ptr<const T> value;
            try {
                T loaded = co_await load();
                value = std::make_shared<const T>(std::move(loaded));
            } catch (...) {
                error = std::current_exception();
            }
            // A load cancelled with its request is abandoned, not failed: a
            // waiting request loads again.
            if (rt::is_cancellation(error)) std::rethrow_exception(error);
            finisher.armed = false;
            if (error) {
                finish(key, entry, nullptr, 0, error);
                std::rethrow_exception(error);
            }
            finish(key, entry, value, size(*value), nullptr);
            co_return value;
        }
        co_await entry->ready->wait();
        std::exception_ptr failed;
        {
            std::lock_guard<std::mutex> lk(mu_);
            found = entry->value;
            failed = entry->error;
            if (found) ++hits_;
        }
        if (found) co_return std::static_pointer_cast<const T>(found);
        if (failed) std::rethrow_exception(failed);
        // The load was abandoned: try again.
    }
}

}  // namespace zelto::zarr
