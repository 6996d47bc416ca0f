// AnnData readers: expression matrix columns (CSR, CSC, dense), index
// arrays, string columns, var names and obs categories, over hand-made
// stores and over stores written by anndata in Zarr formats 2 and 3.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "zarr_test_storage.hpp"
#include "zelto_zarr/anndata/adata_io.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/metadata_reads.hpp"

using namespace zelto;
using namespace zelto::zarr;
using namespace zelto::zarr::anndata;
using zarr_test::MemoryStorage;
using zarr_test::run_here;

namespace {

// A memory store that records the keys it was asked for.
class LoggedStorage : public MemoryStorage {
public:
    // A multiset keeps repeated requests for one key apart, which lets a test tell a shared read
    // (one entry) from separate reads (three entries for three columns).
    std::multiset<std::string> asked;
    // Guards asked while reads may be running, in note, in count and in one test's own key filter.
    // Other tests read asked directly, after their run has returned.
    std::mutex log_mu;

    Task<std::optional<SharedBytes>> get(std::string key) override {
        // Logged before the key is moved on and before the store answers, so a request for a
        // missing or not-ready key counts as well.
        note(key);
        return MemoryStorage::get(std::move(key));
    }
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                  std::vector<ByteRange> ranges) override {
        // One call leaves one entry, however many ranges it asks for, under the same key that a
        // whole read would log.
        note(key);
        return MemoryStorage::get_partial_many(std::move(key), std::move(ranges));
    }
    // Number of requests for keys that begin with the prefix.
    std::size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lk(log_mu);
        std::size_t n = 0;
        // rfind with position 0 can match at the start alone, so this is a prefix test, and the
        // comparison adds 1 or 0. A prefix such as "obs/ct/codes" counts the array's metadata and
        // its chunks together; "X/indices/c/0" counts one chunk.
        for (const auto& k : asked) n += k.rfind(prefix, 0) == 0;
        return n;
    }

private:
    void note(const std::string& key) {
        std::lock_guard<std::mutex> lk(log_mu);
        asked.insert(key);
    }
};

using StorePtr = std::shared_ptr<LoggedStorage>;

// A memory store whose reads of chosen keys never answer (until cancelled).
class StalledStorage : public LoggedStorage {
public:
    // Exact keys, not prefixes. They apply to get; partial reads are inherited from LoggedStorage
    // and do not wait, so tests stall metadata keys.
    std::set<std::string> stalled;

    Task<std::optional<SharedBytes>> get(std::string key) override {
        // The wait comes before LoggedStorage::get, so a stalled request is not in asked while it
        // hangs. A test that stalls a key has to bound its run with a timeout or have another read
        // fail, since the timer lasts a day.
        if (stalled.count(key)) {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(asio::use_awaitable);
        }
        co_return co_await LoggedStorage::get(std::move(key));
    }
};

template <class T>
Bytes raw(const std::vector<T>& v) {
    // Copies the elements in the host's byte order, while put_array declares them little-endian,
    // so the fixtures presume a little-endian host. The empty check avoids handing memcpy a null
    // pointer from an empty vector.
    Bytes b(v.size() * sizeof(T));
    if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b;
}

std::string shape_json(const std::vector<std::uint64_t>& shape) {
    std::string s = "[";
    // Puts the comma before every entry but the first: {4, 3} gives [4,3], and an empty shape
    // gives [], which stands for an array without dimensions.
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

void put_group(LoggedStorage& s, const std::string& path, const std::string& attributes) {
    // The attributes are pasted in as JSON text without escaping, so callers must pass a complete
    // object, "{}" at the least.
    s.put_text(path + "/zarr.json", R"({"zarr_format":3,"node_type":"group","attributes":)" + attributes + "}");
}

void put_array_meta(LoggedStorage& s, const std::string& path, const std::string& dtype,
                    const std::vector<std::uint64_t>& shape, const std::string& codecs, const std::string& fill,
                    const std::string& attributes) {
    // The chunk takes the array's own shape, which puts all elements in a single chunk. A
    // dimension of 0 is raised to 1 because a chunk cannot have an empty side: shape [0] gets
    // chunk shape [1].
    std::vector<std::uint64_t> chunk = shape;
    for (auto& c : chunk) c = std::max<std::uint64_t>(c, 1);
    s.put_text(path + "/zarr.json", R"({"zarr_format":3,"node_type":"array","shape":)" + shape_json(shape) +
                                        R"(,"data_type":")" + dtype +
                                        R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" +
                                        shape_json(chunk) +
                                        R"(}},"chunk_key_encoding":{"name":"default"},"fill_value":)" + fill +
                                        R"(,"codecs":)" + codecs + R"(,"attributes":)" + attributes + "}");
}

// A one-chunk numeric array (1-D unless a shape is given).
template <class T>
void put_array(LoggedStorage& s, const std::string& path, const std::string& dtype, const std::vector<T>& v,
               std::vector<std::uint64_t> shape = {}, const std::string& attributes = "{}") {
    // An empty shape stands for one dimension of v.size() elements, so this helper cannot write an
    // array without dimensions; the case that needs one calls put_array_meta directly. A given
    // shape must multiply out to v.size(), which nothing here checks.
    if (shape.empty()) shape = {v.size()};
    // The fill value has to be JSON of the array's own kind, so a bool array needs false where the
    // numeric ones take 0.
    const std::string fill = dtype == "bool" ? "false" : "0";
    put_array_meta(s, path, dtype, shape, R"([{"name":"bytes","configuration":{"endian":"little"}}])", fill,
                   attributes);
    std::string key = path + "/c";
    // The chunk key has one zero for each dimension: a vector at "X/data" is stored under
    // X/data/c/0, a matrix at "X" under X/c/0/0.
    for (std::size_t i = 0; i < shape.size(); ++i) key += "/0";
    s.put(key, raw(v));
}

// A one-chunk string array (vlen-utf8).
void put_strings(LoggedStorage& s, const std::string& path, const std::vector<std::string>& v,
                 const std::string& attributes = R"({"encoding-type":"string-array","encoding-version":"0.2.0"})") {
    put_array_meta(s, path, "string", {v.size()}, R"([{"name":"vlen-utf8"}])", "\"\"", attributes);
    // The chunk is a count of strings followed by each string's byte length and bytes. The strings
    // "a" and "bc" take 4 + (4 + 1) + (4 + 2) = 15 bytes.
    Bytes b;
    auto u32 = [&b](std::uint32_t x) {
        // Lowest byte first, whatever the host's own order: 258 is written as 2, 1, 0, 0.
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    };
    u32(static_cast<std::uint32_t>(v.size()));
    for (const auto& x : v) {
        u32(static_cast<std::uint32_t>(x.size()));
        b.insert(b.end(), x.begin(), x.end());
    }
    s.put(path + "/c/0", b);
}

// A format-2 array of a type without a format-3 name.
void put_raw_v2(LoggedStorage& s, const std::string& path, const std::string& shape, const std::string& attributes) {
    // Writes metadata alone, with no chunk. The cases that use it expect a failure about the data
    // type, which the metadata is enough to settle.
    s.put_text(path + "/.zarray", R"({"zarr_format":2,"shape":)" + shape + R"(,"chunks":)" + shape +
                                      R"(,"dtype":"|V4","compressor":null,"fill_value":null,"order":"C","filters":null})");
    s.put_text(path + "/.zattrs", attributes);
}

std::string sparse_attrs(const std::string& kind, const std::vector<std::uint64_t>& shape) {
    // The matrix's shape sits in the group's attributes, because the three arrays below the group
    // are plain vectors. Shapes of zero or three entries are let through on purpose: some cases
    // test how they are refused.
    return R"({"encoding-type":")" + kind + R"(","encoding-version":"0.1.0","shape":)" + shape_json(shape) + "}";
}

// A sparse matrix group with its three arrays.
template <class P, class I, class V>
void put_sparse(LoggedStorage& s, const std::string& path, const std::string& kind,
                const std::vector<std::uint64_t>& shape, const std::string& ptype, const std::vector<P>& indptr,
                const std::string& itype, const std::vector<I>& indices, const std::string& vtype,
                const std::vector<V>& data) {
    // The C++ types and the type names must be matched by hand, since the bytes are copied raw and
    // the readers trust the name. A float16 array is passed as uint16_t for that reason.
    put_group(s, path, sparse_attrs(kind, shape));
    put_array(s, path + "/indptr", ptype, indptr);
    put_array(s, path + "/indices", itype, indices);
    put_array(s, path + "/data", vtype, data);
}

StorePtr new_store() { return std::make_shared<LoggedStorage>(); }

