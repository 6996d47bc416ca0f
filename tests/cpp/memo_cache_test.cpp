#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_core/host.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/text_glyphs.hpp"

using namespace zelto;

// Every memoised value type counts its bytes against the budget; a type
// without a memo_size() overload cannot be memoised (memo_size_of does not
// compile for it).
namespace {
struct NoSize {
    int v = 0;
};
}  // namespace
static_assert(!cache::MemoSized<NoSize>);
static_assert(cache::MemoSized<std::vector<float>> && cache::MemoSized<std::vector<std::int32_t>> &&
              cache::MemoSized<std::vector<std::string>> && cache::MemoSized<NumericData> &&
              cache::MemoSized<CachedInternalTextLayerData>);

namespace {
template <class T>
T memo_run(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(rt::make_strand(), std::move(t), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e); else p.set_value(std::move(v));
    });
    return f.get();
}

int g_calls = 0;
Task<std::vector<float>> load_values(float v) {
    ++g_calls;
    co_return std::vector<float>{v, v};
}
Task<std::vector<float>> load_failing() {
    ++g_calls;
    throw Error("load failed");
    co_return std::vector<float>{};
}

Task<std::shared_ptr<const std::vector<float>>> memo(cache::MemoKey key, bool use, float v) {
    co_return co_await cache::use_memo<std::vector<float>>(std::move(key), use, [v] { return load_values(v); });
}
Task<std::shared_ptr<const std::vector<float>>> memo_fail(cache::MemoKey key) {
    co_return co_await cache::use_memo<std::vector<float>>(std::move(key), true, [] { return load_failing(); });
}
// Two requests on one strand task: both run on the same thread in between waits.
Task<bool> same_object_twice(cache::MemoKey key) {
    auto a = co_await memo(key, true, 1.0f);
    auto b = co_await memo(key, true, 2.0f);
    co_return a.get() == b.get();
}
}  // namespace

TEST(MemoCache, HitReturnsSharedObjectWithoutLoading) {
    g_calls = 0;
    EXPECT_TRUE(memo_run(same_object_twice({"t", "hit"})));
    EXPECT_EQ(g_calls, 1);
}

TEST(MemoCache, SwitchOffAlwaysLoads) {
    g_calls = 0;
    memo_run(memo({"t", "off"}, false, 1.0f));
    memo_run(memo({"t", "off"}, false, 1.0f));
    EXPECT_EQ(g_calls, 2);
}

TEST(MemoCache, KeysDifferByLengthAndOrder) {
    cache::MemoKeyHash h;
    cache::MemoKey a{"a", "b"}, b{"a", "b", ""}, c{"b", "a"}, d{"ab"};
    EXPECT_NE(a, b);
    EXPECT_NE(h(a), h(d));
    EXPECT_NE(a, c);
    cache::MemoTable m(1 << 20);
    m.insert(a, std::make_shared<const std::vector<float>>(1, 1.0f));
    EXPECT_TRUE(m.find<std::vector<float>>(a));
    EXPECT_FALSE(m.find<std::vector<float>>(b));
    EXPECT_FALSE(m.find<std::vector<float>>(c));
    // The same key under another value type is another entry.
    EXPECT_FALSE(m.find<std::vector<std::int32_t>>(a));
}

TEST(MemoCache, LoaderErrorLeavesNothing) {
    g_calls = 0;
    EXPECT_THROW(memo_run(memo_fail({"t", "fail"})), Error);
    auto v = memo_run(memo({"t", "fail"}, true, 3.0f));
    EXPECT_EQ((*v)[0], 3.0f);
    EXPECT_EQ(g_calls, 2);
}

TEST(MemoCache, OneBudgetForAllValueTypes) {
    // Entries of every value type count against one budget, and the least
    // recently used go first whatever their type.
    const std::size_t budget = 64 * 1024;
    cache::MemoTable m(budget);
    const std::size_t n = budget / 3 / sizeof(float);
    m.insert({"1"}, std::make_shared<const std::vector<float>>(n, 0.0f));
    m.insert({"2"}, std::make_shared<const std::vector<std::int32_t>>(n, 0));
    EXPECT_TRUE(m.find<std::vector<float>>({"1"}));  // 1 is now the most recent
    m.insert({"3"}, std::make_shared<const std::vector<std::int32_t>>(n, 0));
    m.insert({"4"}, std::make_shared<const std::vector<float>>(n, 0.0f));
    EXPECT_FALSE(m.find<std::vector<std::int32_t>>({"2"}));
    EXPECT_TRUE(m.find<std::vector<float>>({"4"}));
    EXPECT_LE(m.bytes(), budget);
    EXPECT_EQ(m.size(), 2u);
    // A value larger than the whole budget is not kept, and the entry it
    // replaces is gone too.
    m.insert({"4"}, std::make_shared<const std::vector<float>>(budget, 0.0f));
    EXPECT_FALSE(m.find<std::vector<float>>({"4"}));
    EXPECT_LE(m.bytes(), budget);
}

