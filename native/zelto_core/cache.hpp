// The memo: one per process, shared by every worker thread, so that a later
// call with an equal key gets the loaded value without loading it again,
// whichever worker runs it.  (A memo per worker thread made an answer depend
// on which worker a call met: data changed between calls, or a store name
// registered again, was drawn old on one worker and new on another.)
//
// Keys are lists of texts.  A key that stands for inline data must carry a
// digest of that data; a key that names a store carries the store's name,
// location and the generation of its name as the call sees it, all three
// through store_memo_key, so that no value is ever served for other data,
// another store, or a store name registered again or unregistered since the
// value was read.  Such a key also belongs to that registration (the
// generation): when the name is unregistered or registered again, or its data
// changed, the memo gives up every entry read under the old generation and
// stores none of it any more.  All value
// types share one byte budget for the process (ZELTO_DERAD_MEMO_BUDGET, in
// bytes; least recently used entries go first).  Values are shared and
// immutable: a caller keeps its shared pointer, never a reference into the
// memo, across a wait.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelto_core/common.hpp"

namespace zelto::cache {

// A memo key: its texts, and the registration of a store it was read under
// (the generation of the store's name; 0 for none), which store_memo_key
// sets.  Keys are equal when their texts are (a key of a registration holds
// its generation among its texts).
struct MemoKey : std::vector<std::string> {
    using std::vector<std::string>::vector;
    std::uint64_t owner = 0;
};

struct MemoKeyHash {
    std::size_t operator()(const MemoKey& k) const noexcept;
};

// What a memo key carries of a store it names: the store's name, its location
// (the compact JSON form of its entry in the call's `stores` map, "null" when
// the call has none) and the generation of its name when the call began
// (ViewParams::store_id gives all three).
struct StoreId {
    std::string name;
    std::string location;
    std::uint64_t generation = 0;  // 0: nothing registered under the name
};

// The key of a value read from a store: `head`, the store's name, location and
// generation, then `tail`; it belongs to the store's registration.
MemoKey store_memo_key(MemoKey head, const StoreId& store, std::initializer_list<std::string_view> tail = {});

// A number that no other store into the memo of this process has: the entries
// stored together (a MemoGroup) share one, every other entry has its own.
std::uint64_t next_batch();

// Digest of inline data for memo keys (64-bit FNV-1a, hex).
std::string digest(const void* data, std::size_t size);
std::string digest(std::string_view text);

// The byte budget of the process's memo.
std::size_t memo_budget();

// Approximate bytes a value holds.  Every memoised value type has an overload
// (found by argument-dependent lookup for types of other namespaces), so that
// no value escapes the budget.
inline std::size_t memo_size(const std::vector<float>& v) { return v.size() * sizeof(float); }
inline std::size_t memo_size(const std::vector<std::int32_t>& v) { return v.size() * sizeof(std::int32_t); }
inline std::size_t memo_size(const std::vector<std::string>& v) {
    std::size_t n = v.size() * sizeof(std::string);
    for (const auto& s : v) n += s.size();
    return n;
}
template <class T>
concept MemoSized = requires(const T& v) {
    { memo_size(v) } -> std::convertible_to<std::size_t>;
};
template <class T>
std::size_t memo_size_of(const T& v) {
    static_assert(MemoSized<T>, "a memoised value type needs a memo_size() overload giving the bytes it holds");
    return memo_size(v);
}

namespace detail {
// One address per value type: entries of different types never meet, even
// under equal keys.
template <class T>
inline constexpr char kTypeTag = 0;
template <class T>
constexpr const void* type_tag() {
    return &kTypeTag<T>;
}
}  // namespace detail

// The memo's table: entries of every value type under one lock and one
// budget.  The process has one (memo()); tests make their own with a small
// budget.
class MemoTable {
public:
    explicit MemoTable(std::size_t budget) : budget_(budget) {}
    MemoTable(const MemoTable&) = delete;
    MemoTable& operator=(const MemoTable&) = delete;

    // A lookup of a group: where its value goes when the whole group is found.
    struct Want {
        const void* type;
        const MemoKey* key;
        void* into;  // a std::shared_ptr<const T> of the entry's type
        void (*set)(void* into, std::shared_ptr<const void> value);
    };
    // An entry to store.
    struct Put {
        const void* type;
        MemoKey key;
        std::shared_ptr<const void> value;
        std::size_t size;
    };

    template <class T>
    std::shared_ptr<const T> find(const MemoKey& key) {
        return std::static_pointer_cast<const T>(find_erased(detail::type_tag<T>(), key));
    }

    template <class T>
    void insert(MemoKey key, std::shared_ptr<const T> value) {
        std::vector<Put> one;
        one.push_back(put(std::move(key), std::move(value)));
        insert_group(std::move(one));
    }

