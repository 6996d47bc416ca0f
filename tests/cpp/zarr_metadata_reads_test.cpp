// A store's metadata documents, read once per call whatever the order and
// timing of its readers.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarr_test_storage.hpp"
#include "zelto_zarr/metadata_reads.hpp"

using namespace zelto;
using namespace zelto::zarr;

namespace {

// A memory store that counts its reads per key.  Reads of a key in `held`
// wait until `release` is set; the first read of a key in `stall_once` never
// answers (until it is cancelled); reads of a key in `failing` fail.
class CountedStorage : public zarr_test::MemoryStorage {
public:
    std::set<std::string> held, stall_once;
    std::shared_ptr<rt::Event> release;

    Task<std::optional<SharedBytes>> get(std::string key) override {
        bool stall = false;
        {
            std::lock_guard<std::mutex> lk(count_mu);
            ++reads[key];
            stall = stall_once.erase(key) > 0;
        }
        if (stall) {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(asio::use_awaitable);
        }
        if (held.count(key)) co_await release->wait();
        co_return co_await MemoryStorage::get(std::move(key));
    }
    int count(const std::string& key) {
        std::lock_guard<std::mutex> lk(count_mu);
        return reads[key];
    }

private:
    std::mutex count_mu;
    std::map<std::string, int> reads;
};

std::string text_of(const std::optional<SharedBytes>& b) {
    if (!b) return "absent";
    return std::string((*b)->begin(), (*b)->end());
}

// What a read answers, or its failure's message.
Task<std::string> answer(std::shared_ptr<ReadableStorage> s, std::string key) {
    std::string out;
    try {
        out = text_of(co_await s->get(std::move(key)));
    } catch (const Error& e) {
        out = "failed: " + e.message();
    }
    co_return out;
}

Task<std::string> set_event(std::shared_ptr<rt::Event> e) {
    e->set();
    co_return "released";
}

// Every read of the list side by side (started in list order), then `then`.
Task<std::vector<std::string>> side_by_side(std::vector<Task<std::string>> reads) {
    co_return co_await rt::join_all(std::move(reads));
}

Task<std::shared_ptr<rt::Event>> new_event() {
    co_return std::make_shared<rt::Event>(co_await asio::this_coro::executor);
}

// Reads of `keys` through `s` side by side, the held ones released once every
// read has been asked (so that the reads overlap); the answers in key order.
Task<std::vector<std::string>> overlapping(std::shared_ptr<ReadableStorage> s, std::shared_ptr<CountedStorage> inner,
                                           std::vector<std::string> keys) {
    inner->release = co_await new_event();
    std::vector<Task<std::string>> reads;
    for (const std::string& k : keys) reads.push_back(answer(s, k));
    reads.push_back(set_event(inner->release));
    std::vector<std::string> got = co_await side_by_side(std::move(reads));
    got.pop_back();
    co_return got;
}

}  // namespace

TEST(MetadataReads, MetadataKeysOfEveryFormat) {
    for (const char* key : {"zarr.json", ".zarray", ".zattrs", ".zgroup", "X/zarr.json", "obs/g/codes/.zarray",
                            "var/_index/.zattrs", "a/.zgroup"})
        EXPECT_TRUE(is_metadata_key(key)) << key;
    for (const char* key : {"X/c/0/0", "X/0.0", "zarr.json/c/0", "X/zarr.jsonx", "X/a.zarray", ".zmetadata", ""})
        EXPECT_FALSE(is_metadata_key(key)) << key;
}

