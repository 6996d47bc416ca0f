// Zarr columns into NumericData (plain and memoised) and Zarr emphasis
// criteria: reading, resolution and their memo-key text.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <cstring>
#include <limits>
#include <exception>
#include <optional>

#include "zarr_test_storage.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/zarr_emphasis_criteria.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

using namespace zelto;
using namespace zelto::zarr;
using zarr_test::MemoryStorage;
using zarr_test::run_here;

namespace {

// Metadata of an uncompressed array whose chunk shape equals its shape, so one chunk holds
// everything. The type name is put in quotes here, while shape and fill are pasted as JSON text:
// "[2,3]" for a shape, "false" or "[0,0]" for a fill value that is not a plain number.
std::string v3_meta(const std::string& dtype, const std::string& shape, const std::string& fill = "0") {
    return R"({"zarr_format":3,"node_type":"array","shape":)" + shape + R"(,"data_type":")" + dtype +
           R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" + shape +
           R"(}},"chunk_key_encoding":{"name":"default","configuration":{"separator":"/"}},"fill_value":)" + fill +
           R"(,"codecs":[{"name":"bytes","configuration":{"endian":"little"}}],"attributes":{}})";
}

// The elements' bytes in the host's own order, which agrees with the "little" of v3_meta on a
// little-endian host.
template <class T>
Bytes columns_raw(const std::vector<T>& v) {
    Bytes b(v.size() * sizeof(T));
    // An empty vector may hand out null pointers, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// A one-chunk array of format 3 at `path`.
template <class T>
void columns_put_array(MemoryStorage& s, const std::string& path, const std::string& dtype, const std::vector<T>& v,
               const std::string& shape) {
    s.put_text(path + "/zarr.json", v3_meta(dtype, shape));
    // The default chunk key has one index per dimension. Counting the opening bracket and the
    // commas of the shape text gives that number: "[3]" leads to path/c/0 and "[2,3]" to
    // path/c/0/0.
    std::string chunk = path + "/c";
    for (char c : shape)
        if (c == ',' || c == '[') chunk += "/0";
    s.put(chunk, columns_raw(v));
}

// A store reference made by hand around the test's storage. Its generation is fixed at 0, which
// shows up as "0" in the memo keys, so two references with the same name and location give equal
// keys.
ZarrStoreRef ref(std::shared_ptr<MemoryStorage> s, std::string name = "s", std::string location = "null") {
    return ZarrStoreRef{{std::move(name), std::move(location), 0}, std::move(s), nullptr};
}

// The parameters are taken by value so that they live in the coroutine's own frame; references
// could dangle once the task is suspended.
Task<NumericData> load(std::shared_ptr<MemoryStorage> s, std::string path) {
    co_return co_await load_arr_as_numeric_data(std::move(s), std::move(path));
}

// Two memoised loads inside one task; true when both gave the same object.
Task<bool> load_twice_same(ZarrStoreRef a, ZarrStoreRef b, std::string path, bool cache) {
    // The first load is finished before the second starts, so the second can find the entry the
    // first one made. The path is used twice and therefore copied, while each reference is used
    // once and moved.
    auto x = co_await load_arr_as_numeric_data_memoized(std::move(a), path, cache);
    auto y = co_await load_arr_as_numeric_data_memoized(std::move(b), path, cache);
    // Both results are still held here, so two separate objects cannot happen to have the same
    // address.
    co_return x.get() == y.get();
}

// Stores the values as a 2 by 3 array in one chunk and loads it back, so the list must have
// exactly six elements. The name is both the type in the metadata and the label of a failure.
template <class T>
void expect_column(Dtype dtype, const std::string& name, std::vector<T> values) {
    auto s = std::make_shared<MemoryStorage>();
    columns_put_array(*s, "col", name, values, "[2,3]");
    NumericData d = run_here(load(s, "col"));
    // The type is checked on its own so that a failure shows whether the type or the values went
    // wrong.
    EXPECT_EQ(d.dtype(), dtype) << name;
    EXPECT_EQ(d, NumericData(values)) << name;
}

}  // namespace