    template <class T>
    static Put put(MemoKey key, std::shared_ptr<const T> value) {
        const std::size_t size = memo_size_of(*value);
        return Put{detail::type_tag<T>(), std::move(key), std::move(value), size};
    }

    // Every wanted entry, each stored by one and the same insert_group, or
    // nothing at all (no `into` is touched then).  One lookup under the lock.
    bool find_group(const std::vector<Want>& wants);
    // Stores the entries together under one new batch number (replacing
    // entries under equal keys), then drops least recently used entries past
    // the budget.  An entry larger than the whole budget is not stored, nor
    // is one of a registration that is not open (an entry it replaces is
    // dropped all the same).
    void insert_group(std::vector<Put> puts);

    // A store's registration (a generation of its name) begins: entries of
    // keys that belong to it may be stored from now on.
    void open_registration(std::uint64_t generation);
    // It ended (the name was unregistered or registered again, or its data
    // changed): every entry of it is given up, and none is stored any more.
    void close_registration(std::uint64_t generation);

    std::size_t size();
    std::size_t bytes();

private:
    struct Entry {
        const void* type;
        MemoKey key;
        std::size_t hash;
        std::shared_ptr<const void> value;
        std::size_t size;
        std::uint64_t batch;
        // The other entries of the key's registration (list nodes never move).
        Entry* prev_owned = nullptr;
        Entry* next_owned = nullptr;
    };
    // The index refers to the key inside its entry (list nodes never move);
    // a lookup refers to the caller's key, so a hit copies no key.
    struct Probe {
        const void* type;
        const MemoKey* key;
        std::size_t hash;
    };
    struct ProbeHash {
        std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    };
    struct ProbeEq {
        bool operator()(const Probe& a, const Probe& b) const noexcept {
            return a.hash == b.hash && a.type == b.type && *a.key == *b.key;
        }
    };
    using Order = std::list<Entry>;

    std::shared_ptr<const void> find_erased(const void* type, const MemoKey& key);
    Order::iterator locate(const Probe& probe);  // under the lock; touches the entry
    // Under the lock: takes the entry out of the index, the byte count and its
    // registration's entries, into `gone` (freed by the caller after the lock).
    void drop(Order::iterator it, Order& gone);

    std::mutex mu_;
    const std::size_t budget_;
    Order order_;  // most recently used first
    std::unordered_map<Probe, Order::iterator, ProbeHash, ProbeEq> index_;
    std::size_t bytes_ = 0;
    // The open registrations, each with its newest entry (null: none).
    std::unordered_map<std::uint64_t, Entry*> open_;
};

// The process's memo.  A child made by fork() starts an empty one of its own:
// a thread of the parent may have held the lock.
MemoTable& memo();


// The memo: from the process's memo, or from the loader (called at most once,
// awaited with nothing of the memo borrowed).  Loader errors propagate and
// leave nothing behind.  With use_cache false the memo is neither read nor
// written.
template <class T>
Task<std::shared_ptr<const T>> use_memo(MemoKey key, bool use_cache, std::function<Task<T>()> loader) {
    if (use_cache) {
        if (auto hit = memo().find<T>(key)) co_return hit;
    }
    T loaded = co_await loader();
    auto value = std::make_shared<const T>(std::move(loaded));
    if (use_cache) memo().insert<T>(std::move(key), value);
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
// when every key it wants is in the memo with one and the same batch (an
// entry stored since under one of the keys, by this group or another, or an
// entry dropped for the budget, makes it a miss).  The lookups of a group are
// made under one lock, and so is its store.
class MemoGroup {
public:
    explicit MemoGroup(bool use_cache) : use_cache_(use_cache) {}

    // Asks for the value under key, set into `into` by find() when the whole
    // group is found.  `into` must outlive the find().
    template <class T>
    void want(const MemoKey& key, std::shared_ptr<const T>& into) {
        wants_.push_back(MemoTable::Want{detail::type_tag<T>(), &key, &into, &set_into<T>});
    }

    // Whether every wanted entry was found, each an entry of one store of one
    // group; false with the memo off or nothing wanted.
    bool find() {
        if (!use_cache_ || wants_.empty()) return false;
        return memo().find_group(wants_);
    }

    // Keeps an entry for store(); nothing with the memo off.
    template <class T>
    void add(MemoKey key, std::shared_ptr<const T> value) {
        if (use_cache_) pending_.push_back(MemoTable::put(std::move(key), std::move(value)));
    }

    // Stores the added entries into the memo, all with one new batch number.
    void store() {
        if (!pending_.empty()) memo().insert_group(std::move(pending_));
        pending_.clear();
    }

private:
    template <class T>
    static void set_into(void* into, std::shared_ptr<const void> value) {
        *static_cast<std::shared_ptr<const T>*>(into) = std::static_pointer_cast<const T>(std::move(value));
    }

    bool use_cache_;
    std::vector<MemoTable::Want> wants_;
    std::vector<MemoTable::Put> pending_;
};

}  // namespace zelto::cache
