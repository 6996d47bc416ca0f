/*
 * Keeps loaded values in one table under a byte budget. An index finds an entry by type and key, a
 * list orders entries by last use, and a chain through the entries of each open registration lets
 * them be dropped together; insert_group and drop must keep all three and the byte count in step
 * under the one lock. Hashes are computed before the lock is taken and values are freed after it
 * is released, so neither holds up other threads. A registration must be opened before entries
 * that belong to it can be stored.
 */
#include "zelto_core/cache.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::cache {

namespace {
constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Passing an earlier result as `h` continues it over another block, which is how lengths and texts
// are folded into one hash. With size 0 `h` comes back unchanged.
std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t h = kFnvOffset) {
    auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

// ZELTO_DERAD_MEMO_BUDGET: a whole number of bytes in decimal digits, as the
// README gives it.  Anything else ("abc", "-5", "1e9", a number beyond 64
// bits) leaves the default, with a warning that says so; unset or empty
// leaves it silently.
std::size_t read_budget() {
    constexpr std::uint64_t kDefault = std::uint64_t{512} << 20;
    const char* env = std::getenv("ZELTO_DERAD_MEMO_BUDGET");
    if (!env || !*env) return kDefault;
    std::uint64_t v = 0;
    for (const char* c = env;; ++c) {
        if (*c == '\0') return static_cast<std::size_t>(v);
        const unsigned digit = static_cast<unsigned char>(*c) - static_cast<unsigned>('0');
        // A character below '0' wraps to a large unsigned number, so one test refuses every
        // non-digit. The second test runs before the multiplication: with v = 1844674407370955161
        // a digit 5 still fits 64 bits, while a 6 would overflow and ends the loop.
        if (digit > 9 || v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) break;
        v = v * 10 + digit;
    }
    log::warn_ignored_setting("zelto_core::cache", "ZELTO_DERAD_MEMO_BUDGET", env,
                              "a whole number of bytes (such as 1000000000)",
                              "the memo keeps its default budget of 536870912 bytes (512 MiB)");
    return kDefault;
}
}  // namespace

std::size_t MemoKeyHash::operator()(const MemoKey& k) const noexcept {
    std::uint64_t h = kFnvOffset;
    for (const auto& s : k) {
        std::uint64_t n = s.size();
        h = fnv(&n, sizeof n, h);  // lengths keep ["ab", ""] apart from ["a", "b"]
        h = fnv(s.data(), s.size(), h);
    }
    return static_cast<std::size_t>(h);
}

std::string digest(const void* data, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::uint64_t h = fnv(data, size);
    std::uint64_t n = size;
    h = fnv(&n, sizeof n, h);
    std::string out(16, '0');
    // Fills from the last character with the lowest four bits first, so leading zeros stay and the
    // text is always 16 long: 0x2f ends in "002f".
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
    return out;
}

std::string digest(std::string_view text) { return digest(text.data(), text.size()); }

MemoKey store_memo_key(MemoKey head, const StoreId& store, std::initializer_list<std::string_view> tail) {
    MemoKey key = std::move(head);
    key.reserve(key.size() + 3 + tail.size());
    key.push_back(store.name);
    key.push_back(store.location);
    key.push_back(std::to_string(store.generation));
    for (std::string_view part : tail) key.emplace_back(part);
    // insert_group stores the entry only while this generation is open. Generation 0 leaves the
    // key without an owner, so that check is skipped.
    key.owner = store.generation;
    return key;
}

// Numbers start at 1, which leaves 0 free for find_group to mean that no batch has been seen yet.
// Relaxed order is enough, as only uniqueness matters.
std::uint64_t next_batch() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The environment is read on the first call only; a later change to the variable has no effect.
std::size_t memo_budget() {
    static const std::size_t budget = read_budget();
    return budget;
}

namespace {
std::size_t key_size(const MemoKey& k) {
    std::size_t n = 0;
    for (const auto& s : k) n += s.size() + sizeof(std::string);
    return n;
}

rt::PerProcess<MemoTable> g_memo;
}  // namespace

MemoTable::Order::iterator MemoTable::locate(const Probe& probe) {
    auto it = index_.find(probe);
    if (it == index_.end()) return order_.end();
    // Splicing moves the list node without copying it, so the iterator held by the index stays
    // valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second;
}

std::shared_ptr<const void> MemoTable::find_erased(const void* type, const MemoKey& key) {
    const Probe probe{type, &key, MemoKeyHash{}(key)};
    std::lock_guard<std::mutex> lk(mu_);
    auto it = locate(probe);
    return it == order_.end() ? nullptr : it->value;
}