TEST(MemoCache, OneMemoForEveryThread) {
    // An entry stored on one thread is found on any other, the pool's
    // workers included.
    const cache::MemoKey key{"t", "threads"};
    auto value = std::make_shared<const std::vector<float>>(3, 7.0f);
    std::thread([&] { cache::memo().insert(key, value); }).join();
    std::shared_ptr<const std::vector<float>> seen;
    std::thread([&] { seen = cache::memo().find<std::vector<float>>(key); }).join();
    EXPECT_EQ(seen.get(), value.get());
    g_calls = 0;
    std::vector<std::shared_ptr<const std::vector<float>>> got;
    for (int i = 0; i < 8; ++i) got.push_back(memo_run(memo({"t", "pool"}, true, 1.0f)));
    EXPECT_EQ(g_calls, 1);
    for (const auto& v : got) EXPECT_EQ(v.get(), got[0].get());
}

TEST(MemoCache, ThreadsAtOnceKeepTheTableWhole) {
    // Eight threads find, store and store groups under a small budget at
    // once: every value found is the one stored under its key.
    cache::MemoTable m(16 * 1024);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&m, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                const int k = (i * 7 + t) % 64;
                const cache::MemoKey key{"k", std::to_string(k)};
                if (auto v = m.find<std::vector<float>>(key); v && (*v)[0] != static_cast<float>(k)) ++wrong;
                m.insert(key, std::make_shared<const std::vector<float>>(16, static_cast<float>(k)));
                std::vector<cache::MemoTable::Put> group;
                group.push_back(cache::MemoTable::put<std::vector<std::int32_t>>(key, std::make_shared<const std::vector<std::int32_t>>(4, k)));
                m.insert_group(std::move(group));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(m.bytes(), 16u * 1024u);
}

TEST(StoreTable, GenerationsComeFromOneCounterAndUnregisteredNamesLeaveNothing) {
    host::StoreTable t;
    const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    EXPECT_EQ(t.find("a").generation, 0u);
    t.changed("a");  // a name that is not registered
    EXPECT_EQ(t.size(), 0u);
    t.set("a", a);
    t.set("b", b);
    const std::uint64_t g1 = t.find("a").generation;
    EXPECT_NE(g1, 0u);
    EXPECT_EQ(t.find("a").store, a);
    t.changed("a");
    const std::uint64_t g2 = t.find("a").generation;
    EXPECT_GT(g2, g1);
    EXPECT_EQ(t.find("a").store, a);
    t.set("a", nullptr);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find("a").generation, 0u);
    EXPECT_EQ(t.find("a").store, nullptr);
    t.set("a", a);  // the same store registered again: a generation never seen before
    EXPECT_GT(t.find("a").generation, g2);
    EXPECT_NE(t.find("a").generation, t.find("b").generation);
}

TEST(StoreTable, ACallKeepsTheStoreItTookFirst) {
    const auto a = std::make_shared<int>(1), b = std::make_shared<int>(2);
    host::store_table().set("pinned", a);
    host::CallContext early;
    const host::StorePin first = early.store("pinned");
    EXPECT_EQ(early.store("absent at first").store, nullptr);
    host::store_table().set("pinned", b);
    host::store_table().set("absent at first", b);
    EXPECT_EQ(early.store("pinned").store, a);
    EXPECT_EQ(early.store("pinned").generation, first.generation);
    EXPECT_EQ(early.store("absent at first").store, nullptr);
    host::CallContext later;
    EXPECT_EQ(later.store("pinned").store, b);
    EXPECT_NE(later.store("pinned").generation, first.generation);
    EXPECT_EQ(later.store("absent at first").store, b);
    host::store_table().set("pinned", nullptr);
    host::store_table().set("absent at first", nullptr);
}

