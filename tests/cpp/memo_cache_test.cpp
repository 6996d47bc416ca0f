#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <future>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"

using namespace zelto;

namespace {
template <class T>
T memo_run(Task<T> t) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(rt::pool()), std::move(t), [&p](std::exception_ptr e, T v) {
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
    cache::MemoMap<std::vector<float>> m;
    m.insert(a, std::make_shared<const std::vector<float>>(1, 1.0f));
    EXPECT_TRUE(m.find(a));
    EXPECT_FALSE(m.find(b));
    EXPECT_FALSE(m.find(c));
}

TEST(MemoCache, LoaderErrorLeavesNothing) {
    g_calls = 0;
    EXPECT_THROW(memo_run(memo_fail({"t", "fail"})), Error);
    auto v = memo_run(memo({"t", "fail"}, true, 3.0f));
    EXPECT_EQ((*v)[0], 3.0f);
    EXPECT_EQ(g_calls, 2);
}

TEST(MemoCache, BudgetDropsLeastRecentlyUsed) {
    cache::MemoMap<std::vector<float>> m;
    const std::size_t n = cache::memo_budget() / sizeof(float) / 3;
    auto big = [&] { return std::make_shared<const std::vector<float>>(n, 0.0f); };
    m.insert({"1"}, big());
    m.insert({"2"}, big());
    EXPECT_TRUE(m.find({"1"}));  // 1 is now the most recent
    m.insert({"3"}, big());
    m.insert({"4"}, big());
    EXPECT_TRUE(m.find({"1"}) || m.find({"4"}));
    EXPECT_FALSE(m.find({"2"}));
    EXPECT_LE(m.bytes(), cache::memo_budget());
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
        g.find<F32>(k1);
        g.find<I32>(k2);
        return g.found();
    };
    {
        cache::MemoGroup g(true);
        g.add(a, f32(1.0f));
        g.add(b, std::make_shared<const I32>(I32{2}));
        g.store();
    }
    {
        // Entries of maps of two value types, stored together, are found together.
        cache::MemoGroup g(true);
        auto va = g.find<F32>(a);
        auto vb = g.find<I32>(b);
        ASSERT_TRUE(g.found());
        EXPECT_EQ(*va, F32{1.0f});
        EXPECT_EQ(*vb, I32{2});
    }
    // A key never stored makes the whole group a miss.
    {
        cache::MemoGroup g(true);
        g.find<F32>(a);
        g.find<F32>(c);
        EXPECT_FALSE(g.found());
    }
    // An entry stored since under one of the keys (another computation, so
    // maybe another version of the data) leaves the group unfound.
    {
        cache::MemoGroup other(true);
        other.add(b, std::make_shared<const I32>(I32{3}));
        other.store();
    }
    EXPECT_FALSE(found(a, b));
    cache::thread_map<F32>().insert(a, f32(4.0f));  // a store of its own
    EXPECT_FALSE(found(a, b));
    // With the memo off nothing is found and nothing stored.
    {
        cache::MemoGroup g(false);
        g.add(c, f32(5.0f));
        g.store();
        EXPECT_EQ(g.find<F32>(c), nullptr);
        EXPECT_FALSE(g.found());
    }
    EXPECT_EQ(cache::thread_map<F32>().find(c), nullptr);
    cache::MemoGroup none(true);
    EXPECT_FALSE(none.found());  // no key at all
}