TEST(ZarrColumns, EveryNumericTypeWholeArrayInRowMajorOrder) {
    expect_column<std::uint8_t>(Dtype::Uint8, "uint8", {1, 2, 3, 4, 5, 255});
    expect_column<std::uint16_t>(Dtype::Uint16, "uint16", {1, 2, 3, 4, 5, 65535});
    expect_column<std::uint32_t>(Dtype::Uint32, "uint32", {1, 2, 3, 4, 5, 4294967295u});
    // 1 << 63 is one more than the largest int64, so a detour through the signed type would show.
    expect_column<std::uint64_t>(Dtype::Uint64, "uint64", {1, 2, 3, 4, 5, 1ull << 63});
    expect_column<std::int8_t>(Dtype::Int8, "int8", {-1, 2, -3, 4, -5, -128});
    expect_column<std::int16_t>(Dtype::Int16, "int16", {-1, 2, -3, 4, -5, -32768});
    expect_column<std::int32_t>(Dtype::Int32, "int32", {-1, 2, -3, 4, -5, 7});
    // 2^40 + 3 fits neither in 32 bits nor exactly in a float, so narrowing on the way would
    // change it.
    expect_column<std::int64_t>(Dtype::Int64, "int64", {-1, 2, -3, 4, -5, (1ll << 40) + 3});
    expect_column<float>(Dtype::Float32, "float32", {0.5f, 1.5f, -2.0f, 3.25f, 1e30f, -0.0f});
    // 0.1 has other digits as a float and 1e300 is beyond float's range, so both show whether the
    // values stay doubles.
    expect_column<double>(Dtype::Float64, "float64", {0.1, 1.5, -2.0, 3.25, 1e300, 7.0});
}

// The metadata is written out because v3_meta would copy the 0 into the chunk shape; here chunks
// of 4 go with a length of 0. No chunk is stored, and the column must still know its element type.
TEST(ZarrColumns, EmptyArrayGivesEmptyColumn) {
    auto s = std::make_shared<MemoryStorage>();
    s->put_text("empty/zarr.json",
                R"({"zarr_format":3,"node_type":"array","shape":[0],"data_type":"float32",)"
                R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[4]}},)"
                R"("chunk_key_encoding":{"name":"default"},"fill_value":0,)"
                R"("codecs":[{"name":"bytes","configuration":{"endian":"little"}}]})");
    NumericData d = run_here(load(s, "empty"));
    EXPECT_EQ(d.dtype(), Dtype::Float32);
    EXPECT_EQ(d.len(), 0u);
}

TEST(ZarrColumns, TypesOutsideTheTenStopTheCallNamingTheArray) {
    const std::string ten =
        "; a column of any kind must be uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32 or float64)";
    // The fill value has to be written in the form its type takes: false for bool, a pair of
    // numbers for complex64.
    struct Case {
        std::string dtype, fill, message;
    };
    const Case cases[] = {
        {"bool", "false", "Unsupported zarr data type for point coordinates: bool (the array \"/a\"" + ten},
        {"float16", "0", "Unsupported zarr data type for point coordinates: float16 (the array \"/a\"" + ten},
        {"complex64", "[0,0]", "Unsupported zarr data type for point coordinates: complex64 (the array \"/a\"" + ten},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<MemoryStorage>();
        // No chunk is stored, since the type in the metadata is enough for the refusal. The key
        // starts with "a/", while the message names the array as "/a".
        s->put_text("a/zarr.json", v3_meta(c.dtype, "[2]", c.fill));
        try {
            run_here(load(s, "a"));
            ADD_FAILURE() << c.dtype;
        } catch (const ArrayError& e) {
            // Handlers are tried in order, so an ArrayError ends up here and cannot pass for the
            // plain Error expected below.
            ADD_FAILURE() << "not a plain failure: " << e.what();
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Fixed-size format-2 types have no format-3 name.
    for (const std::string dtype : {"|V4", "|S4", "<U3"}) {
        // Format 2 keeps its metadata in .zarray instead of zarr.json. The array lies inside a
        // group path to show that the message gives the whole path, "/g/raw".
        auto s = std::make_shared<MemoryStorage>();
        s->put_text("g/raw/.zarray", R"({"zarr_format":2,"shape":[2],"chunks":[2],"dtype":")" + dtype +
                                         R"(","compressor":null,"fill_value":null,"order":"C","filters":null})");
        try {
            run_here(load(s, "g/raw"));
            ADD_FAILURE() << dtype;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Array data type must have a V3 name: the array \"/g/raw\" holds the "
                                             "format-2 type \"" + dtype + "\", which has none");
        }
    }
}