// The matrix used by most cases, 4 rows x 3 columns:
//   [[1, 0, 2],
//    [0, 0, 3],
//    [0, 0, 0],
//    [4, 5, 6]]
void put_example_csr(LoggedStorage& s, const std::string& path) {
    // Offsets 0, 2, 3, 3, 6 cut the entries into rows: row 0 owns entries 0 and 1 (columns 0 and
    // 2, values 1 and 2), row 1 owns entry 2, row 2 is empty because it starts and ends at 3, and
    // row 3 owns entries 3 to 5.
    put_sparse<std::int32_t, std::int32_t, float>(s, path, "csr_matrix", {4, 3}, "int32", {0, 2, 3, 3, 6}, "int32",
                                                  {0, 2, 2, 0, 1, 2}, "float32", {1, 2, 3, 4, 5, 6});
}
void put_example_csc(LoggedStorage& s, const std::string& path) {
    // The same matrix cut by columns: offsets 0, 2, 3, 6 give column 0 the values 1 and 4 in rows
    // 0 and 3, column 1 the value 5 in row 3, and column 2 the values 2, 3 and 6. The wider
    // element types exercise other read paths than the CSR copy does.
    put_sparse<std::int64_t, std::int64_t, double>(s, path, "csc_matrix", {4, 3}, "int64", {0, 2, 3, 6}, "int64",
                                                   {0, 3, 3, 0, 1, 3}, "float64", {1, 4, 5, 2, 3, 6});
}
void put_example_dense(LoggedStorage& s, const std::string& path) {
    // Row-major order: the first three values are row 0, so column j of row i is at position 3 * i
    // + j.
    put_array<double>(s, path, "float64", {1, 0, 2, 0, 0, 3, 0, 0, 0, 4, 5, 6}, {4, 3},
                      R"({"encoding-type":"array","encoding-version":"0.2.0"})");
}
// Indexed by column first, so entry 2 is the third column read downwards: 2, 3, 0, 6.
const std::vector<std::vector<float>> kExampleColumns = {{1, 0, 0, 4}, {0, 0, 0, 5}, {2, 3, 0, 6}};

// The outcome of an operation as text: its value rendered by the caller, an
// array error, or the message that stops the call.
std::string outcome(const std::function<std::string()>& op) {
    // Failures become text so that a table of cases can compare one string. The prefix on an
    // ArrayError shows which kind was thrown, and an unexpected success shows up as the rendered
    // value.
    try {
        return op();
    } catch (const ArrayError& e) {
        return "array error: " + e.description;
    } catch (const Error& e) {
        return e.what();
    }
}

std::string floats(const std::vector<float>& v) {
    std::string s;
    for (float x : v) {
        char buf[32];
        // The shortest digits that read back as the same float, which keeps expected texts short
        // (0.5, 16777216) while two different floats still give different texts. to_chars writes
        // no terminator, hence the end pointer below.
        auto r = std::to_chars(buf, buf + sizeof buf, x);  // shortest round-trip digits
        s += (s.empty() ? "" : " ") + std::string(buf, r.ptr);
    }
    return s;
}

std::string column(const StorePtr& s, const std::string& path, std::uint64_t j) {
    // Reads as float32 whatever the stored element type, so expected texts show converted values.
    // The path may or may not begin with a slash.
    return floats(zarr_test::run(read_matrix_column_f32(s, path, j)));
}

ZarrStoreRef store_ref(const StorePtr& s, std::string location = "null") {
    // The memo tells stores apart by this identity, not by the storage pointer. Two stores made in
    // different tests look the same to it under the default location, so a test that turns the
    // memo on must mind which location it passes.
    return ZarrStoreRef{{"s", std::move(location), 0}, s, nullptr};
}

}  // namespace

TEST(AnnDataColumns, CsrCscAndDenseGiveTheSameColumns) {
    auto s = new_store();
    // One matrix under three encodings, so a single table of expected columns serves all the
    // readers.
    put_example_csr(*s, "X");
    put_example_csc(*s, "layers/csc");
    put_example_dense(*s, "layers/dense");
    for (std::uint64_t j = 0; j < 3; ++j) {
        const std::string want = floats(kExampleColumns[j]);
        EXPECT_EQ(column(s, "/X", j), want) << j;
        EXPECT_EQ(column(s, "/layers/csc", j), want) << j;
        EXPECT_EQ(column(s, "layers/dense", j), want) << j;
        // The matrix has 6 entries and the windows are smaller than that, so the scan has to carry
        // its state over from one window to the next, also in the middle of row 3.
        for (std::uint64_t w : {1, 2, 3, 5}) {
            NumericData d = zarr_test::run(read_csr_column_numeric(s, "/X", j, w));
            EXPECT_EQ(floats(*d.as_f32()), want) << j << " window " << w;
        }
    }
    // Sparse columns keep the data array's element type.
    EXPECT_EQ(zarr_test::run(read_csr_column_numeric(s, "/X", 0)).dtype(), Dtype::Float32);
    EXPECT_EQ(zarr_test::run(read_csc_column_numeric(s, "/layers/csc", 0)).dtype(), Dtype::Float64);
}

TEST(AnnDataColumns, SparseEdgeCases) {
    struct Case {
        const char* name;
        std::function<void(LoggedStorage&)> put;
        std::uint64_t j;
        // The default window sends the case through the general column reader, which handles CSC
        // as well; any other value calls the CSR reader directly with that window.
        std::uint64_t window;
        std::string want;
        const char* not_read = nullptr;  // a key prefix the read must not ask for
    };
    const Case cases[] = {
        // Entries stored twice for one cell add up, as scipy and anndata read
        // them: in the values' own type (integers wrap around), also when
        // the two lie in different windows of the scan.
        {"csc duplicate row",
         [](LoggedStorage& s) {
             // The one column holds rows 1, 1, 0 with values 7, 8, 9: row 1 adds up to 15, row 0
             // is 9 although it is stored last, and row 2 stays 0.
             put_sparse<std::uint8_t, std::uint16_t, std::int32_t>(s, "X", "csc_matrix", {3, 1}, "uint8", {0, 3},
                                                                   "uint16", {1, 1, 0}, "int32", {7, 8, 9});
         },
         0, kCsrScanWindow, "9 15 0"},
        {"csr duplicate column in a row, split between windows",
         [](LoggedStorage& s) {
             // Row 0 is empty and row 1 holds columns 1, 0, 1 with values 7, 8, 9. With windows of
             // 2 entries the first 7 and the last 9 are met in different windows and must still
             // sum to 16.
             put_sparse<std::uint64_t, std::int16_t, std::int16_t>(s, "X", "csr_matrix", {2, 2}, "uint64", {0, 0, 3},
                                                                   "int16", {1, 0, 1}, "int16", {7, 8, 9});
         },
         1, 2, "0 16"},
        {"csr duplicates that cancel out",
         [](LoggedStorage& s) {
             // Row 0 stores 1.5 and -1.5 for the same cell, which must come out as a plain 0,
             // while row 1 keeps its 2.
             put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csr_matrix", {2, 1}, "int32", {0, 2, 3}, "int32",
                                                           {0, 0, 0}, "float32", {1.5f, -1.5f, 2});
         },
         0, kCsrScanWindow, "0 2"},
        {"csc uint8 duplicates wrap around",
         [](LoggedStorage& s) {
             // 200 + 100 is 300, which is 44 in uint8. A sum formed in float32 would give 300
             // instead, so the addition has to come before the conversion.
             put_sparse<std::int32_t, std::int32_t, std::uint8_t>(s, "X", "csc_matrix", {1, 1}, "int32", {0, 2},
                                                                  "int32", {0, 0}, "uint8", {200, 100});
         },
         0, kCsrScanWindow, "44"},
        // Empty rows share an offset: the entry belongs to the last of them.
        {"csr empty rows share an offset",
         [](LoggedStorage& s) {
             // Rows 0 to 2 start and end at offset 0, row 3 owns entries 0 and 1, and row 4 is
             // empty at offset 2. Windows of one entry make the scan place the 0.5 in row 3
             // without help from a neighbouring entry.
             put_sparse<std::int8_t, std::int8_t, double>(s, "X", "csr_matrix", {5, 2}, "int8", {0, 0, 0, 0, 2, 2},
                                                          "int8", {0, 1}, "float64", {0.25, 0.5});
         },
         1, 1, "0 0 0 0.5 0"},
        // A column index above the largest index value matches nothing.
        {"csr column beyond uint8",
         [](LoggedStorage& s) {
             // 300 does not fit in uint8 and would wrap to 44, which row 0 does store. Narrowing
             // the wanted column to the index type would therefore return a false 1.
             put_sparse<std::uint32_t, std::uint8_t, float>(s, "X", "csr_matrix", {2, 400}, "uint32", {0, 1, 2},
                                                            "uint8", {44, 255}, "float32", {1, 2});
         },
         300, kCsrScanWindow, "0 0"},
        {"csr of 0 rows",
         [](LoggedStorage& s) {
             // With no rows the answer is empty by the shape alone, so the offsets array need not
             // be asked for at all, not even its metadata.
             put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csr_matrix", {0, 3}, "int32", {0}, "int32", {},
                                                           "float32", {});
         },
         1, kCsrScanWindow, "", "X/indptr"},
        {"csc int32 beyond float32 precision",
         [](LoggedStorage& s) {
             // 16777217 is 2^24 + 1, the first whole number float32 cannot hold, so the reader's
             // conversion gives 16777216.
             put_sparse<std::int32_t, std::int32_t, std::int32_t>(s, "X", "csc_matrix", {2, 1}, "int32", {0, 1},
                                                                  "int32", {1}, "int32", {16777217});
         },
         0, kCsrScanWindow, "0 16777216"},
        {"csc empty column",
         [](LoggedStorage& s) {
             // Column 0 runs from offset 0 to 0, so it has no entries and the indices array must
             // stay untouched; the zeros come from the row count in the shape.
             put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csc_matrix", {3, 2}, "int32", {0, 0, 1}, "int32",
                                                           {2}, "float32", {5});
         },
         0, kCsrScanWindow, "0 0 0", "X/indices"},
    };
    for (const auto& c : cases) {
        // A fresh store for each case keeps both the nodes and the request log of one case out of
        // the next.
        auto s = new_store();
        c.put(*s);
        std::string got = outcome([&] {
            if (c.window == kCsrScanWindow) return column(s, "/X", c.j);
            return floats(*zarr_test::run(read_csr_column_numeric(s, "/X", c.j, c.window)).as_f32());
        });
        EXPECT_EQ(got, c.want) << c.name;
        if (c.not_read) {
            EXPECT_EQ(s->count(c.not_read), 0u) << c.name;
        }
    }
}