TEST(MetadataReads, ReadersBesideAndAfterTheFirstShareItsAnswer) {
    auto inner = std::make_shared<CountedStorage>();
    inner->put_text("X/zarr.json", "{\"doc\":1}");
    inner->put_text("X/c/0", "chunk");
    inner->held = {"X/zarr.json", "X/.zarray", "X/c/0"};
    auto s = std::make_shared<MetadataOnceStorage>(inner, std::make_shared<SharedReads>());
    auto run_side_by_side = [&](std::vector<std::string> keys) {
        return zarr_test::run(overlapping(s, inner, std::move(keys)));
    };
    // Four readers of a document, three of a missing one, two of a chunk.
    const std::vector<std::string> got = run_side_by_side(
        {"X/zarr.json", "X/.zarray", "X/zarr.json", "X/c/0", "X/.zarray", "X/zarr.json", "X/c/0", "X/zarr.json",
         "X/.zarray"});
    EXPECT_EQ(got, (std::vector<std::string>{"{\"doc\":1}", "absent", "{\"doc\":1}", "chunk", "absent", "{\"doc\":1}",
                                             "chunk", "{\"doc\":1}", "absent"}));
    EXPECT_EQ(inner->count("X/zarr.json"), 1);
    EXPECT_EQ(inner->count("X/.zarray"), 1);
    EXPECT_EQ(inner->count("X/c/0"), 2);  // chunks are read as asked
    // Later readers take the kept answers.
    run_side_by_side({"X/zarr.json", "X/.zarray", "X/c/0"});
    EXPECT_EQ(inner->count("X/zarr.json"), 1);
    EXPECT_EQ(inner->count("X/.zarray"), 1);
    EXPECT_EQ(inner->count("X/c/0"), 3);
    // Another call (another record) reads again.
    auto other = std::make_shared<MetadataOnceStorage>(inner, std::make_shared<SharedReads>());
    EXPECT_EQ(zarr_test::run(answer(other, "X/zarr.json")), "{\"doc\":1}");
    EXPECT_EQ(inner->count("X/zarr.json"), 2);
}

TEST(MetadataReads, AFailureAnswersTheReadsBesideItOnly) {
    auto inner = std::make_shared<CountedStorage>();
    inner->put_text("a/zarr.json", "{}");
    inner->failing = {"a/zarr.json"};
    inner->held = {"a/zarr.json"};
    auto s = std::make_shared<MetadataOnceStorage>(inner, std::make_shared<SharedReads>());
    const std::vector<std::string> got = zarr_test::run(overlapping(s, inner, {"a/zarr.json", "a/zarr.json"}));
    EXPECT_EQ(got, (std::vector<std::string>{"failed: host store failed", "failed: host store failed"}));
    EXPECT_EQ(inner->count("a/zarr.json"), 1);
    // The failure is not kept: the store answers a later read.
    inner->failing.clear();
    EXPECT_EQ(zarr_test::run(answer(s, "a/zarr.json")), "{}");
    EXPECT_EQ(inner->count("a/zarr.json"), 2);
}

TEST(MetadataReads, AReadDroppedByItsTimeLimitLetsTheOthersReadAgain) {
    auto inner = std::make_shared<CountedStorage>();
    inner->put_text("a/zarr.json", "{}");
    inner->stall_once = {"a/zarr.json"};
    auto s = std::make_shared<MetadataOnceStorage>(inner, std::make_shared<SharedReads>());
    const std::vector<std::string> got =
        zarr_test::run([](std::shared_ptr<MetadataOnceStorage> s) -> Task<std::vector<std::string>> {
            auto limited = [](std::shared_ptr<MetadataOnceStorage> s) -> Task<std::string> {
                // The first read never answers: its limit always runs out.
                std::optional<std::string> got =
                    co_await rt::with_timeout(answer(s, "a/zarr.json"), std::chrono::milliseconds(20));
                co_return got ? *got : "timed out";
            };
            std::vector<Task<std::string>> reads;
            reads.push_back(limited(s));
            reads.push_back(answer(s, "a/zarr.json"));
            co_return co_await side_by_side(std::move(reads));
        }(s));
    // The reader beside the dropped one is not cancelled with it: it reads again.
    EXPECT_EQ(got, (std::vector<std::string>{"timed out", "{}"}));
    EXPECT_EQ(inner->count("a/zarr.json"), 2);
}
