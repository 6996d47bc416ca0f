/*
 * Counts unanswered reads per key and reports the leftovers when a layer ends incomplete. The
 * storage hooks raise a key's count before a read and lower it after; `incomplete` then formats a
 * snapshot of the keys.
 */
#include "zelto_zarr/pending_reads.hpp"

#include "zelto_core/log.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr {

void PendingReads::started(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    // A new key starts from zero, so two overlapping reads make 2 and the key stays listed until
    // both answer.
    ++reads_[key];
}

void PendingReads::answered(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = reads_.find(key);
    // Erasing at zero is what lets `keys` list entries without looking at their counts; an unknown
    // key is ignored.
    if (it != reads_.end() && --it->second == 0) reads_.erase(it);
}

std::vector<std::string> PendingReads::keys() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    out.reserve(reads_.size());
    for (const auto& entry : reads_) out.push_back(entry.first);
    return out;
}

// A read counts as answered only when it returns (a value, or "no such key");
// one that throws or is dropped stays pending.
Task<rt::SlotPermit> PendingReadsStorage::before_read(const std::string& key) {
    pending_->started(key);
    co_return rt::SlotPermit();
}

void PendingReadsStorage::after_read(const std::string& key) { pending_->answered(key); }

PrepareResult incomplete(std::string_view layer_type, std::string_view layer_id, const ZarrStoreRef& store) {
    if (!store.pending) return PrepareResult::Incomplete;
    // This is a copy, so the text stays consistent while other threads go on answering reads.
    const std::vector<std::string> keys = store.pending->keys();
    std::string text = std::string(layer_type) + " " + text::debug_str(layer_id) + " is incomplete: ";
    if (keys.empty()) {
        text += "no read of store " + text::debug_str(store.name) + " was pending";
    } else {
        text += "reads of store " + text::debug_str(store.name) + " still pending: ";
        for (std::size_t i = 0; i < keys.size() && i < kPendingKeysNamed; ++i)
            text += (i ? ", " : "") + text::debug_str(keys[i]);
        // With 23 pending keys, 20 are named and the text ends "and 3 more".
        if (keys.size() > kPendingKeysNamed)
            text += " and " + std::to_string(keys.size() - kPendingKeysNamed) + " more";
    }
    python::log_debug(text);
    return PrepareResult::Incomplete;
}

}  // namespace zelto::zarr