TEST(MemoCache, StoreKeysCarryNameLocationAndGeneration) {
    const cache::StoreId store{"cells", R"({"store_type":"Local","store_params":{"path":"/a"}})", 4};
    const cache::MemoKey key = cache::store_memo_key({"tag"}, store, {"x", ""});
    EXPECT_EQ(key, (cache::MemoKey{"tag", store.name, store.location, "4", "x", ""}));
    EXPECT_EQ(cache::store_memo_key({}, store), (cache::MemoKey{store.name, store.location, "4"}));
    // A store that differs in any one of the three never shares a key.
    const cache::StoreId others[] = {{"cells2", store.location, 4},
                                     {"cells", R"({"store_type":"Local","store_params":{"path":"/b"}})", 4},
                                     {"cells", "null", 4},
                                     {"cells", store.location, 5}};
    for (const cache::StoreId& other : others)
        EXPECT_NE(cache::store_memo_key({"tag"}, other, {"x", ""}), key) << other.name << other.location << other.generation;
}

TEST(MemoCache, ARegistrationThatEndsGivesUpItsEntries) {
    // Entries read under one generation of a store name go when it ends;
    // those of other registrations and of inline data stay, and a late store
    // under the ended generation (a call that took it before) keeps nothing.
    using F32 = std::vector<float>;
    const std::size_t budget = 16 * 1024;
    cache::MemoTable m(budget);
    const cache::StoreId first{"s", "null", 101}, again{"s", "null", 102}, other{"t", "null", 103};
    const cache::StoreId never{"u", "null", 104};  // no registration of it began here
    m.open_registration(first.generation);
    m.open_registration(other.generation);
    auto key = [](const cache::StoreId& s, int i) { return cache::store_memo_key({"col"}, s, {std::to_string(i)}); };
    auto value = [](int i) { return std::make_shared<const F32>(64, static_cast<float>(i)); };
    // More than the budget holds: the least recently used go first, out of
    // their registration's entries too.
    for (int i = 0; i < 80; ++i) m.insert(key(i % 3 == 2 ? other : first, i), value(i));
    m.insert(cache::MemoKey{"extent", "inline"}, value(-1));
    m.insert(key(never, 0), value(0));
    EXPECT_EQ(m.find<F32>(key(never, 0)), nullptr);
    std::size_t firsts = 0, others = 0;
    for (int i = 0; i < 80; ++i) (i % 3 == 2 ? others : firsts) += m.find<F32>(key(i % 3 == 2 ? other : first, i)) != nullptr;
    ASSERT_GT(firsts, 0u);
    ASSERT_GT(others, 0u);
    EXPECT_EQ(m.size(), firsts + others + 1);
    cache::MemoTable inline_only(budget);
    inline_only.insert(cache::MemoKey{"extent", "inline"}, value(-1));
    m.open_registration(again.generation);
    m.close_registration(first.generation);
    EXPECT_EQ(m.size(), others + 1);
    for (int i = 0; i < 80; i += 3) EXPECT_EQ(m.find<F32>(key(first, i)), nullptr) << i;
    EXPECT_NE(m.find<F32>(cache::MemoKey{"extent", "inline"}), nullptr);
    m.insert(key(first, 0), value(0));
    EXPECT_EQ(m.find<F32>(key(first, 0)), nullptr);
    m.insert(key(again, 0), value(0));
    EXPECT_NE(m.find<F32>(key(again, 0)), nullptr);
    m.close_registration(other.generation);
    m.close_registration(again.generation);
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m.bytes(), inline_only.bytes());
}

TEST(MemoCache, UnregisteringOrRegisteringANameAgainGivesUpWhatWasReadUnderIt) {
    // Through the process's store table and memo, as the host drives them.
    using F32 = std::vector<float>;
    const auto store = std::make_shared<int>(1);
    auto read_now = [](const std::string& name) {
        host::CallContext call;
        const cache::MemoKey k =
            cache::store_memo_key({"col"}, cache::StoreId{name, "null", call.store(name).generation}, {"x"});
        cache::memo().insert(k, std::make_shared<const F32>(4, 1.0f));
        return k;
    };
    const std::function<void(const std::string&)> ends[] = {
        [](const std::string& n) { host::store_table().set(n, nullptr); },
        [&](const std::string& n) { host::store_table().set(n, store); },
        [](const std::string& n) { host::store_table().changed(n); },
    };
    int i = 0;
    for (const auto& end : ends) {
        const std::string name = "given up " + std::to_string(i++);
        host::store_table().set(name, store);
        const cache::MemoKey k = read_now(name);
        ASSERT_NE(cache::memo().find<F32>(k), nullptr);
        end(name);
        EXPECT_EQ(cache::memo().find<F32>(k), nullptr) << name;
        host::store_table().set(name, nullptr);
    }
}

