/*
 * Records how each load ended, under the mutex: the entry gets its value or error and is kept or
 * dropped, and old values are evicted to fit the budget; waiters are woken after the lock is
 * released.
 */
#include "zelto_zarr/shared_values.hpp"

namespace zelto::zarr {

void SharedReads::finish(const std::string& key, const std::shared_ptr<Entry>& e, std::shared_ptr<const void> value,
                         std::size_t bytes, std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = entries_.find(key);
        const bool listed = it != entries_.end() && it->second == e;
        e->value = std::move(value);
        e->error = std::move(error);
        if (e->value && listed) {
            e->done = true;
            e->bytes = bytes;
            if (bytes <= budget_) {
                order_.push_front(key);
                e->lru = order_.begin();
                e->kept = true;
                bytes_ += bytes;
                // With a budget of 100, adding 40 to an older 50 and a newer 30 gives 120;
                // evicting the 50 leaves 70. The new entry, at the front, fits alone and stays.
                while (bytes_ > budget_ && !order_.empty()) {
                    auto last = entries_.find(order_.back());
                    bytes_ -= last->second->bytes;
                    last->second->kept = false;
                    entries_.erase(last);
                    order_.pop_back();
                }
            } else {
                entries_.erase(it);
            }
        } else if (listed) {
            entries_.erase(it);
        }
    }
    // Set last, so that a woken request finds the value or error in place; finding neither, it
    // loads again.
    e->ready->set();
}

std::size_t SharedReads::loads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return loads_;
}

std::size_t SharedReads::shared_hits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_;
}

}  // namespace zelto::zarr
