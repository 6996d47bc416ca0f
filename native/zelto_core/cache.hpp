// Per-thread memo caches: a later call on the same worker thread with an equal
// key gets the loaded value without loading it again.
//
// Keys are lists of texts.  A key that stands for inline data must carry a
// digest of that data and a key that names a store must carry the store's
// location, so that no value is ever served for other data.  Each thread's
// map of one value type is bounded by a byte budget (ZELTO_DERAD_MEMO_BUDGET,
// in bytes, per thread and value type; least recently used entries go first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelto_core/common.hpp"

namespace zelto::cache {

using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
    std::size_t operator()(const MemoKey& k) const noexcept;
};

// A number that no other store into the memo of this process has: the entries
// stored together (a MemoGroup) share one, every other entry has its own.
std::uint64_t next_batch();

// Digest of inline data for memo keys (64-bit FNV-1a, hex).
std::string digest(const void* data, std::size_t size);
std::string digest(std::string_view text);

// The byte budget of one per-thread map.
std::size_t memo_budget();

// Approximate bytes a value holds; overload for value types with heap data.
inline std::size_t memo_size(const std::vector<float>& v) { return v.size() * sizeof(float); }
inline std::size_t memo_size(const std::vector<std::int32_t>& v) { return v.size() * sizeof(std::int32_t); }
inline std::size_t memo_size(const std::vector<std::string>& v) {
    std::size_t n = v.size() * sizeof(std::string);
    for (const auto& s : v) n += s.size();
    return n;
}
template <class T>
std::size_t memo_size_of(const T& v) {
    if constexpr (requires { memo_size(v); })
        return memo_size(v);
    else
        return sizeof(T);
}

template <class T>
class MemoMap {
public:
    std::shared_ptr<const T> find(const MemoKey& key) { return find_with_batch(key).first; }

    // The value and the batch it was stored with; nothing and 0 on a miss.
    std::pair<std::shared_ptr<const T>, std::uint64_t> find_with_batch(const MemoKey& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return {nullptr, 0};
        order_.splice(order_.begin(), order_, it->second);
        return {it->second->value, it->second->batch};
    }

    void insert(const MemoKey& key, std::shared_ptr<const T> value, std::uint64_t batch = next_batch()) {
        std::size_t size = memo_size_of(*value) + key_size(key);
        auto it = index_.find(key);
        if (it != index_.end()) {
            bytes_ -= it->second->size;
            order_.erase(it->second);
            index_.erase(it);
        }
        const std::size_t budget = memo_budget();
        if (size > budget) return;  // would evict everything and still not fit
        order_.push_front(Entry{key, std::move(value), size, batch});
        index_.emplace(key, order_.begin());
        bytes_ += size;
        while (bytes_ > budget && !order_.empty()) {
            auto& last = order_.back();
            bytes_ -= last.size;
            index_.erase(last.key);
            order_.pop_back();
        }
    }

    std::size_t size() const { return index_.size(); }
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        MemoKey key;
        std::shared_ptr<const T> value;
        std::size_t size;
        std::uint64_t batch;
    };
    static std::size_t key_size(const MemoKey& k) {
        std::size_t n = 0;
        for (const auto& s : k) n += s.size() + sizeof(std::string);
        return n;
    }
    std::list<Entry> order_;
    std::unordered_map<MemoKey, typename std::list<Entry>::iterator, MemoKeyHash> index_;
    std::size_t bytes_ = 0;
};

// The current thread's map of one value type.  Never inlined: a coroutine may
// resume on another thread, so the map is looked up afresh after every wait.
template <class T>
[[gnu::noinline]] MemoMap<T>& thread_map() {
    thread_local MemoMap<T> map;
    return map;
}

// The memo: from the current thread's map, or from the loader (called at most
// once, awaited without any map borrowed).  Loader errors propagate and leave
// nothing behind.  With use_cache false no map is read or written.
template <class T>
Task<std::shared_ptr<const T>> use_memo(MemoKey key, bool use_cache, std::function<Task<T>()> loader) {
    if (use_cache) {
        if (auto hit = thread_map<T>().find(key)) co_return hit;
    }
    T loaded = co_await loader();
    auto value = std::make_shared<const T>(std::move(loaded));
    if (use_cache) thread_map<T>().insert(key, value);
    co_return value;
}

// Memo entries derived from one read of the same data within one call (an
// extent and the counts over it, a background and a foreground): taken from
// the memo all together, or computed together from one read and stored
// together.  Keys hold no fingerprint of the data, so the memo may answer
// with an older version of it; taking some of the entries from the memo and
// computing the others from a newer read would draw two versions at once.
//
// Entries stored by one group share a batch number; the group is found only
// when every key it looks up is in the current thread's map with one and the
// same batch (an entry stored since under one of the keys, by this group or
// another, or an entry dropped for the budget, makes it a miss).  The finds of
// one group, and its store, must each run without a wait in between: a
// coroutine may resume on another thread, whose map is another one.
class MemoGroup {
public:
    explicit MemoGroup(bool use_cache) : use_cache_(use_cache) {}

    // The value under key in the current thread's map, or nothing.  Nothing
    // at all with the memo off.
    template <class T>
    std::shared_ptr<const T> find(const MemoKey& key) {
        if (!use_cache_) {
            whole_ = false;
            return nullptr;
        }
        auto [value, batch] = thread_map<T>().find_with_batch(key);
        if (!value || (batch_ != 0 && batch != batch_)) whole_ = false;
        if (batch_ == 0) batch_ = batch;
        return value;
    }

    // Whether every find hit, each an entry of one store of one group.
    bool found() const { return use_cache_ && whole_ && batch_ != 0; }

    // Keeps an entry for store(); nothing with the memo off.
    template <class T>
    void add(MemoKey key, std::shared_ptr<const T> value) {
        if (!use_cache_) return;
        pending_.push_back([key = std::move(key), value = std::move(value)](std::uint64_t batch) {
            thread_map<T>().insert(key, value, batch);
        });
    }

    // Stores the added entries into the current thread's maps, all with one
    // new batch number.
    void store() {
        const std::uint64_t batch = next_batch();
        for (auto& insert : pending_) insert(batch);
        pending_.clear();
    }

private:
    bool use_cache_;
    bool whole_ = true;
    std::uint64_t batch_ = 0;
    std::vector<std::function<void(std::uint64_t)>> pending_;
};

}  // namespace zelto::cache