TEST(ZarrColumns, OpenFailuresStopTheCallUnlessTheStoreIsNotReady) {
    // The four cases share one storage but use separate paths, so keys marked pending for one do
    // not touch the others.
    auto s = std::make_shared<MemoryStorage>();
    // Absent array: a plain failure that names the path.
    try {
        run_here(load(s, "missing"));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        ADD_FAILURE() << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open Zarr array at \"missing\": "), std::string::npos)
            << e.what();
    }
    // Metadata not ready: the timed-out storage error comes back for the caller.
    s->pending.insert("slow/zarr.json");
    // The metadata key is pending and was never stored, so this also shows that "not ready" is not
    // reported as "absent".
    try {
        run_here(load(s, "slow"));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        // A plain Error has no handler here; it would leave the test body and fail the test.
        EXPECT_TRUE(is_timed_out_zarr_error(e)) << e.what();
    }
    // A chunk not ready: the read's timed-out error.
    columns_put_array<float>(*s, "late", "float32", {1, 2}, "[2]");
    // The metadata is ready this time, so opening succeeds and the timeout arises while the chunk
    // is read.
    s->pending.insert("late/c/0");
    try {
        run_here(load(s, "late"));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        EXPECT_TRUE(is_timed_out_zarr_error(e)) << e.what();
    }
    // A chunk that cannot be decoded: an ArrayError that is not "not ready".
    s->put_text("broken/zarr.json", v3_meta("float32", "[2]"));
    // Two float32 elements need 8 bytes and the chunk has 3, so it is present but cannot be
    // decoded. Waiting and asking again would not help, hence the error must not look like a
    // timeout.
    s->put("broken/c/0", Bytes{1, 2, 3});
    try {
        run_here(load(s, "broken"));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        EXPECT_FALSE(is_timed_out_zarr_error(e)) << e.what();
    }
}

TEST(ZarrColumns, MemoHitsReadNothingAndKeysCarryTheStoreLocation) {
    auto s = std::make_shared<MemoryStorage>();
    columns_put_array<float>(*s, "memo_col", "float32", {1, 2, 3}, "[3]");
    const std::string loc = R"({"store_type":"LocalStore","store_params":{"path":"/a"},"store_extensions":null})";

    // The two references are built separately, so a hit has to come from equal key parts and not
    // from a shared reference object.
    EXPECT_TRUE(run_here(load_twice_same(ref(s, "memo_store", loc), ref(s, "memo_store", loc), "memo_col", true)));
    // One load reads memo_col/zarr.json and memo_col/c/0; the second adds nothing to the count.
    EXPECT_EQ(s->gets.load(), 2);  // metadata and chunk, once

    // Cache off: nothing is looked up, every load reads.
    s->gets = 0;
    // The entry made above still exists, yet with the cache off both loads read metadata and
    // chunk: 2 times 2 gives 4.
    EXPECT_FALSE(run_here(load_twice_same(ref(s, "memo_store", loc), ref(s, "memo_store", loc), "memo_col", false)));
    EXPECT_EQ(s->gets.load(), 4);

    // The same name at another location is another entry.
    s->gets = 0;
    const std::string other = R"({"store_type":"LocalStore","store_params":{"path":"/b"},"store_extensions":null})";
    // The first load is answered by the entry from the start of this test, and the second, at
    // "/b", reads its two keys. The count of 2 therefore depends on the earlier cached load having
    // run.
    EXPECT_FALSE(run_here(load_twice_same(ref(s, "memo_store", loc), ref(s, "memo_store", other), "memo_col", true)));
    EXPECT_EQ(s->gets.load(), 2);

    // The parts are the kind of entry, the store's name, its location, its generation and the
    // array's path, in this order.
    EXPECT_EQ(numeric_data_memo_key(ref(s, "memo_store", loc), "memo_col"),
              (cache::MemoKey{"zarr_numeric_data_arr", "memo_store", loc, "0", "memo_col"}));
}