bool MemoTable::find_group(const std::vector<Want>& wants) {
    std::vector<Probe> probes;
    probes.reserve(wants.size());
    for (const Want& w : wants) probes.push_back(Probe{w.type, w.key, MemoKeyHash{}(*w.key)});
    std::vector<std::shared_ptr<const void>> values;
    values.reserve(wants.size());
    {
        std::lock_guard<std::mutex> lk(mu_);
        std::uint64_t batch = 0;
        // The first entry sets the batch and the others must match it: batches 7, 7 are a hit, 7,
        // 9 a miss. A miss may already have moved some entries to the front, but has set no
        // `into`.
        for (const Probe& probe : probes) {
            auto it = locate(probe);
            if (it == order_.end() || (batch != 0 && it->batch != batch)) return false;
            batch = it->batch;
            values.push_back(it->value);
        }
    }
    // Set outside the lock: a value an `into` held before may be freed here.
    for (std::size_t i = 0; i < wants.size(); ++i) wants[i].set(wants[i].into, std::move(values[i]));
    return true;
}

void MemoTable::drop(Order::iterator it, Order& gone) {
    bytes_ -= it->size;
    // The index refers to the key inside this entry, so it has to let go while the entry still
    // exists.
    index_.erase(Probe{it->type, &it->key, it->hash});
    if (it->key.owner != 0) {
        // An entry without a predecessor is the head of its chain, so the registration's pointer
        // in open_ moves on to the next one instead.
        if (it->prev_owned) {
            it->prev_owned->next_owned = it->next_owned;
        } else if (auto o = open_.find(it->key.owner); o != open_.end()) {
            o->second = it->next_owned;
        }
        if (it->next_owned) it->next_owned->prev_owned = it->prev_owned;
        it->prev_owned = it->next_owned = nullptr;
    }
    gone.splice(gone.end(), order_, it);
}

void MemoTable::insert_group(std::vector<Put> puts) {
    std::vector<std::size_t> hashes;
    hashes.reserve(puts.size());
    for (const Put& p : puts) hashes.push_back(MemoKeyHash{}(p.key));
    const std::uint64_t batch = next_batch();
    // Entries replaced or dropped are freed after the lock is let go.
    Order gone;
    // Declared after `gone`, so it is destroyed first and the lock is released before the entries
    // are freed.
    std::lock_guard<std::mutex> lk(mu_);
    for (std::size_t i = 0; i < puts.size(); ++i) {
        Put& p = puts[i];
        const std::size_t size = p.size + key_size(p.key);
        auto it = index_.find(Probe{p.type, &p.key, hashes[i]});
        // Also covers equal keys within one group: the later one replaces the earlier.
        if (it != index_.end()) drop(it->second, gone);
        if (size > budget_) continue;  // would drop everything and still not fit
        // Read under a registration that has ended (or never began here): a
        // later call never asks for it, and nothing would give it up.
        Entry** owned = nullptr;
        if (p.key.owner != 0) {
            auto o = open_.find(p.key.owner);
            if (o == open_.end()) continue;
            // Stays valid through the rest of this round, since nothing is added to or removed
            // from open_ meanwhile.
            owned = &o->second;
        }
        order_.push_front(Entry{p.type, std::move(p.key), hashes[i], std::move(p.value), size, batch});
        Entry& e = order_.front();
        // Must point at the key now inside the list node; p.key has been moved from.
        index_.emplace(Probe{p.type, &e.key, hashes[i]}, order_.begin());
        bytes_ += size;
        if (owned) {
            e.next_owned = *owned;
            if (*owned) (*owned)->prev_owned = &e;
            *owned = &e;
        }
    }
    while (bytes_ > budget_ && !order_.empty()) drop(std::prev(order_.end()), gone);
}

void MemoTable::open_registration(std::uint64_t generation) {
    if (generation == 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    // Opening a generation that is already open changes nothing and keeps its chain of entries.
    open_.emplace(generation, nullptr);
}

void MemoTable::close_registration(std::uint64_t generation) {
    if (generation == 0) return;
    Order gone;  // freed after the lock is let go
    std::lock_guard<std::mutex> lk(mu_);
    auto o = open_.find(generation);
    if (o == open_.end()) return;
    while (Entry* e = o->second) drop(index_.find(Probe{e->type, &e->key, e->hash})->second, gone);
    // Erased last, because each drop above moves this record's pointer to the next entry, and the
    // null it ends on stops the loop.
    open_.erase(o);
}

std::size_t MemoTable::size() {
    std::lock_guard<std::mutex> lk(mu_);
    return index_.size();
}

std::size_t MemoTable::bytes() {
    std::lock_guard<std::mutex> lk(mu_);
    return bytes_;
}

MemoTable& memo() {
    return g_memo.get([] { return new MemoTable(memo_budget()); });
}

}  // namespace zelto::cache