TEST(MemoCache, DigestTellsDataApart) {
    EXPECT_NE(cache::digest("abc"), cache::digest("abd"));
    EXPECT_EQ(cache::digest("abc"), cache::digest("abc"));
    EXPECT_EQ(cache::digest("abc").size(), 16u);
}

namespace {
// A key for inline data: namespace word, layer id and the data's digest.
cache::MemoKey inline_key(const std::vector<float>& data) {
    return {"extent", "layer-1", cache::digest(data.data(), data.size() * sizeof(float))};
}
Task<float> first_of(std::vector<float> data) {
    cache::MemoKey key = inline_key(data);
    const float value = data[0];
    std::function<Task<std::vector<float>>()> loader = [value] { return load_values(value); };
    auto memo = cache::use_memo<std::vector<float>>(std::move(key), true, std::move(loader));
    auto v = co_await std::move(memo);
    co_return (*v)[0];
}
Task<std::vector<float>> two_calls_same_layer_id() {
    std::vector<float> first{1.0f, 2.0f}, changed{5.0f, 2.0f};
    float a = co_await first_of(first);
    float b = co_await first_of(changed);
    float c = co_await first_of(first);
    std::vector<float> out{a, b, c};
    co_return out;
}
}  // namespace

TEST(MemoCache, ChangedInlineDataIsNotServedTheOldResult) {
    g_calls = 0;
    EXPECT_EQ(memo_run(two_calls_same_layer_id()), (std::vector<float>{1.0f, 5.0f, 1.0f}));
    EXPECT_EQ(g_calls, 2);  // the third request is a hit on the first data
}

TEST(MemoCache, GroupIsFoundOnlyAsItWasStoredTogether) {
    using F32 = std::vector<float>;
    using I32 = std::vector<std::int32_t>;
    const cache::MemoKey a{"group", "a"};
    const cache::MemoKey b{"group", "b"};
    const cache::MemoKey c{"group", "c"};
    auto f32 = [](float v) { return std::make_shared<const F32>(F32{v}); };
    auto found = [&](const cache::MemoKey& k1, const cache::MemoKey& k2) {
        cache::MemoGroup g(true);
        std::shared_ptr<const F32> v1;
        std::shared_ptr<const I32> v2;
        g.want(k1, v1);
        g.want(k2, v2);
        const bool whole = g.find();
        EXPECT_EQ(whole, v1 != nullptr && v2 != nullptr);  // all or nothing
        return whole;
    };
    {
        cache::MemoGroup g(true);
        g.add(a, f32(1.0f));
        g.add(b, std::make_shared<const I32>(I32{2}));
        g.store();
    }
    {
        // Entries of two value types, stored together, are found together.
        cache::MemoGroup g(true);
        std::shared_ptr<const F32> va;
        std::shared_ptr<const I32> vb;
        g.want(a, va);
        g.want(b, vb);
        ASSERT_TRUE(g.find());
        EXPECT_EQ(*va, F32{1.0f});
        EXPECT_EQ(*vb, I32{2});
    }
    // A key never stored makes the whole group a miss.
    EXPECT_FALSE(found(a, c));
    // An entry stored since under one of the keys (another computation, so
    // maybe another version of the data) leaves the group unfound.
    {
        cache::MemoGroup other(true);
        other.add(b, std::make_shared<const I32>(I32{3}));
        other.store();
    }
    EXPECT_FALSE(found(a, b));
    cache::memo().insert(a, f32(4.0f));  // a store of its own
    EXPECT_FALSE(found(a, b));
    // With the memo off nothing is found and nothing stored.
    {
        cache::MemoGroup g(false);
        g.add(c, f32(5.0f));
        g.store();
        std::shared_ptr<const F32> vc;
        g.want(c, vc);
        EXPECT_FALSE(g.find());
        EXPECT_EQ(vc, nullptr);
    }
    EXPECT_EQ(cache::memo().find<F32>(c), nullptr);
    cache::MemoGroup none(true);
    EXPECT_FALSE(none.find());  // no key at all
}