TEST(AnnDataReaders, MessagesOfBrokenDataAndWrongEncodings) {
    using Put = std::function<void(LoggedStorage&)>;
    using Op = std::function<std::string(const StorePtr&)>;
    struct Case {
        const char* name;
        Put put;
        Op op;
        // Compared in full, so changing the wording of a reader's message means changing it here
        // too.
        std::string want;
    };
    const Op col0 = [](const StorePtr& s) { return column(s, "/X", 0); };
    const Op col3 = [](const StorePtr& s) { return column(s, "/X", 3); };
    const Op shape = [](const StorePtr& s) {
        // These cases expect a failure, so the result is reduced to its size; it shows up in the
        // comparison if the read succeeds after all.
        return std::to_string(zarr_test::run(read_sparse_matrix_shape(s, "/X")).size());
    };
    const Op var_index = [](const StorePtr& s) {
        return std::to_string(zarr_test::run(read_dataframe_index(s, "/var")).size());
    };
    // Builds a CSR matrix with one row fewer than there are offsets, 3 columns, and a value of 1
    // for each index. The offsets are stored as given, so a case can make them decrease or
    // overrun: {0, 5, 2} with two indices gives 2 rows and 2 values.
    const auto csr_with = [](std::vector<std::int32_t> indptr, std::vector<std::int32_t> indices) {
        // Captures by copy, because the returned function runs after the vectors passed to
        // csr_with are gone.
        return [=](LoggedStorage& s) {
            std::vector<float> data(indices.size(), 1.0f);
            put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csr_matrix", {indptr.size() - 1, 3}, "int32",
                                                          indptr, "int32", indices, "float32", data);
        };
    };
    // The CSC counterpart: 3 rows, and one column fewer than there are offsets. The int8 indices
    // can hold the negative row of one of the cases.
    const auto csc_with = [](std::vector<std::int32_t> indptr, std::vector<std::int8_t> indices) {
        return [=](LoggedStorage& s) {
            std::vector<float> data(indices.size(), 1.0f);
            put_sparse<std::int32_t, std::int8_t, float>(s, "X", "csc_matrix", {3, indptr.size() - 1}, "int32",
                                                         indptr, "int8", indices, "float32", data);
        };
    };
    const Case cases[] = {
        {"no node", [](LoggedStorage&) {}, col0, R"(Failed to open AnnData element at "/X": no array at "/X")"},
        {"no encoding", [](LoggedStorage& s) { put_group(s, "X", "{}"); }, col0,
         R"(Invalid AnnData encoding attributes at "/X": missing field `encoding-type`)"},
        {"matrix as dataframe",
         [](LoggedStorage& s) {
             put_group(s, "X", R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[],"_index":"i"})");
         },
         col0,
         R"(Unsupported AnnData expression matrix encoding at "/X": DataFrame { column_order: [], index: "i", encoding_version: V0_2_0 })"},
        {"shape of a dense array", [](LoggedStorage& s) { put_example_dense(s, "X"); }, shape,
         R"(Expected a csr_matrix or csc_matrix encoding at "/X", got Array { encoding_version: V0_2_0 })"},
        {"shape without entries",
         [](LoggedStorage& s) { put_group(s, "X", sparse_attrs("csr_matrix", {})); }, col0,
         R"(Sparse matrix shape at "/X" has no entries)"},
        {"csc bool data, empty column",
         [](LoggedStorage& s) {
             // The column is empty, yet the type is refused: the check depends on the data array's
             // metadata and not on whether a value would be read.
             put_sparse<std::int32_t, std::int32_t, std::uint8_t>(s, "X", "csc_matrix", {2, 1}, "int32", {0, 0}, "int32",
                                                                  {}, "bool", {});
         },
         col0, R"(Unsupported dtype "bool" for AnnData sparse expression matrix "/X/data")"},
        {"csr float16 data",
         [](LoggedStorage& s) {
             put_sparse<std::int32_t, std::int32_t, std::uint16_t>(s, "X", "csr_matrix", {1, 1}, "int32", {0, 1},
                                                                   "int32", {0}, "float16", {0});
         },
         col0, R"(Unsupported dtype "float16" for AnnData sparse expression matrix "/X/data")"},
        {"csc float32 indices",
         [](LoggedStorage& s) {
             put_sparse<std::int32_t, float, float>(s, "X", "csc_matrix", {2, 1}, "int32", {0, 1}, "float32", {1},
                                                    "float32", {1});
         },
         col0, R"(Unsupported dtype "float32" for sparse matrix index array "/X/indices" (expected an integer type))"},
        {"csr float64 offsets",
         [](LoggedStorage& s) {
             put_sparse<double, std::int32_t, float>(s, "X", "csr_matrix", {1, 1}, "float64", {0, 1}, "int32", {0},
                                                     "float32", {1});
         },
         col0, R"(Unsupported dtype "float64" for sparse matrix index array "/X/indptr" (expected an integer type))"},
        {"csr offsets without a format-3 type",
         [](LoggedStorage& s) {
             // The indices array is left out, and the expected message is still about the offsets.
             // The data array has to be present, because a missing one is what gets reported
             // otherwise, as the "missing index array" case shows.
             put_group(s, "X", sparse_attrs("csr_matrix", {1, 1}));
             put_raw_v2(s, "X/indptr", "[2]", "{}");
             put_array<float>(s, "X/data", "float32", {1});
         },
         col0, R"(Array data type must have a V3 name: the array "/X/indptr" holds the format-2 type "|V4", which has none)"},
        {"csc data without a format-3 type",
         [](LoggedStorage& s) {
             put_group(s, "X", sparse_attrs("csc_matrix", {1, 1}));
             // Both offsets are 0, so the column has no entries; the data array's type is refused
             // all the same.
             put_array<std::int32_t>(s, "X/indptr", "int32", {0, 0});
             put_raw_v2(s, "X/data", "[1]", "{}");
         },
         col0, R"(Array data type must have a V3 name: the array "/X/data" holds the format-2 type "|V4", which has none)"},
        {"dense without a format-3 type",
         [](LoggedStorage& s) {
             put_raw_v2(s, "X", "[2,2]", R"({"encoding-type":"array","encoding-version":"0.2.0"})");
         },
         col0, R"(Array data type must have a V3 name: the array "/X" holds the format-2 type "|V4", which has none)"},
        {"csc negative row index", csc_with({0, 1}, {-1}), col0,
         R"(Sparse matrix row index must be non-negative in "/X/indices" (found -1))"},
        {"csc row index beyond the rows", csc_with({0, 2}, {0, 3}), col0,
         R"(Sparse matrix row index 3 in "/X/indices" is out of bounds for a matrix with 3 rows)"},
        {"csr negative column index",
         [](LoggedStorage& s) {
             // The entry in column 0 would match, but the -1 beside it makes the whole read fail.
             // With 300 columns the message also shows that the bound comes from the shape.
             put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csr_matrix", {1, 300}, "int32", {0, 2}, "int32",
                                                           {-1, 0}, "float32", {7, 8});
         },
         col0, R"(Sparse matrix column index -1 in "/X/indices" is out of bounds for a matrix with 300 columns)"},
        {"csr column index beyond the columns, uint8",
         [](LoggedStorage& s) {
             // Valid columns are 0 to 2, so the 3 in row 1 is the first value out of range. Column
             // 0 is the one requested, which shows that indices are checked even where they do not
             // match.
             put_sparse<std::uint32_t, std::uint8_t, float>(s, "X", "csr_matrix", {2, 3}, "uint32", {0, 1, 2},
                                                            "uint8", {2, 3}, "float32", {1, 2});
         },
         col0, R"(Sparse matrix column index 3 in "/X/indices" is out of bounds for a matrix with 3 columns)"},
        {"sparse shape of three entries",
         [](LoggedStorage& s) { put_group(s, "X", sparse_attrs("csc_matrix", {3, 1, 1})); }, col0,
         R"(Sparse matrix shape at "/X" must have two entries (rows, columns); it has 3)"},
        {"offsets of two dimensions",
         [](LoggedStorage& s) {
             put_sparse<std::int32_t, std::int32_t, float>(s, "X", "csc_matrix", {3, 1}, "int32", {0, 1}, "int32",
                                                           {0}, "float32", {1});
             // Overwrites the metadata of the offsets just written with a 2 x 1 shape; the same
             // two numbers are then stored under the chunk key of a two-dimensional array.
             put_array<std::int32_t>(s, "X/indptr", "int32", {0, 1}, {2, 1});
         },
         col0, R"(Sparse matrix array "/X/indptr" must have one dimension (it has 2))"},
        // An offset beyond the values stops the read before indices are read past their end.
        {"csc column ends beyond the values", csc_with({0, 3, 2}, {0, 1}), col0,
         R"(Sparse matrix offset 3 in "/X/indptr" lies beyond the 2 entries of "/X/data")"},
        {"csr row block ends beyond the values", csr_with({0, 5, 2}, {0, 1}),
         [](const StorePtr& s) { return floats(*zarr_test::run(read_csr_column_numeric(s, "/X", 0, 1)).as_f32()); },
         R"(Sparse matrix offset 5 in "/X/indptr" lies beyond the 2 entries of "/X/data")"},
        {"csc negative offset", csc_with({-1, 1}, {0}), col0,
         R"(Sparse matrix offsets (indptr) must be non-negative in "/X/indptr" (found -1))"},
        {"csc offsets decrease", csc_with({2, 1, 2}, {0, 1}), col0,
         R"(Sparse matrix offsets (indptr) must not decrease in "/X/indptr" (found 2 before 1))"},
        {"csr negative offset", csr_with({0, -1, 2}, {0, 1}), col0,
         R"(Sparse matrix offsets (indptr) must be non-negative in "/X/indptr" (found -1))"},
        {"csr offsets decrease", csr_with({0, 2, 1, 2}, {0, 0}), col0,
         R"(Sparse matrix offsets (indptr) must not decrease in "/X/indptr" (found 2 before 1))"},
        {"csr block ends below its start", csr_with({2, 0}, {0, 0}), col0,
         R"(Sparse matrix offsets (indptr) must not decrease in "/X/indptr" (found 2 before 0))"},
        {"csr column beyond the columns", [](LoggedStorage& s) { put_example_csr(s, "X"); }, col3,
         R"(Column index 3 is out of bounds for the AnnData matrix "/X" with 3 columns)"},
        {"csc column beyond the columns", [](LoggedStorage& s) { put_example_csc(s, "X"); }, col3,
         R"(Column index 3 is out of bounds for the AnnData matrix "/X" with 3 columns)"},
        {"dense column beyond the columns", [](LoggedStorage& s) { put_example_dense(s, "X"); }, col3,
         R"(Column index 3 is out of bounds for the AnnData matrix "/X" with 3 columns)"},
        {"dense int32",
         [](LoggedStorage& s) {
             put_array<std::int32_t>(s, "X", "int32", {1, 2}, {1, 2},
                                     R"({"encoding-type":"array","encoding-version":"0.2.0"})");
         },
         col0, R"(Unsupported dtype "int32" for AnnData expression array "/X" (expected float32 or float64))"},
        {"dense without dimensions",
         [](LoggedStorage& s) {
             // Written without put_array, which would take the empty shape to mean one dimension.
             // No chunk is needed, since the shape alone decides the failure.
             put_array_meta(s, "X", "float32", {}, R"([{"name":"bytes","configuration":{"endian":"little"}}])", "0",
                            R"({"encoding-type":"array","encoding-version":"0.2.0"})");
         },
         col0, R"(The AnnData expression array "/X" has no dimensions)"},
        {"dense of one dimension",
         [](LoggedStorage& s) {
             put_array<float>(s, "X", "float32", {1, 2}, {2}, R"({"encoding-type":"array","encoding-version":"0.2.0"})");
         },
         col0, R"(The AnnData expression array "/X" must have two dimensions (it has 1))"},
        {"var not a dataframe",
         [](LoggedStorage& s) { put_group(s, "var", R"({"encoding-type":"dict","encoding-version":"0.1.0"})"); },
         var_index, R"(Expected a dataframe encoding at "/var", got Dict { encoding_version: V0_1_0 })"},
        {"categorical var index",
         [](LoggedStorage& s) {
             put_group(s, "var",
                       R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[],"_index":"_index"})");
             put_group(s, "var/_index", R"({"encoding-type":"categorical","encoding-version":"0.2.0","ordered":false})");
         },
         var_index,
         R"(Unsupported dataframe index encoding at "/var/_index": Categorical { ordered: false, encoding_version: V0_2_0 })"},
        {"var column of numbers",
         [](LoggedStorage& s) {
             put_array<float>(s, "var/n", "float32", {1}, {}, R"({"encoding-type":"array","encoding-version":"0.2.0"})");
         },
         [](const StorePtr& s) {
             return std::to_string(zarr_test::run(load_var_names(store_ref(s), std::string("n"), false))->size());
         },
         R"(Unsupported var column encoding at "/var/n": Array { encoding_version: V0_2_0 })"},
        {"codes of float16",
         [](LoggedStorage& s) {
             put_strings(s, "obs/g/categories", {"a"});
             // The categories are valid strings, so the failure can come from the codes alone. The
             // expected text is the one load_arr_as_numeric_data throws for a type outside its
             // ten.
             put_array<std::uint16_t>(s, "obs/g/codes", "float16", {0});
         },
         [](const StorePtr& s) {
             return std::to_string(zarr_test::run(load_obs_categorical(store_ref(s), "g", false)).codes->len());
         },
         "Unsupported zarr data type for point coordinates: float16 (the array \"/obs/g/codes\"; a column of any kind "
         "must be uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32 or float64)"},
        // Failed reads come back as array errors.
        {"strings of numbers",
         [](LoggedStorage& s) { put_array<float>(s, "a", "float32", {1}); },
         [](const StorePtr& s) { return std::to_string(zarr_test::run(read_string_array(s, "/a")).size()); },
         "array error: incompatible element type: the array holds float32, the read asks for string"},
        {"missing index array",
         [](LoggedStorage& s) { put_group(s, "X", sparse_attrs("csr_matrix", {1, 1})); }, col0,
         "array error: no array at \"/X/data\""},
    };
    for (const auto& c : cases) {
        auto s = new_store();
        c.put(*s);
        EXPECT_EQ(outcome([&] { return c.op(s); }), c.want) << c.name;
    }
}