TEST(ZarrColumns, FailedLoadLeavesNoMemoEntry) {
    auto s = std::make_shared<MemoryStorage>();
    columns_put_array<float>(*s, "flaky", "float32", {1, 2}, "[2]");
    s->pending.insert("flaky/c/0");
    // The store name is not used by the other tests here, so an entry of theirs cannot answer in
    // place of the load.
    EXPECT_THROW(run_here(load_arr_as_numeric_data_memoized(ref(s, "flaky_store"), "flaky", true)), ArrayError);
    s->pending.clear();
    // The failed attempt has already read from the storage, so the count starts afresh for the
    // second one.
    s->gets = 0;
    auto d = run_here(load_arr_as_numeric_data_memoized(ref(s, "flaky_store"), "flaky", true));
    EXPECT_EQ(*d, NumericData(std::vector<float>{1, 2}));
    // Metadata and chunk are both read again. Had the failure left an entry, the count would be
    // lower or the error would return.
    EXPECT_EQ(s->gets.load(), 2);
}

// ---- criteria ---------------------------------------------------------------

TEST(ZarrCriteria, ReadingForms) {
    using V = std::vector<ZarrEmphasisCriteria>;
    // Three spellings of a criterion: an object with its fields in either order and an unknown
    // field "x" that is ignored, a pair of mode and parameters, and an object whose parameters are
    // given by position.
    const Json a = Json::parse(R"([
        {"criteria_params": {"codes_key": "c", "included_codes": [1, 2]}, "criteria_mode": "Categorical", "x": 1},
        ["Quantitative", {"values_key": "v"}],
        {"criteria_mode": "Quantitative", "criteria_params": ["w", 0.5, null, true, false]}
    ])");
    V v = json::read<V>(a);
    ASSERT_EQ(v.size(), 3u);
    // std::get throws if the variant holds the other kind, so these lines also check which mode
    // was read.
    const auto& c = std::get<ZarrCategoricalCriteriaParams>(v[0].value);
    EXPECT_EQ(c.codes_key, "c");
    EXPECT_EQ(c.included_codes, (std::vector<std::int64_t>{1, 2}));
    const auto& q = std::get<ZarrQuantitativeCriteriaParams>(v[1].value);
    EXPECT_EQ(q.values_key, "v");
    EXPECT_FALSE(q.min || q.max || q.min_exclusive || q.max_exclusive);
    // The positions are values_key, min, max, min_exclusive, max_exclusive. From ["w", 0.5, null,
    // true, false] the null leaves max unset, while the false is kept as a set value and differs
    // from a flag left out.
    const auto& w = std::get<ZarrQuantitativeCriteriaParams>(v[2].value);
    EXPECT_EQ(w.min, 0.5f);
    EXPECT_FALSE(w.max);
    EXPECT_EQ(w.min_exclusive, true);
    EXPECT_EQ(w.max_exclusive, false);

    // Texts that must be refused, each with its whole message. Lists that are too short are
    // reported with the expected type, and lists that are too long as "expected fewer elements in
    // array", at the level of the pair and of the parameters alike.
    const std::pair<const char*, const char*> errors[] = {
        {R"([{"criteria_mode": "Categorical", "criteria_params": {"codes_key": "c"}}])",
         "missing field `included_codes`"},
        {R"([{"criteria_mode": "Quantitative", "criteria_params": {"min": 1}}])", "missing field `values_key`"},
        {R"([{"criteria_params": {"values_key": "v"}}])", "missing field `criteria_mode`"},
        {R"([{"criteria_mode": "Quantitative"}])", "missing field `criteria_params`"},
        {R"([{"criteria_mode": "Other", "criteria_params": {}}])",
         "unknown variant `Other`, expected `Categorical` or `Quantitative`"},
        {R"([["Categorical"]])", "invalid length 1, expected adjacently tagged enum ZarrEmphasisCriteria"},
        {R"([["Categorical", ["c", [1]], 3]])", "invalid length 3, expected fewer elements in array"},
        {R"([["Categorical", ["c"]]])", "invalid length 1, expected struct ZarrCategoricalCriteriaParams with 2 elements"},
        {R"([["Quantitative", ["v", 1, 2]]])",
         "invalid length 3, expected struct ZarrQuantitativeCriteriaParams with 5 elements"},
        {R"([["Quantitative", ["v", 1, 2, null, null, 6]]])", "invalid length 6, expected fewer elements in array"},
        {R"([5])", "invalid type: integer `5`, expected adjacently tagged enum ZarrEmphasisCriteria"},
        {R"([["Categorical", "c"]])", "invalid type: string \"c\", expected struct ZarrCategoricalCriteriaParams"},
    };
    for (const auto& [text, message] : errors) {
        try {
            json::read<V>(Json::parse(text));
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message) << text;
        }
    }
    // An empty list of included codes includes nothing but reads fine.
    V empty = json::read<V>(Json::parse(R"([["Categorical", {"codes_key": "c", "included_codes": []}]])"));
    EXPECT_TRUE(std::get<ZarrCategoricalCriteriaParams>(empty[0].value).included_codes.empty());
}

TEST(ZarrCriteria, JsonTextForMemoKeys) {
    using V = std::vector<ZarrEmphasisCriteria>;
    // An empty list still gives a text, "[]", and so still fills its part of a memo key.
    EXPECT_EQ(criteria_json_text({}), "[]");
    // In the raw string, v\"q is a JSON escape, so the key read is v"q. Writing it must escape the
    // quote again, or the text would no longer be valid JSON.
    V v = json::read<V>(Json::parse(R"([
        ["Quantitative", {"values_key": "v\"q"}],
        ["Categorical", {"codes_key": "c", "included_codes": [-1, 7]}],
        ["Quantitative", {"values_key": "w", "min": 0.1, "max": 2, "min_exclusive": false}]
    ])"));
    // The fields come in a fixed order with null for those left out, so equal criteria give equal
    // text. Bounds are floats: 2 is written as 2.0, and 0.1 stays 0.1 without the extra digits it
    // would gain as a double.
    EXPECT_EQ(criteria_json_text(v),
              R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"v\"q","min":null,"max":null,)"
              R"("min_exclusive":null,"max_exclusive":null}},)"
              R"({"criteria_mode":"Categorical","criteria_params":{"codes_key":"c","included_codes":[-1,7]}},)"
              R"({"criteria_mode":"Quantitative","criteria_params":{"values_key":"w","min":0.1,"max":2.0,)"
              R"("min_exclusive":false,"max_exclusive":null}}])");
    // The order of the list is part of the text, so the same criteria in another order get a memo
    // entry of their own.
    V swapped{v[1], v[0], v[2]};
    EXPECT_NE(criteria_json_text(swapped), criteria_json_text(v));
}