TEST(AnnDataReaders, StoreTimeOutsComeBackAsArrayErrors) {
    // One chunk of the indices and one of the values, so both stages of a sparse column read are
    // shown to pass the store's time-out on as it is.
    for (const char* path : {"X/indices/c/0", "X/data/c/0"}) {
        auto s = new_store();
        put_example_csr(*s, "X");
        s->pending.insert(path);
        try {
            zarr_test::run(read_matrix_column_f32(s, "/X", 2));
            // Without this a read that succeeds would leave the try block quietly and the test
            // would pass.
            ADD_FAILURE() << path << " read although not ready";
        } catch (const ArrayError& e) {
            EXPECT_TRUE(is_timed_out_zarr_error(e)) << path << ": " << e.debug();
        }
    }
}

TEST(AnnDataReaders, ElementsStoredAsArraysAndNullableStrings) {
    auto s = new_store();
    put_group(*s, "var",
              R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":["sym"],"_index":"names"})");
    put_strings(*s, "var/names", {"g0", "g1", "g2"});
    put_group(*s, "var/sym", R"({"encoding-type":"nullable-string-array","encoding-version":"0.1.0"})");
    // The mask below marks position 1, and the text stored there is a word of its own, so the
    // result shows whether the mask or the stored text wins.
    put_strings(*s, "var/sym/values", {"A", "masked", "C"});
    put_array<std::uint8_t>(*s, "var/sym/mask", "bool", {0, 1, 0});
    EXPECT_EQ(zarr_test::run(read_dataframe_index(s, "/var")), (std::vector<std::string>{"g0", "g1", "g2"}));
    // The text stored at a masked position is kept; /var is not read for a column.
    auto only_column = new_store();
    // Copies nothing but the keys of the column, so a reader that looked at /var first would fail
    // on a missing node.
    for (const auto& [k, v] : s->values)
        if (k.rfind("var/sym", 0) == 0) only_column->put(k, v);
    EXPECT_EQ(*zarr_test::run(load_var_names(store_ref(only_column), std::string("sym"), false)),
              (std::vector<std::string>{"A", "masked", "C"}));
    // An element stored as an array is opened after its group open fails.
    AnnDataEncoding enc = zarr_test::run(read_encoding(s, "/var/names"));
    EXPECT_TRUE(enc.is<AnnDataEncoding::StringArray>());
}

TEST(AnnDataReaders, VarNamesAndObsMemoKeysAndJoin) {
    auto s = new_store();
    put_group(*s, "var",
              R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":["index"],"_index":"_index"})");
    put_strings(*s, "var/_index", {"g0", "g1"});
    put_strings(*s, "var/index", {"SYM0", "SYM1"});
    put_strings(*s, "obs/ct/categories", {"a", "b"});
    // The -1 is the code for a row without a category. It has to come through unchanged, which the
    // comparison of codes below relies on.
    put_array<std::int8_t>(*s, "obs/ct/codes", "int8", {1, -1, 0});
    put_array<float>(*s, "X", "float32", {1, 2, 3, 4, 5, 6}, {3, 2},
                     R"({"encoding-type":"array","encoding-version":"0.2.0"})");

    // A column named "index" never shares the dataframe index's memo entry.
    EXPECT_NE(var_names_memo_key(store_ref(s), std::nullopt), var_names_memo_key(store_ref(s), std::string("index")));
    EXPECT_NE(var_names_memo_key(store_ref(s, "{\"a\":1}"), std::nullopt), var_names_memo_key(store_ref(s), std::nullopt));
    auto by_index = run_here(load_var_names(store_ref(s), std::nullopt, true));
    auto by_column = run_here(load_var_names(store_ref(s), std::string("index"), true));
    EXPECT_EQ(*by_index, (std::vector<std::string>{"g0", "g1"}));
    EXPECT_EQ(*by_column, (std::vector<std::string>{"SYM0", "SYM1"}));

    VarNamesAndObs both = run_here(load_var_names_and_obs_categorical(store_ref(s), std::nullopt, "ct", "/X", true));
    // Compares addresses, not contents: the join hands out the very object the earlier load put in
    // the memo.
    EXPECT_EQ(both.var_names.get(), by_index.get());  // a memo hit
    EXPECT_EQ(*both.obs.categories, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*both.obs.codes, NumericData(std::vector<std::int8_t>{1, -1, 0}));

    // With the memo on, a second load reads nothing; with it off, everything again.
    const std::size_t before = s->asked.size();
    run_here(load_var_names_and_obs_categorical(store_ref(s), std::nullopt, "ct", "/X", true));
    EXPECT_EQ(s->asked.size(), before);
    run_here(load_var_names_and_obs_categorical(store_ref(s), std::nullopt, "ct", "/X", false));
    EXPECT_GT(s->asked.size(), before);
    // Another location of the same store name is another store.
    run_here(load_obs_categorical(store_ref(s, "\"elsewhere\""), "ct", true));
    EXPECT_GT(s->count("obs/ct/codes"), 2u);

    // The first failure ends the join: categories before codes, var names before obs.
    auto broken = new_store();
    // Captures broken by reference, so each call sees the nodes added since the last one. The
    // store is filled step by step, and each step uncovers the next failure in the order of the
    // join.
    auto failure = [&](std::optional<std::string> gene_symbols, std::string groupby) {
        return outcome([&] {
            zarr_test::run(load_var_names_and_obs_categorical(store_ref(broken), gene_symbols, groupby, "/X", false));
            return std::string("ok");
        });
    };
    EXPECT_EQ(failure(std::nullopt, "x"), R"(Failed to open AnnData element at "/var": no array at "/var")");
    put_strings(*broken, "var/sym", {"a"});
    // Nothing at all at the column's path: the column is named.
    EXPECT_EQ(failure(std::string("sym"), "x"),
              R"(AnnData obs column "x" (the layer's `groupby`) not found: there is no "/obs/x" in the store)");
    // With the categories in place, the next thing missing is the codes array, and the message
    // moves on to it.
    put_strings(*broken, "obs/x/categories", {"a"});
    EXPECT_EQ(failure(std::string("sym"), "x"), R"(Failed to open Zarr array at "/obs/x/codes": no array at "/obs/x/codes")");
    put_array<std::int8_t>(*broken, "obs/x/codes", "int8", {0});
    EXPECT_EQ(failure(std::string("sym"), "x"), "ok");

    // A failure ends the join at once, while the other read still waits for the store.
    auto stalled = std::make_shared<StalledStorage>();
    // The categories' metadata hangs while the codes are simply missing, so the failure can reach
    // the caller only if the join does not wait for its other half.
    stalled->stalled.insert("obs/x/categories/zarr.json");
    std::string got = outcome([&] {
        // The limit turns a join that waits into a readable mismatch instead of a hang:
        // with_timeout then gives back an empty result, and the text says so.
        auto r = zarr_test::run(rt::with_timeout(load_obs_categorical(store_ref(stalled), "x", false),
                                                 std::chrono::seconds(60)));
        return std::string(r ? "ok" : "the join waited for the stalled read");
    });
    EXPECT_EQ(got, R"(Failed to open Zarr array at "/obs/x/codes": no array at "/obs/x/codes")");
}

// The lengths the format ties together are compared before any of the arrays
// is read: while the matrix's metadata has not answered, nothing but metadata
// is asked for; when it answers with a contradiction, the call fails without
// reading an array.
TEST(AnnDataReaders, TheComparisonEndsBeforeAnyArrayIsRead) {
    auto s = std::make_shared<StalledStorage>();
    put_group(*s, "var", R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[],"_index":"_index"})");
    put_strings(*s, "var/_index", {"g0", "g1"});
    put_strings(*s, "obs/ct/categories", {"a", "b"});
    put_array<std::int8_t>(*s, "obs/ct/codes", "int8", {1, -1, 0});
    const std::string dense = R"({"encoding-type":"array","encoding-version":"0.2.0"})";
    put_array<float>(*s, "X", "float32", {1, 2, 3, 4, 5, 6}, {3, 2}, dense);
    // Takes the lock, because a run cut off by its timeout may leave reads behind. What it returns
    // are the requests for stored values, which here means chunks.
    const auto data_keys = [&] {
        std::lock_guard<std::mutex> lk(s->log_mu);
        std::vector<std::string> keys;
        for (const auto& k : s->asked)
            if (!is_metadata_key(k)) keys.push_back(k);
        return keys;
    };
    // Holds back the one shape that the var names and the codes are compared with, while the other
    // arrays could answer at once.
    s->stalled.insert("X/zarr.json");
    // The time has to pass without a result here; a value would mean that the load finished
    // without knowing the matrix's shape.
    const auto got = zarr_test::run(rt::with_timeout(
        load_var_names_and_obs_categorical(store_ref(s), std::nullopt, "ct", "/X", false), std::chrono::milliseconds(50)));
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(data_keys(), std::vector<std::string>{});
    s->stalled.clear();
    VarNamesAndObs both = zarr_test::run(load_var_names_and_obs_categorical(store_ref(s), std::nullopt, "ct", "/X", false));
    EXPECT_EQ(*both.var_names, (std::vector<std::string>{"g0", "g1"}));
    // One chunk each for the names, the categories and the codes. The matrix contributes its shape
    // alone, so its own chunk is not among them.
    EXPECT_EQ(data_keys().size(), 3u);
    // Each claim fails from the metadata alone.
    struct Case {
        std::string array, dtype;
        std::vector<std::uint64_t> shape;
        std::string message;
    };
    // Each case breaks one agreement and keeps the rest: 3 x 4000000 fits the 3 codes but not the
    // 2 names, 2000000 x 2 fits the names but not the codes, and 129 categories exceed the 128
    // that int8 codes 0 to 127 can name.
    for (const Case& c : std::vector<Case>{
             {"X", "float32", {3, 4000000},
              R"(AnnData var names "/var/_index" hold 2 names but the expression matrix at "/X" has 4000000 columns)"},
             {"X", "float32", {2000000, 2},
              R"(AnnData obs column "ct" has 3 codes but the expression matrix at "/X" has 2000000 rows)"},
             {"obs/ct/categories", "string", {129},
              R"(AnnData obs column "ct" has 129 categories in "/obs/ct/categories", but its codes "/obs/ct/codes" can )"
              R"(name at most 128)"},
         }) {
        auto claimed = std::make_shared<StalledStorage>();
        for (const auto& [k, v] : s->values) claimed->put(k, v);
        // Replaces the metadata and leaves the old small chunk in place. The claimed size is thus
        // not backed by data, and the load has to fail before it would notice.
        put_array_meta(*claimed, c.array, c.dtype, c.shape,
                       c.dtype == "string" ? R"([{"name":"vlen-utf8"}])"
                                           : R"([{"name":"bytes","configuration":{"endian":"little"}}])",
                       c.dtype == "string" ? "\"\"" : "0", c.array == "X" ? dense : "{}");
        const std::string failed = outcome([&] {
            zarr_test::run(load_var_names_and_obs_categorical(store_ref(claimed), std::nullopt, "ct", "/X", false));
            return std::string("ok");
        });
        EXPECT_EQ(failed, c.message);
        // Every request that reached the log must be for metadata, which shows that the failure
        // cost no chunk read however large the claim.
        for (const auto& k : claimed->asked) EXPECT_TRUE(is_metadata_key(k)) << c.array << ": " << k;
    }
}