TEST(ZarrCriteria, ResolveKeepsListOrderAndReportsTheFirstFailure) {
    auto s = std::make_shared<MemoryStorage>();
    columns_put_array<std::int32_t>(*s, "codes", "int32", {1, 2, 3}, "[3]");
    columns_put_array<float>(*s, "vals", "float32", {0.5f, 1.5f, 2.5f}, "[3]");
    using V = std::vector<ZarrEmphasisCriteria>;
    V v = json::read<V>(Json::parse(R"([
        ["Quantitative", {"values_key": "vals", "max": 2, "max_exclusive": true}],
        ["Categorical", {"codes_key": "codes", "included_codes": [2]}]
    ])"));
    // With the cache off the columns come from this storage and no earlier entry can stand in for
    // them.
    auto out = run_here(resolve_zarr_emphasis_criteria(v, ref(s, "crit_store"), false));
    ASSERT_EQ(out.size(), 2u);
    // The quantitative criterion was first in the list and has to come out first. Its key "vals"
    // has been replaced by the column's values, while the bounds are carried over and the missing
    // min stays unset.
    const auto& q = std::get<QuantitativeCriteriaParams>(out[0].value);
    EXPECT_EQ(q.values, NumericData(std::vector<float>{0.5f, 1.5f, 2.5f}));
    EXPECT_EQ(q.max, 2.0f);
    EXPECT_EQ(q.max_exclusive, true);
    EXPECT_FALSE(q.min);
    const auto& c = std::get<CategoricalCriteriaParams>(out[1].value);
    // The codes keep the int32 type they are stored in, although the included codes are int64.
    EXPECT_EQ(c.codes, NumericData(std::vector<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(c.included_codes, (std::vector<std::int64_t>{2}));

    // Nothing to resolve reads nothing.
    s->gets = 0;
    EXPECT_TRUE(run_here(resolve_zarr_emphasis_criteria({}, ref(s, "crit_store"), false)).empty());
    EXPECT_EQ(s->gets.load(), 0);

    // The second and third fail: the second's error comes back.
    columns_put_array<float>(*s, "slow", "float32", {1, 2, 3}, "[3]");
    s->pending.insert("slow/c/0");
    // "codes" resolves, "slow" has a pending chunk and "absent" has no metadata, so the two
    // failures are of different kinds and can be told apart.
    V failing = json::read<V>(Json::parse(R"([
        ["Categorical", {"codes_key": "codes", "included_codes": [2]}],
        ["Quantitative", {"values_key": "slow"}],
        ["Quantitative", {"values_key": "absent"}]
    ])"));
    try {
        run_here(resolve_zarr_emphasis_criteria(failing, ref(s, "crit_store"), false));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        EXPECT_TRUE(is_timed_out_zarr_error(e)) << e.what();
    }
    // The same criteria with the two failing ones exchanged. Now the missing array must be
    // reported, which shows that the position in the list decides and not the kind of failure.
    V reversed{failing[0], failing[2], failing[1]};
    try {
        run_here(resolve_zarr_emphasis_criteria(reversed, ref(s, "crit_store"), false));
        ADD_FAILURE();
    } catch (const ArrayError& e) {
        ADD_FAILURE() << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"absent\""), std::string::npos) << e.what();
    }
}

namespace {

// Columns of every element type holding the values that meet the criteria's
// edges: NaN, infinities, signed zeros, bounds hit exactly, fractions that
// truncate to a code, integers that round in f32, doubles beyond f32.
std::vector<NumericData> criteria_columns() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 16777217 is 2^24 + 1 and rounds to 16777216 as a float. 1e39 is beyond float's largest value
    // of about 3.4e38, and 9.3e18 lies just above the largest int64, about 9.22e18.
    const std::vector<double> wide = {0.0, -0.0, 1.0, 1.5, 2.0, -1.0, -1.7, 3.0, 1e39, -1e39, 16777217.0,
                                      static_cast<double>(nan), 1.7, 9.3e18, -9.3e18, 255.0};
    std::vector<NumericData> out;
    out.emplace_back(std::vector<double>(wide));
    std::vector<float> f;
    // Converting a finite double outside float's range is undefined, so 1e39 and -1e39 are turned
    // into infinities by hand. NaN fails both comparisons and is passed on as NaN.
    for (double v : wide) f.push_back(static_cast<float>(v > 3.4e38 ? inf : v < -3.4e38 ? -inf : v));
    out.emplace_back(std::move(f));
    // The argument serves to name the element type; its value is not used.
    auto ints = [&](auto zero) {
        using T = decltype(zero);
        std::vector<T> v;
        // The values run from -100 to 455 in steps of 37 and wrap in types that cannot hold them:
        // as uint8, -100 becomes 156 and 455 becomes 199.
        for (int k = 0; k < 16; ++k) v.push_back(static_cast<T>(k * 37 - 100));
        v.push_back(std::numeric_limits<T>::max());
        v.push_back(std::numeric_limits<T>::min());
        out.emplace_back(std::move(v));
    };
    ints(std::uint8_t{}), ints(std::uint16_t{}), ints(std::uint32_t{}), ints(std::uint64_t{});
    ints(std::int8_t{}), ints(std::int16_t{}), ints(std::int32_t{}), ints(std::int64_t{});
    return out;
}

}  // namespace