// Loads that the memo holds are compared again with each matrix they are
// drawn with: after calls on one matrix, a matrix of other columns or rows
// fails as it fails alone, from the metadata, before any array is read, and
// a combination that agreed reads nothing again.
TEST(AnnDataReaders, LoadsFromTheMemoAreComparedWithEachMatrix) {
    const std::string dense = R"({"encoding-type":"array","encoding-version":"0.2.0"})";
    const std::string wide = R"(AnnData var names "/var/_index" hold 2 names but the expression matrix at )"
                             R"("/layers/wide" has 3 columns)";
    struct Case {
        // Matrices loaded first with the memo on, in this order. Their outcomes are not looked at,
        // so one that fails may be listed too, as the case ending in "/X" does with the wide
        // matrix.
        std::vector<std::string> before;
        std::string matrix, message;
    };
    const std::vector<Case> cases = {
        {{}, "/layers/wide", wide},
        {{"/X"}, "/layers/wide", wide},
        {{"/layers/same"}, "/layers/wide", wide},
        {{"/X", "/layers/same"}, "/layers/wide", wide},
        {{"/X"}, "/layers/narrow",
         R"(AnnData var names "/var/_index" hold 2 names but the expression matrix at "/layers/narrow" has 1 columns)"},
        {{"/X"}, "/layers/tall", R"(AnnData obs column "ct" has 3 codes but the expression matrix at "/layers/tall" )"
                                 R"(has 4 rows)"},
        {{"/X", "/layers/wide"}, "/X", "ok"},
        {{"/X"}, "/layers/same", "ok"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto s = new_store();
        put_group(*s, "var",
                  R"({"encoding-type":"dataframe","encoding-version":"0.2.0","column-order":[],"_index":"_index"})");
        put_strings(*s, "var/_index", {"g0", "g1"});
        put_strings(*s, "obs/ct/categories", {"a", "b"});
        put_array<std::int8_t>(*s, "obs/ct/codes", "int8", {1, -1, 0});
        // The names count 2 and the codes 3, so 3 x 2 agrees. The layers below vary one side at a
        // time: wide and narrow have 3 and 1 columns, tall has 4 rows, and same agrees under
        // another path.
        put_array<float>(*s, "X", "float32", {1, 2, 3, 4, 5, 6}, {3, 2}, dense);
        put_array<float>(*s, "layers/same", "float32", {1, 2, 3, 4, 5, 6}, {3, 2}, dense);
        put_array<float>(*s, "layers/wide", "float32", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 3}, dense);
        put_array<float>(*s, "layers/narrow", "float32", {1, 2, 3}, {3, 1}, dense);
        put_array<float>(*s, "layers/tall", "float32", {1, 2, 3, 4, 5, 6, 7, 8}, {4, 2}, dense);
        // A store of its own in the process's memo.
        const ZarrStoreRef ref = store_ref(s, "\"matrices " + std::to_string(i) + "\"");
        const auto load = [&](const std::string& matrix) {
            return outcome([&] {
                zarr_test::run(load_var_names_and_obs_categorical(ref, std::nullopt, "ct", matrix, true));
                return std::string("ok");
            });
        };
        for (const std::string& matrix : c.before) load(matrix);
        // Drops the requests of the preparing loads, so the checks below concern the final call
        // alone.
        s->asked.clear();
        EXPECT_EQ(load(c.matrix), c.message) << i;
        // Holds for the successful cases as well: names and codes come from the memo, and a matrix
        // new to it needs no more than its shape. In the case with nothing loaded before, the
        // mismatch ends the call ahead of any chunk.
        for (const auto& k : s->asked) EXPECT_TRUE(is_metadata_key(k)) << i << ": " << k;
        if (c.message != "ok") continue;
        s->asked.clear();
        // The same combination once more, now without even a metadata request, so the agreement
        // itself must have been remembered.
        EXPECT_EQ(load(c.matrix), "ok") << i;
        EXPECT_EQ(s->asked.size(), 0u) << i;
    }
}

namespace {

// A string array of `length` names in chunks of `chunk`, of which the store
// holds the chunks given (missing chunks read as empty names).
void put_chunked_strings(LoggedStorage& s, const std::string& path, std::uint64_t length, std::uint64_t chunk,
                         const std::vector<std::vector<std::string>>& chunks) {
    put_strings(s, path, {});
    // put_strings has just stored an empty chunk under this key. It must go, or a case that lists
    // no chunks would still have one; the metadata it wrote is replaced below.
    s.values.erase(path + "/c/0");
    // The length is a claim that the stored chunks need not back up, which lets a few bytes of
    // fixture describe billions of names.
    const std::string meta = R"({"zarr_format":3,"node_type":"array","shape":[)" + std::to_string(length) +
                             R"(],"data_type":"string","chunk_grid":{"name":"regular","configuration":)" +
                             R"({"chunk_shape":[)" + std::to_string(chunk) +
                             R"(]}},"chunk_key_encoding":{"name":"default"},"fill_value":"",)" +
                             R"("codecs":[{"name":"vlen-utf8"}],"attributes":)" +
                             R"({"encoding-type":"string-array","encoding-version":"0.2.0"}})";
    s.put_text(path + "/zarr.json", meta);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The same layout as in put_strings: the count, then each name's length and bytes. A chunk
        // given here must hold as many names as the chunk size says.
        Bytes b;
        auto u32 = [&b](std::uint32_t x) {
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(x >> (8 * k)));
        };
        u32(static_cast<std::uint32_t>(chunks[i].size()));
        for (const auto& x : chunks[i]) {
            u32(static_cast<std::uint32_t>(x.size()));
            b.insert(b.end(), x.begin(), x.end());
        }
        s.put(path + "/c/" + std::to_string(i), b);
    }
}

}  // namespace

// Category names stored twice are refused, as anndata refuses them, naming
// the categories and the codes; an array that claims far more names than its
// chunks hold is refused after its first missing chunks, at a cost bounded by
// what it holds.
TEST(AnnDataReaders, CategoriesStoredTwiceAreRefusedFromTheirFirstChunks) {
    const std::string twice = R"(, but the categories that its codes "/obs/ct/codes" name must be unique)";
    struct Case {
        std::uint64_t length, chunk;
        std::vector<std::vector<std::string>> chunks;
        std::string message;
        // An upper bound, not an exact count, since chunks may be requested ahead of the one that
        // decides the case.
        std::size_t max_chunk_reads;
    };
    std::vector<std::vector<std::string>> twenty;
    // Ten full chunks of two different names: i = 3 adds "n6" and "n7". The first repeated name
    // can then only come from the missing chunks, at positions 20 and 21.
    for (int i = 0; i < 10; ++i) twenty.push_back({"n" + std::to_string(2 * i), "n" + std::to_string(2 * i + 1)});
    // A missing chunk reads as empty names, so a chunk size of 2 gives a duplicate within the
    // first missing chunk, while a size of 1 needs two of them: names at 2 and 3, hence 4 reads.
    // The last case is one chunk of 3000000000 names, refused by its length before any chunk is
    // requested.
    const std::vector<Case> cases = {
        {3, 3, {{"a", "b", "a"}}, R"(AnnData obs column "ct" holds category "a" at 0 and at 2 of "/obs/ct/categories")" + twice, 1},
        {8, 2, {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}}, "ok", 4},
        {6, 2, {{"a", "b"}, {"c", "d"}}, R"(AnnData obs column "ct" holds category "" at 4 and at 5 of "/obs/ct/categories")" + twice, 3},
        {3'000'000, 2, {{"a", "b"}}, R"(AnnData obs column "ct" holds category "" at 2 and at 3 of "/obs/ct/categories")" + twice, 2},
        {3'000'000'000, 2, {{"a", "b"}}, R"(AnnData obs column "ct" holds category "" at 2 and at 3 of "/obs/ct/categories")" + twice, 2},
        {3'000'000, 1, {{"a"}, {"b"}}, R"(AnnData obs column "ct" holds category "" at 2 and at 3 of "/obs/ct/categories")" + twice, 4},
        {3'000'000, 2, twenty, R"(AnnData obs column "ct" holds category "" at 20 and at 21 of "/obs/ct/categories")" + twice, 16},
        {3'000'000'000, 3'000'000'000, {},
         R"(AnnData obs column "ct" has 3000000000 categories in "/obs/ct/categories", more than a read can hold, )"
         R"(beside its codes "/obs/ct/codes")", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto s = new_store();
        put_chunked_strings(*s, "obs/ct/categories", c.length, c.chunk, c.chunks);
        // With int64 codes the code type does not limit how many categories there may be, so the
        // claimed lengths get past that comparison and the duplicates are what is tested.
        put_array<std::int64_t>(*s, "obs/ct/codes", "int64", {0, -1, 1});
        const std::string got = outcome([&] {
            ObsCategorical obs = zarr_test::run(load_obs_categorical(store_ref(s), "ct", false));
            std::vector<std::string> want;
            // Reached when the load succeeds; the expected names are the chunks' names joined in
            // order. A refused case leaves by the exception before this.
            for (const auto& part : c.chunks) want.insert(want.end(), part.begin(), part.end());
            EXPECT_EQ(*obs.categories, want) << i;
            return std::string("ok");
        });
        EXPECT_EQ(got, c.message) << i;
        std::size_t chunk_reads = 0;
        for (const auto& k : s->asked) chunk_reads += k.rfind("obs/ct/categories/c/", 0) == 0;
        EXPECT_LE(chunk_reads, c.max_chunk_reads) << i;
        // The first chunk must be fetched exactly once, so looking for duplicates early may not
        // cost a second read of it. The case with a bound of 0 must not ask for it at all.
        EXPECT_EQ(s->count("obs/ct/categories/c/0"), c.max_chunk_reads > 0 ? 1u : 0u) << i;
    }
}

namespace {

// All columns of a matrix read side by side, with or without shared reads.
Task<std::vector<std::vector<float>>> read_columns_together(Storage store, std::string path, std::uint64_t n,
                                                             std::shared_ptr<SharedReads> shared) {
    std::vector<Task<std::vector<float>>> reads;
    // Each task gets its own copy of the store pointer, the path and the shared object. A null
    // shared object makes the columns read independently, and results come back in the order of j.
    for (std::uint64_t j = 0; j < n; ++j) reads.push_back(read_matrix_column_f32(store, path, j, shared));
    co_return co_await rt::join_all(std::move(reads));
}

}  // namespace

namespace {

// The stores written by anndata_fixtures.py, once per test process.
const std::filesystem::path& anndata_fixture_dir() {
    static const std::filesystem::path dir = zarr_test::write_fixtures("anndata_fixtures.py", "zelto_anndata_fixtures_");
    return dir;
}

std::vector<std::string> strings_of(const Json& j) { return j.get<std::vector<std::string>>(); }

}  // namespace

namespace {

// Every column of every matrix of the store in one Zarr format equals
// anndata's X[:, j] (as float32); var names, categories and codes equal what
// anndata wrote.
void check_written_by_anndata(const char* format) {
    const auto& dir = anndata_fixture_dir();
    const Bytes text = zarr_test::read_file(dir / "expected.json");
    const Json expected = Json::parse(text.begin(), text.end());
    // Stops here if the expected file lists another number of matrices; with an empty list the
    // loops below would compare nothing and pass.
    ASSERT_EQ(expected["matrices"].size(), 6u);
    auto store = std::make_shared<zarr_test::DirectoryStorage>(dir / format);
    for (const auto& [path, columns] : expected["matrices"].items()) {
        for (std::size_t j = 0; j < columns.size(); ++j) {
            const std::vector<float> want = columns[j].get<std::vector<float>>();
            // The floats are compared exactly, not within a tolerance, because the reader should
            // give the same float32 that anndata's values round to.
            EXPECT_EQ(zarr_test::run(read_matrix_column_f32(store, path, j)), want) << format << path << j;
        }
    }
    // Every column of /X read side by side through shared reads.
    const Json& x = expected["matrices"]["/X"];
    auto together = zarr_test::run(read_columns_together(store, "/X", x.size(), std::make_shared<SharedReads>()));
    for (std::size_t j = 0; j < x.size(); ++j) EXPECT_EQ(together[j], x[j].get<std::vector<float>>()) << j;
    // CSR scans whose windows split rows and row blocks.
    for (const char* path : {"/X", "/layers/csr64"}) {
        const Json& columns = expected["matrices"][path];
        // Small windows cut inside rows, so entries of one row have to be gathered from several
        // windows. The result must not depend on the window.
        for (std::uint64_t window : {1, 2, 3, 7, 16}) {
            for (std::size_t j = 0; j < columns.size(); ++j) {
                NumericData d = zarr_test::run(read_csr_column_numeric(store, path, j, window));
                EXPECT_EQ(*d.as_f32(), columns[j].get<std::vector<float>>())
                    << format << path << " column " << j << " window " << window;
            }
        }
    }
    // The location is the format's name, which gives the two written stores different identities,
    // though the memo is off for the loads below.
    ZarrStoreRef ref{{"adata", format, 0}, store, nullptr};
    EXPECT_EQ(*zarr_test::run(load_var_names(ref, std::nullopt, false)), strings_of(expected["var_index"]));
    EXPECT_EQ(*zarr_test::run(load_var_names(ref, std::string("symbol"), false)),
              strings_of(expected["var_symbol"]));
    EXPECT_EQ(*zarr_test::run(load_var_names(ref, std::string("plain"), false)),
              strings_of(expected["var_plain"]));
    ObsCategorical obs = zarr_test::run(load_obs_categorical(ref, "cell_type", false));
    EXPECT_EQ(*obs.categories, strings_of(expected["categories"]));
    // The codes keep the narrow type that was stored; the comparison that follows builds its
    // expected value as int8 too.
    EXPECT_EQ(obs.codes->dtype(), Dtype::Int8);
    EXPECT_EQ(*obs.codes, NumericData(expected["codes"].get<std::vector<std::int8_t>>()));
    EXPECT_EQ(zarr_test::run(read_dataframe_index(store, "/obs")).size(), expected["n_obs"].get<std::size_t>());
}

}  // namespace

TEST(AnnDataWrittenByAnndata, ColumnsVarNamesAndCategoriesZarr2) { check_written_by_anndata("v2"); }

TEST(AnnDataWrittenByAnndata, ColumnsVarNamesAndCategoriesZarr3) { check_written_by_anndata("v3"); }


TEST(AnnDataSharedReads, ColumnsReadTogetherShareTheirWindows) {
    auto s = new_store();
    put_example_csr(*s, "X");
    put_example_csc(*s, "C");
    for (const char* path : {"/X", "/C"}) {
        // A new object for each matrix, so the hits counted below belong to that path alone.
        auto shared = std::make_shared<SharedReads>();
        auto together = zarr_test::run(read_columns_together(s, path, 3, shared));
        for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(together[j], kExampleColumns[j]) << path << j;
        EXPECT_GT(shared->shared_hits(), 0u) << path;
    }
    // The CSR indices are read once for three columns, and three times without sharing.
    s->asked.clear();
    zarr_test::run(read_columns_together(s, "/X", 3, std::make_shared<SharedReads>()));
    EXPECT_EQ(s->count("X/indices/c/0"), 1u);
    EXPECT_EQ(s->count("X/encoding"), 0u);
    // The group's metadata is shared as well: three columns, one request for it.
    EXPECT_EQ(s->count("X/zarr.json"), 1u);
    s->asked.clear();
    zarr_test::run(read_columns_together(s, "/X", 3, nullptr));
    EXPECT_EQ(s->count("X/indices/c/0"), 3u);

    // A budget too small to keep anything still serves every waiting read.
    auto tiny = std::make_shared<SharedReads>(0);
    auto together = zarr_test::run(read_columns_together(s, "/X", 3, tiny));
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(together[j], kExampleColumns[j]) << j;

    // A failed shared read reaches every column read that waited for it, and is not kept.
    auto shared = std::make_shared<SharedReads>();
    s->pending.insert("X/indices/c/0");
    try {
        zarr_test::run(read_columns_together(s, "/X", 3, shared));
        ADD_FAILURE() << "read although not ready";
    } catch (const ArrayError& e) {
        EXPECT_TRUE(is_timed_out_zarr_error(e)) << e.debug();
    }
    s->pending.clear();
    // Uses the same shared object as the failed attempt on purpose: had the failure been kept,
    // this call would throw although the store now answers.
    together = zarr_test::run(read_columns_together(s, "/X", 3, shared));
    EXPECT_EQ(together[2], kExampleColumns[2]);
}

namespace {

// 7 rows x 6 columns: empty rows sharing an offset, a row whose entries are
// out of column order and hold column 5 twice, and column 3 without entries.
void put_uneven_csr(LoggedStorage& s, const std::string& path) {
    // Offsets 0, 2, 2, 2, 5, 6, 6, 10 leave rows 1, 2 and 5 empty. Row 3 owns entries 2 to 4,
    // which are columns 5, 0, 5 with values 3, 4, 5, and row 6 owns the last four, in columns 2,
    // 4, 0, 1.
    put_sparse<std::int16_t, std::uint8_t, double>(s, path, "csr_matrix", {7, 6}, "int16", {0, 2, 2, 2, 5, 6, 6, 10},
                                                   "uint8", {0, 2, 5, 0, 5, 1, 2, 4, 0, 1}, "float64",
                                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

// Columns read side by side through one SharedReads, in the given order.
Task<std::vector<std::vector<float>>> read_listed_columns(Storage store, std::string path,
                                                           std::vector<std::uint64_t> columns,
                                                           std::shared_ptr<SharedReads> shared) {
    std::vector<Task<std::vector<float>>> reads;
    // A column listed twice gets two tasks, so the results line up with the list position by
    // position.
    for (std::uint64_t j : columns) reads.push_back(read_matrix_column_f32(store, path, j, shared));
    co_return co_await rt::join_all(std::move(reads));
}

}  // namespace

namespace {

// One scan for a set of columns gives, for every entry of the set, what the
// per-column reader gives, whatever the windows (rows and row blocks split
// between windows of 1 to 16 entries).  The per-column reader's answer for a
// column and window is read once and compared with every set holding it.
void check_one_scan(const Storage& store, const std::string& path, std::uint64_t n_cols) {
    // 0 asks for the column count to be taken from the second entry of the stored shape. The sets
    // below name column 5, so the matrix needs at least 6 columns.
    if (n_cols == 0) n_cols = zarr_test::run(read_sparse_matrix_shape(store, path)).at(1);
    const std::uint64_t last = n_cols - 1;
    std::vector<std::uint64_t> all(n_cols);
    for (std::uint64_t j = 0; j < n_cols; ++j) all[j] = j;
    // The sets cover the first and last column alone, descending order, repeats, a single column,
    // a mixed order, the full range and no column at all; the last must give an empty result.
    const std::vector<std::vector<std::uint64_t>> sets = {{0}, {last}, {last, 0}, {1, 1, 0, 1}, {3}, {3, 5, 2}, all, {}};
    for (std::uint64_t window = 1; window <= 16; ++window) {
        // Made anew for each window, because the answer being compared belongs to a column and a
        // window together.
        std::map<std::uint64_t, NumericData> wants;
        for (const auto& set : sets) {
            const std::vector<NumericData> got = zarr_test::run(read_csr_columns_numeric(store, path, set, window));
            // An assertion that ends the helper, since the loop below indexes got by the positions
            // of set.
            ASSERT_EQ(got.size(), set.size());
            for (std::size_t k = 0; k < set.size(); ++k) {
                auto want = wants.find(set[k]);
                if (want == wants.end())
                    want = wants.emplace(set[k], zarr_test::run(read_csr_column_numeric(store, path, set[k], window))).first;
                EXPECT_EQ(got[k], want->second) << path << " column " << set[k] << " window " << window;
            }
        }
    }
}

}  // namespace

TEST(AnnDataCsrColumns, OneScanEqualsThePerColumnReader) {
    auto uneven = new_store();
    put_uneven_csr(*uneven, "X");
    check_one_scan(uneven, "/X", 6);
    // Row 3 holds two entries of column 5 (3 and 5), which add up.
    EXPECT_EQ(floats(*zarr_test::run(read_csr_column_numeric(uneven, "/X", 5, 2)).as_f32()), "0 0 0 8 0 0 0");
    // The checks of the per-column reader hold for every column of the set.
    EXPECT_EQ(outcome([&] { return std::to_string(zarr_test::run(read_csr_columns_numeric(uneven, "/X", {1, 6})).size()); }),
              R"(Column index 6 is out of bounds for the AnnData matrix "/X" with 6 columns)");
}

// The same on the CSR matrices anndata wrote, each in a test of its own.
TEST(AnnDataCsrColumns, OneScanEqualsThePerColumnReaderOnAnndataX) {
    check_one_scan(std::make_shared<zarr_test::DirectoryStorage>(anndata_fixture_dir() / "v3"), "/X", 0);
}

TEST(AnnDataCsrColumns, OneScanEqualsThePerColumnReaderOnAnndataCsr64) {
    check_one_scan(std::make_shared<zarr_test::DirectoryStorage>(anndata_fixture_dir() / "v3"), "/layers/csr64", 0);
}

// Column reads made together through one SharedReads are served by one scan
// (the indices read once), repeated columns included; a read made after that
// scan ended is served by a scan of its own.
TEST(AnnDataCsrColumns, ReadsMadeTogetherShareOneScan) {
    auto s = new_store();
    put_uneven_csr(*s, "X");
    const std::vector<std::uint64_t> columns = {5, 0, 3, 5, 2};
    auto shared = std::make_shared<SharedReads>(0);  // keeps no window: only the scan can share them
    auto together = zarr_test::run(read_listed_columns(s, "/X", columns, shared));
    ASSERT_EQ(together.size(), columns.size());
    // The expected values come from reads without a shared object, so the shared scan is measured
    // against independent ones, the repeated column 5 included.
    for (std::size_t k = 0; k < columns.size(); ++k)
        EXPECT_EQ(together[k], zarr_test::run(read_matrix_column_f32(s, "/X", columns[k]))) << columns[k];
    // The first round checked the values; this second one repeats the same reads with a cleared
    // log to count the requests.
    s->asked.clear();
    together = zarr_test::run(read_listed_columns(s, "/X", columns, shared));
    EXPECT_EQ(s->count("X/indices/c/0"), 1u);
    EXPECT_EQ(s->count("X/data/c/0"), 1u);
    s->asked.clear();
    // Nothing of the earlier scans is kept with a budget of 0, so this lone read has to fetch the
    // indices again. Column 1 has entries in rows 4 and 6, the values 6 and 10.
    EXPECT_EQ(floats(zarr_test::run(read_matrix_column_f32(s, "/X", 1, shared))), "0 0 0 0 6 0 10");
    EXPECT_EQ(s->count("X/indices/c/0"), 1u);
}

namespace {

// One column read through the SharedReads, its failure as text.
Task<std::string> column_outcome(Storage store, std::string path, std::uint64_t j, std::shared_ptr<SharedReads> shared) {
    // Turning the failure into a value inside each task lets join_all return all the outcomes; an
    // exception would end the join and hide what the other columns got.
    try {
        co_return floats(co_await read_matrix_column_f32(store, path, j, shared));
    } catch (const ArrayError& e) {
        co_return std::string(is_timed_out_zarr_error(e) ? "not ready" : "array error");
    }
}

}  // namespace

// Values that are not ready fail the columns with entries there, as their own
// scans would; a column without entries reads no values and is served.
TEST(AnnDataCsrColumns, ValuesNotReadyFailOnlyTheColumnsThatNeedThem) {
    auto s = new_store();
    put_uneven_csr(*s, "X");
    // The values are held back while offsets and indices answer, so the scan can tell which
    // columns have entries before it needs a value.
    s->pending.insert("X/data/c/0");
    auto shared = std::make_shared<SharedReads>();
    std::vector<Task<std::string>> reads;
    // Columns 5 and 0 have entries in the pending chunk. Column 3 has none, so its seven zeros can
    // be given without the values.
    for (std::uint64_t j : {5, 3, 0}) reads.push_back(column_outcome(s, "/X", j, shared));
    const std::vector<std::string> got = zarr_test::run(rt::join_all(std::move(reads)));
    EXPECT_EQ(got, (std::vector<std::string>{"not ready", "0 0 0 0 0 0 0", "not ready"}));
    s->pending.clear();
    // The same shared object again after the store recovers: column 5 now reads as 3 + 5 = 8 in
    // row 3, so the earlier failure did not stick.
    EXPECT_EQ(zarr_test::run(column_outcome(s, "/X", 5, shared)), "0 0 0 8 0 0 0");
}