// The criteria evaluated a column at a time admit exactly the elements the
// element-by-element test admits, for every element type, every kind of
// bounds and every kind of code list, alone and in lists.
TEST(ZarrCriteria, ColumnMaskAgreesWithTheElementTest) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    using B = std::optional<float>;
    using F = std::optional<bool>;
    struct Bounds {
        B min, max;
        F min_exclusive, max_exclusive;
    };
    // Bounds that elements hit exactly, with and without the exclusive flags; zero bounds of both
    // signs; NaN as a bound; flags without any bound; and 16777216, which 16777217 equals once it
    // is rounded to float.
    const std::vector<Bounds> bounds = {
        {1.0f, {}, {}, {}},          {1.0f, {}, true, {}},       {{}, 3.0f, {}, {}},     {{}, 3.0f, {}, true},
        {-1.0f, 2.0f, false, false}, {-1.0f, 2.0f, true, true}, {0.0f, 0.0f, {}, {}},   {-0.0f, 0.0f, true, {}},
        {nan, {}, {}, {}},           {{}, nan, {}, true},        {{}, {}, true, true},   {16777216.0f, {}, {}, {}},
        {-1e30f, 1e30f, {}, {}},     {59.0f, 200.0f, {}, true}};
    // Empty, single, unordered and repeated codes are all covered. The pair of int64 extremes
    // matters because the distance between them does not fit in an int64.
    const std::vector<std::vector<std::int64_t>> code_lists = {
        {},
        {1},
        {0, -1, 255, 1},
        {1, 1, 3},
        {-100, 11, 122},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()},
        {-5, 1'000'000},  // codes too far apart for a table
        {16777216, 127, -128, 65535, -32768}};
    for (const NumericData& column : criteria_columns()) {
        std::vector<EmphasisCriteria> each;
        for (const Bounds& b : bounds)
            each.push_back(EmphasisCriteria{QuantitativeCriteriaParams{column, b.min, b.max, b.min_exclusive,
                                                                       b.max_exclusive}});
        for (const auto& codes : code_lists) each.push_back(EmphasisCriteria{CategoricalCriteriaParams{column, codes}});
        std::vector<std::vector<EmphasisCriteria>> lists;
        for (const auto& c : each) lists.push_back({c});
        // There are 14 bounds and 8 code lists, so size() - 5 is index 17, the list {1, 1, 3}.
        // Together with min 1 and max 3 this tells 2.0, inside both bounds but not among the
        // codes, from 1.0 and 3.0. Adding code lists moves this index.
        lists.push_back({each[0], each[2], each[each.size() - 5]});
        lists.push_back({});
        // In a failure message, lists 0 to 13 are the single bounds, 14 to 21 the single code
        // lists, 22 the combination and 23 the empty list.
        for (std::size_t k = 0; k < lists.size(); ++k) {
            // A mask shorter than the columns reads only its own elements.
            for (const std::size_t n : {column.len(), column.len() - 3}) {
                // The mask starts with all elements included, because narrowing takes elements
                // out. The columns have 16 or 18 elements, so taking 3 off the length cannot wrap
                // below zero.
                std::vector<std::uint8_t> mask(n, 1);
                narrow_by_criteria(lists[k], mask);
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_EQ(mask[i] != 0, emphasis_mode::cpu_is_included(lists[k], i))
                        << column.key_text() << " list " << k << " element " << i;
            }
        }
        // An element already left out stays out.
        std::vector<std::uint8_t> none(column.len(), 0);
        // The empty list restricts nothing, which makes it the case where a mask rebuilt from
        // scratch, instead of narrowed, would bring elements back.
        narrow_by_criteria(std::vector<EmphasisCriteria>{}, none);
        EXPECT_EQ(std::count(none.begin(), none.end(), 0), static_cast<std::ptrdiff_t>(column.len()));
    }
}
