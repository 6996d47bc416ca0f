#include "zelto_zarr/anndata/adata_io.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "zelto_core/cache.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/anndata/gene_summary.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr::anndata {

// ---- element encodings ----------------------------------------------------------

Task<AnnDataEncoding> read_encoding(Storage store, std::string path) {
    std::optional<Json> attributes;
    try {
        Group group = co_await Group::open(store, path);
        attributes = group.attributes();
    } catch (const ArrayError&) {
        // not a group: try an array below
    }
    if (!attributes) {
        std::optional<std::string> failure;
        try {
            Array array = co_await Array::open(store, path);
            attributes = array.attributes();
        } catch (const ArrayError& e) {
            failure = e.description;
        }
        if (failure) throw Error("Failed to open AnnData element at " + in_quotes(path) + ": " + *failure);
    }
    std::optional<std::string> invalid;
    try {
        co_return AnnDataEncoding::from_attributes(*attributes);
    } catch (const Error& e) {
        invalid = e.message();
    }
    throw Error("Invalid AnnData encoding attributes at " + in_quotes(path) + ": " + *invalid);
}

// ---- dense columns --------------------------------------------------------------------

namespace {

Task<std::vector<float>> read_dense_column(Reads r, std::string path, std::uint64_t column) {
    Array array = co_await open_array(r, path);
    const Shape shape = array.shape();
    if (shape.empty()) throw Error("The AnnData expression array " + in_quotes(path) + " has no dimensions");
    const std::string name = v3_name_of(array);
    if (name != "float32" && name != "float64")
        throw Error("Unsupported dtype " + in_quotes(name) + " for AnnData expression array " + in_quotes(path) +
                    " (expected float32 or float64)");
    if (shape.size() != 2)
        throw Error("The AnnData expression array " + in_quotes(path) + " must have two dimensions (it has " +
                    std::to_string(shape.size()) + ")");
    if (column >= shape[1])
        throw Error("Column index " + std::to_string(column) + " is out of bounds for the AnnData matrix " +
                    in_quotes(path) + " with " + std::to_string(shape[1]) + " columns");
    ArraySubset subset = ArraySubset::from_start_shape(Shape{0, column}, Shape{shape[0], 1});
    if (name == "float32") {
        UninitVector<float> narrow = co_await array.read_elements<float>(std::move(subset));
        co_return std::vector<float>(narrow.begin(), narrow.end());
    }
    UninitVector<double> wide = co_await array.read_elements<double>(std::move(subset));
    std::vector<float> out;
    out.reserve(wide.size());
    for (double v : wide) out.push_back(json::to_f32(v));
    co_return out;
}

}  // namespace

// ---- expression matrix columns ---------------------------------------------------------

namespace {

Task<std::vector<float>> read_matrix_column(Reads r, std::string path, std::uint64_t column) {
    std::shared_ptr<const AnnDataEncoding> enc = co_await element_encoding(r, path);
    std::optional<NumericData> sparse;
    if (enc->is<AnnDataEncoding::CsrMatrix>() || enc->is<AnnDataEncoding::CscMatrix>()) {
        sparse.emplace(co_await read_sparse_column(r, path, enc->is<AnnDataEncoding::CscMatrix>(), column));
    } else if (enc->is<AnnDataEncoding::Array>()) {
        co_return co_await read_dense_column(r, path, column);
    } else {
        throw Error("Unsupported AnnData expression matrix encoding at " + in_quotes(path) + ": " + enc->describe());
    }
    std::shared_ptr<const std::vector<float>> f = sparse->as_f32();
    co_return std::vector<float>(*f);
}

}  // namespace

Task<std::vector<float>> read_matrix_column_f32(Storage store, std::string path, std::uint64_t column,
                                                std::shared_ptr<SharedReads> shared) {
    // Announced when the read is made, before any read runs, so that the reads
    // made together are served by one scan of a CSR matrix.
    if (shared) announce_csr_column(*shared, path, column);
    return read_matrix_column(Reads{std::move(store), std::move(shared)}, std::move(path), column);
}

Task<std::vector<float>> read_matrix_column_f32(Storage store, std::string path, std::uint64_t column) {
    co_return co_await read_matrix_column_f32(std::move(store), std::move(path), column, nullptr);
}

// ---- strings ------------------------------------------------------------------------------

Task<std::vector<std::string>> read_string_array(Storage store, std::string path) {
    Array array = co_await Array::open(store, path);
    co_return co_await array.read_strings(ArraySubset::whole(array.shape()));
}

namespace {

// The path whose strings a string column holds: the column itself for a
// string-array, its "values" child for a nullable-string-array.
std::optional<std::string> strings_path_of(const AnnDataEncoding& enc, const std::string& path) {
    if (enc.is<AnnDataEncoding::NullableStringArray>()) return path + "/values";
    if (enc.is<AnnDataEncoding::StringArray>()) return path;
    return std::nullopt;
}

}  // namespace

namespace {

// The path of the string array that holds the index of the dataframe at
// `path`, from the encodings only.
Task<std::string> dataframe_index_array(Storage store, std::string path) {
    AnnDataEncoding enc = co_await read_encoding(store, path);
    const auto* df = enc.get_if<AnnDataEncoding::DataFrame>();
    if (!df) throw Error("Expected a dataframe encoding at " + in_quotes(path) + ", got " + enc.describe());
    const std::string index_path = path + "/" + df->index;
    AnnDataEncoding index_enc = co_await read_encoding(store, index_path);
    const std::optional<std::string> read_path = strings_path_of(index_enc, index_path);
    if (!read_path)
        throw Error("Unsupported dataframe index encoding at " + in_quotes(index_path) + ": " + index_enc.describe());
    co_return *read_path;
}

}  // namespace

Task<std::vector<std::string>> read_dataframe_index(Storage store, std::string path) {
    const std::string read_path = co_await dataframe_index_array(store, std::move(path));
    co_return co_await read_string_array(store, read_path);
}

// ---- var names and obs categories ---------------------------------------------------------

namespace {

// A column of the dataframe `frame` ("/obs" or "/var") could not be read.
// anndata may write a dataframe in an encoding other than its default (with
// compat="0.14", a dataframe of version "0.3.0" whose columns are not
// children named after them), and the failure then only names a missing
// child: when the dataframe's encoding attributes name another encoding, the
// failure to report (a zelto::Error) says so instead.  A time-out, or a
// dataframe in the default encoding, without encoding attributes or that
// cannot be opened, leaves the failure as it was.
Task<std::exception_ptr> column_failure(Storage store, std::string frame, std::string column,
                                        std::exception_ptr failure) {
    bool explain = true;
    try {
        std::rethrow_exception(failure);
    } catch (const ArrayError& e) {
        explain = !is_timed_out_zarr_error(e);
    } catch (...) {
    }
    std::optional<Json> attributes;
    if (explain) {
        try {
            Group group = co_await Group::open(store, frame);
            attributes = group.attributes();
        } catch (const ArrayError&) {
            // no group there: the failure stands
        }
    }
    if (attributes && attributes->is_object() &&
        (attributes->contains("encoding-type") || attributes->contains("encoding-version"))) {
        const auto text = [&](const char* key) -> std::string {
            const auto it = attributes->find(key);
            if (it == attributes->end()) return "none";
            return it->is_string() ? in_quotes(it->template get<std::string>()) : it->dump();
        };
        const std::string type = text("encoding-type");
        const std::string version = text("encoding-version");
        if (type != "\"dataframe\"" || version != "\"0.2.0\"")
            co_return std::make_exception_ptr(
                Error("Cannot read AnnData " + frame.substr(1) + " column " + in_quotes(column) + ": " +
                      in_quotes(frame) + " is stored with encoding " + type + " version " + version +
                      "; only the encoding anndata writes by default (dataframe version \"0.2.0\") is read"));
    }
    co_return failure;
}

// The path of the string array that holds the var column, from its encoding.
Task<std::string> var_column_array(Storage store, std::string column) {
    const std::string path = "/var/" + column;
    AnnDataEncoding enc = co_await read_encoding(store, path);
    const std::optional<std::string> read_path = strings_path_of(enc, path);
    if (!read_path) throw Error("Unsupported var column encoding at " + in_quotes(path) + ": " + enc.describe());
    co_return *read_path;
}

Task<std::vector<std::string>> read_var_column_strings(Storage store, std::string column) {
    const std::string read_path = co_await var_column_array(store, std::move(column));
    co_return co_await read_string_array(store, read_path);
}

Task<std::vector<std::string>> read_var_column(Storage store, std::string column) {
    std::exception_ptr failure;
    try {
        co_return co_await read_var_column_strings(store, column);
    } catch (const Error&) {
        failure = std::current_exception();
    }
    std::rethrow_exception(co_await column_failure(std::move(store), "/var", std::move(column), failure));
}

Task<std::vector<std::string>> read_var_names(Storage store, std::optional<std::string> gene_symbols) {
    if (gene_symbols) co_return co_await read_var_column(std::move(store), std::move(*gene_symbols));
    co_return co_await read_dataframe_index(std::move(store), "/var");
}

// The shared state of try_join: each side's outcome, the event that wakes
// the join, and the signals that cancel a side that is abandoned.
template <class A, class B>
struct TryJoinState {
    std::mutex mu;
    std::optional<A> a;
    std::optional<B> b;
    std::exception_ptr a_error, b_error;
    bool a_done = false, b_done = false;
    std::shared_ptr<rt::Event> wake;
    asio::cancellation_signal cancel_a, cancel_b;
};

// One side of a join.
template <class S, class T, class V>
Task<void> try_join_side(std::shared_ptr<S> st, Task<T> op, std::optional<T> S::*value, std::exception_ptr S::*error,
                         bool S::*done, std::optional<V> S::*other) {
    std::exception_ptr e;
    std::optional<T> v;
    try {
        v.emplace(co_await std::move(op));
    } catch (...) {
        e = std::current_exception();
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        S& s = *st;
        if (e) s.*error = e;
        else s.*value = std::move(v);
        s.*done = true;
        wake = e || (s.*other).has_value();
    }
    if (wake) st->wake->set();
}

// Runs both operations side by side on the current executor.  The first
// failure ends the join at once and cancels the other operation (which is
// abandoned at its next suspension point); when both have failed by the time
// the join looks, the first operation's failure is reported.
template <class A, class B>
Task<std::pair<A, B>> try_join(Task<A> a, Task<B> b) {
    using S = TryJoinState<A, B>;
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<S>();
    st->wake = std::make_shared<rt::Event>(ex);
    // Cancels the sides still running when the join ends early or is itself
    // dropped.  (Both sides and the join run on one executor, a strand.)
    struct Abandon {
        std::shared_ptr<S> st;
        ~Abandon() {
            bool a_running = false, b_running = false;
            {
                std::lock_guard<std::mutex> lk(st->mu);
                a_running = !st->a_done;
                b_running = !st->b_done;
            }
            if (a_running) st->cancel_a.emit(asio::cancellation_type::all);
            if (b_running) st->cancel_b.emit(asio::cancellation_type::all);
        }
    } abandon{st};
    // Started as the run time starts detached work (not with Asio's co_spawn,
    // whose steps end the process when they find no memory): a side that
    // cannot be started fails the join with std::bad_alloc.
    rt::start_detached(ex, try_join_side<S, A, B>(st, std::move(a), &S::a, &S::a_error, &S::a_done, &S::b),
                       st->cancel_a.slot());
    rt::start_detached(ex, try_join_side<S, B, A>(st, std::move(b), &S::b, &S::b_error, &S::b_done, &S::a),
                       st->cancel_b.slot());
    co_await st->wake->wait();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lk(st->mu);
        failure = st->a_error ? st->a_error : st->b_error;
    }
    if (failure) std::rethrow_exception(failure);
    std::lock_guard<std::mutex> lk(st->mu);
    co_return std::pair<A, B>(std::move(*st->a), std::move(*st->b));
}

}  // namespace

cache::MemoKey var_names_memo_key(const ZarrStoreRef& store, const std::optional<std::string>& gene_symbols) {
    // A column named "index" keeps a key of its own, apart from the index's.
    if (gene_symbols)
        return cache::store_memo_key({"dotplot_var_names"}, store, {"gene_symbols", *gene_symbols});
    return cache::store_memo_key({"dotplot_var_names"}, store, {"index"});
}

Task<SharedStrings> load_var_names(ZarrStoreRef store, std::optional<std::string> gene_symbols, bool cache_enabled) {
    cache::MemoKey key = var_names_memo_key(store, gene_symbols);
    std::function<Task<std::vector<std::string>>()> loader = std::bind(&read_var_names, store.storage, gene_symbols);
    co_return co_await cache::use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

namespace {

cache::MemoKey categories_memo_key(const ZarrStoreRef& store, const std::string& groupby) {
    return cache::store_memo_key({"dotplot_obs_categories"}, store, {groupby});
}

cache::MemoKey codes_memo_key(const ZarrStoreRef& store, const std::string& groupby) {
    return cache::store_memo_key({"dotplot_obs_codes"}, store, {groupby});
}

// The category names of the obs column, refused when one of them is stored
// twice, as anndata refuses them.  They are read in rounds of chunks from the
// start, each round as large as all the rounds before it, and each round is
// searched for names met before it ends: chunks that the store lacks read as
// empty names, so an array whose metadata claims far more names than its
// chunks hold ends a round after its first missing chunks, at a cost bounded
// by twice what it holds, not by what it claims.  One chunk (the usual case)
// is one read, as any string array.
Task<std::vector<std::string>> read_categories(Storage store, std::string groupby) {
    const std::string path = "/obs/" + groupby + "/categories";
    const std::string codes = "/obs/" + groupby + "/codes";
    Array array = co_await Array::open(store, path);
    const Shape& shape = array.shape();
    const Shape& chunk = array.metadata().chunk_shape;
    // Another rank is read whole, and refused by the read.
    if (shape.size() != 1 || chunk.size() != 1 || chunk[0] == 0)
        co_return co_await array.read_strings(ArraySubset::whole(shape));
    const std::uint64_t total = shape[0];
    std::deque<std::string> names;  // never moves a name: `first` points into them
    std::unordered_map<std::string_view, std::uint64_t> first;
    while (names.size() < total) {
        const std::uint64_t done = names.size();
        // Whole chunks until the last: `done` is a multiple of the chunk length.
        const std::uint64_t count = std::min(total - done, std::max(done, chunk[0]));
        // What a read could not hold, refused naming the column.
        std::optional<std::string> too_large;
        try {
            checked_bytes(done + count, sizeof(std::string), kMaxReadBytes, "a read");
        } catch (const ArrayError&) {
            too_large.emplace("AnnData obs column " + in_quotes(groupby) + " has " + std::to_string(total) +
                              " categories in " + in_quotes(path) + ", more than a read can hold, beside its codes " +
                              in_quotes(codes));
        }
        if (too_large) throw Error(*too_large);
        ArraySubset round = ArraySubset::from_start_shape(Shape{done}, Shape{count});
        std::vector<std::string> got = co_await array.read_strings(std::move(round));
        for (std::string& name : got) {
            names.push_back(std::move(name));
            const std::uint64_t at = names.size() - 1;
            const auto [it, fresh] = first.emplace(names.back(), at);
            if (!fresh)
                throw Error("AnnData obs column " + in_quotes(groupby) + " holds category " +
                            text::debug_str(names.back()) + " at " + std::to_string(it->second) + " and at " +
                            std::to_string(at) + " of " + in_quotes(path) + ", but the categories that its codes " +
                            in_quotes(codes) + " name must be unique");
        }
    }
    co_return std::vector<std::string>(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

Task<SharedStrings> load_categories(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    cache::MemoKey key = categories_memo_key(store, groupby);
    std::function<Task<std::vector<std::string>>()> loader = std::bind(&read_categories, store.storage, groupby);
    co_return co_await cache::use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

Task<std::shared_ptr<const NumericData>> load_codes(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    cache::MemoKey key = codes_memo_key(store, groupby);
    std::function<Task<NumericData>()> loader =
        std::bind(&load_arr_as_numeric_data, store.storage, "/obs/" + groupby + "/codes");
    co_return co_await cache::use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace

namespace {

// The codes of a categorical column are integers, each -1 (a cell without a
// category) or the position of a category, as anndata reads them: pandas
// refuses any other negative code, which is broken data, not a missing value.
void check_codes(const std::string& groupby, const std::vector<std::string>& categories, const NumericData& codes) {
    const Dtype dtype = codes.dtype();
    if (dtype == Dtype::Float32 || dtype == Dtype::Float64)
        throw Error("Unsupported dtype " + in_quotes(dtype == Dtype::Float32 ? "float32" : "float64") +
                    " for the codes " + in_quotes("/obs/" + groupby + "/codes") + " of AnnData obs column " +
                    in_quotes(groupby) + " (expected an integer type)");
    codes.visit([&](auto values) {
        using T = typename decltype(values)::value_type;
        if constexpr (std::is_integral_v<T>) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                const T code = values[i];
                if constexpr (std::is_signed_v<T>) {
                    if (code == -1) continue;
                    if (code < 0)
                        throw Error("AnnData obs column " + in_quotes(groupby) + " holds code " +
                                    std::to_string(code) + " at cell " + std::to_string(i) +
                                    ", but a code is -1 (a cell without a category) or the position of one of its " +
                                    std::to_string(categories.size()) + " categories");
                }
                if (static_cast<std::uint64_t>(code) >= categories.size())
                    throw Error("AnnData obs column " + in_quotes(groupby) + " holds code " + std::to_string(code) +
                                " at cell " + std::to_string(i) + ", but has only " +
                                std::to_string(categories.size()) + " categories");
            }
        }
    });
}

}  // namespace

namespace {

// Whether the failure is a node not found and the store holds nothing at
// `path`, neither a group nor an array.
Task<bool> nothing_at(Storage store, std::string path, const std::exception_ptr& failure) {
    const auto not_found = [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const ArrayError& a) {
            return a.kind == ArrayError::Kind::NodeNotFound;
        } catch (...) {
        }
        return false;
    };
    if (!not_found(failure)) co_return false;
    std::exception_ptr group, array;
    try {
        (void)co_await Group::open(store, path);
    } catch (...) {
        group = std::current_exception();
    }
    if (!group || !not_found(group)) co_return false;
    try {
        (void)co_await Array::open(store, path);
    } catch (...) {
        array = std::current_exception();
    }
    co_return array && not_found(array);
}

}  // namespace

Task<ObsCategorical> load_obs_categorical(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    std::optional<std::pair<SharedStrings, std::shared_ptr<const NumericData>>> loaded;
    std::exception_ptr failure;
    try {
        loaded.emplace(co_await try_join(load_categories(store, groupby, cache_enabled),
                                         load_codes(store, groupby, cache_enabled)));
    } catch (const Error&) {
        failure = std::current_exception();
    }
    if (failure) {
        const std::exception_ptr explained = co_await column_failure(store.storage, "/obs", groupby, failure);
        // A column the obs dataframe does not have is named as the layer's
        // `groupby`, not by the first array of it that could not be found.
        if (explained == failure && co_await nothing_at(store.storage, "/obs/" + groupby, failure))
            throw Error("AnnData obs column " + in_quotes(groupby) + " (the layer's `groupby`) not found: there is " +
                        "no " + in_quotes("/obs/" + groupby) + " in the store");
        std::rethrow_exception(explained);
    }
    auto& [categories, codes] = *loaded;
    check_codes(groupby, *categories, *codes);
    co_return ObsCategorical{std::move(categories), std::move(codes)};
}

namespace {

// What the metadata of one part of the AnnData claims: its element count (a
// matrix: its rows and columns), and, for integer codes, the number of values
// their type can name (pandas stores obs codes in the smallest type that
// names every category).  Absent what cannot be read: the part's own read
// meets that failure.
struct Claims {
    std::optional<std::string> path;  // the array that holds the part
    std::optional<std::uint64_t> len;
    std::optional<std::uint64_t> capacity;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shape;
};

std::optional<std::uint64_t> codes_capacity(const std::string& type) {
    if (type == "int8") return std::uint64_t{1} << 7;
    if (type == "uint8") return std::uint64_t{1} << 8;
    if (type == "int16") return std::uint64_t{1} << 15;
    if (type == "uint16") return std::uint64_t{1} << 16;
    if (type == "int32") return std::uint64_t{1} << 31;
    if (type == "uint32") return std::uint64_t{1} << 32;
    if (type == "int64") return std::uint64_t{1} << 63;
    return std::nullopt;
}

Task<Claims> array_claims(Storage store, std::string path) {
    Claims claims;
    try {
        Array array = co_await Array::open(std::move(store), path);
        claims.path = path;
        claims.len = ArraySubset::whole(array.shape()).num_elements();
        if (const std::optional<std::string> type = array.data_type_v3_name()) claims.capacity = codes_capacity(*type);
    } catch (const Error&) {
        // left to the part's own read
    }
    co_return claims;
}

// The strings array of the var names and what it claims.
Task<Claims> var_names_claims(Storage store, std::optional<std::string> gene_symbols) {
    std::optional<std::string> path;
    try {
        // (Named tasks, one await each: no await inside a conditional expression.)
        Task<std::string> find = gene_symbols ? var_column_array(store, *gene_symbols)
                                              : dataframe_index_array(store, "/var");
        path = co_await std::move(find);
    } catch (const Error&) {
        // left to the part's own read
    }
    if (!path) co_return Claims{};
    co_return co_await array_claims(std::move(store), *path);
}

// Rows and columns of the expression matrix at `path`, from its encoding
// (a sparse matrix's shape) or its array's shape.
Task<Claims> matrix_claims(Storage store, std::string path) {
    Claims claims;
    try {
        const AnnDataEncoding enc = co_await read_encoding(store, path);
        std::vector<std::uint64_t> dims;
        if (const auto* csr = enc.get_if<AnnDataEncoding::CsrMatrix>()) dims = csr->shape;
        else if (const auto* csc = enc.get_if<AnnDataEncoding::CscMatrix>()) dims = csc->shape;
        else if (enc.is<AnnDataEncoding::Array>()) {
            Array array = co_await Array::open(store, path);
            dims = array.shape();
        }
        if (dims.size() == 2) claims.shape.emplace(dims[0], dims[1]);
    } catch (const Error&) {
        // left to the part's own read
    }
    co_return claims;
}

// One var name per column of the matrix.
void check_var_columns(const std::string& names_path, std::uint64_t names, const std::string& matrix,
                       std::uint64_t cols) {
    if (names == cols) return;
    throw Error("AnnData var names " + in_quotes(names_path) + " hold " + std::to_string(names) +
                " names but the expression matrix at " + in_quotes(matrix) + " has " + std::to_string(cols) +
                " columns");
}

// One var name per column of the matrix, one obs code per row.
void check_matrix_lengths(const std::string& names_path, std::uint64_t names, const std::string& groupby,
                          std::uint64_t codes, const std::string& matrix, std::uint64_t rows, std::uint64_t cols) {
    check_var_columns(names_path, names, matrix, cols);
    check_obs_rows(groupby, codes, matrix, rows);
}

// What a comparison saw of the parts it needs after the loads: the array of
// the var names and the matrix's rows and columns (absent when their metadata
// could not be read: their reads meet that failure).
struct Compared {
    std::optional<std::string> names_path;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> shape;
};

// What the AnnData format ties together, compared from metadata alone: one
// var name per column of the matrix, one obs code per row, and no more
// categories than the codes' type can name.  A part whose metadata cannot be
// read is left to its read.
Task<Compared> compare_adata_lengths(Storage store, std::optional<std::string> gene_symbols, std::string groupby,
                                     std::string matrix) {
    const std::string obs = "/obs/" + groupby;
    std::vector<Task<Claims>> parts;
    parts.push_back(var_names_claims(store, gene_symbols));
    parts.push_back(array_claims(store, obs + "/codes"));
    parts.push_back(array_claims(store, obs + "/categories"));
    parts.push_back(matrix_claims(store, matrix));
    Task<std::vector<Claims>> all = rt::join_all(std::move(parts));
    const std::vector<Claims> got = co_await std::move(all);
    const Claims& names = got[0];
    const Claims& codes = got[1];
    const Claims& categories = got[2];
    const std::optional<std::pair<std::uint64_t, std::uint64_t>>& shape = got[3].shape;
    // Without var names the loads fail first, in their own order.
    if (!names.path) co_return Compared{};
    if (names.len && shape) check_var_columns(*names.path, *names.len, matrix, shape->second);
    if (codes.len && shape) check_obs_rows(groupby, *codes.len, matrix, shape->first);
    if (categories.len && codes.capacity && *categories.len > *codes.capacity)
        throw Error("AnnData obs column " + in_quotes(groupby) + " has " + std::to_string(*categories.len) +
                    " categories in " + in_quotes(*categories.path) + ", but its codes " +
                    in_quotes(*codes.path) + " can name at most " + std::to_string(*codes.capacity));
    co_return Compared{names.path, shape};
}

// A comparison that passed: the lengths of the var names, obs codes and
// categories it was made for, the array of the var names and the matrix's
// shape.  Kept in the memo under a key that names the var names, the obs
// column and the matrix together, so that a later call that takes all three
// loads from the memo compares again unless this very combination agreed,
// with loads of these very lengths.
struct AgreedLengths {
    std::string names_path;
    std::uint64_t names = 0, codes = 0, categories = 0, rows = 0, cols = 0;
};

std::size_t memo_size(const AgreedLengths& a) { return sizeof(AgreedLengths) + a.names_path.size(); }

cache::MemoKey agreed_lengths_key(const ZarrStoreRef& store, const std::optional<std::string>& gene_symbols,
                                  const std::string& groupby, const std::string& matrix) {
    if (gene_symbols)
        return cache::store_memo_key({"dotplot_agreed_lengths"}, store,
                                     {"gene_symbols", *gene_symbols, groupby, matrix});
    return cache::store_memo_key({"dotplot_agreed_lengths"}, store, {"index", groupby, matrix});
}

// The agreement the memo holds for the loads the memo holds, or null: null
// when any of them is missing or its lengths are not those agreed.
std::shared_ptr<const AgreedLengths> agreed_in_memo(const ZarrStoreRef& store,
                                                    const std::optional<std::string>& gene_symbols,
                                                    const std::string& groupby, const cache::MemoKey& key) {
    using Strings = std::vector<std::string>;
    const auto names = cache::memo().find<Strings>(var_names_memo_key(store, gene_symbols));
    const auto categories = cache::memo().find<Strings>(categories_memo_key(store, groupby));
    const auto codes = cache::memo().find<NumericData>(codes_memo_key(store, groupby));
    auto agreed = cache::memo().find<AgreedLengths>(key);
    if (!names || !categories || !codes || !agreed) return nullptr;
    if (agreed->names != names->size() || agreed->categories != categories->size() || agreed->codes != codes->len())
        return nullptr;
    return agreed;
}

}  // namespace

Task<VarNamesAndObs> load_var_names_and_obs_categorical(ZarrStoreRef store, std::optional<std::string> gene_symbols,
                                                        std::string groupby, std::string matrix, bool cache_enabled) {
    // The comparison ends before any of the arrays it ties together is read
    // (the loads here, the matrix's columns after them), so that a length the
    // metadata claims costs the metadata reads only, whatever the timing.
    // The loads then find the metadata the comparison read (a call reads each
    // metadata document once).  Only loads from the memo whose lengths agreed
    // with this matrix before are not compared again.
    const cache::MemoKey agreed_key = agreed_lengths_key(store, gene_symbols, groupby, matrix);
    std::shared_ptr<const AgreedLengths> agreed;
    if (cache_enabled) agreed = agreed_in_memo(store, gene_symbols, groupby, agreed_key);
    Compared compared;
    if (!agreed) {
        Task<Compared> check = compare_adata_lengths(store.storage, gene_symbols, groupby, matrix);
        compared = co_await std::move(check);
    }
    Task<std::pair<SharedStrings, ObsCategorical>> loads =
        try_join(load_var_names(store, gene_symbols, cache_enabled), load_obs_categorical(store, groupby, cache_enabled));
    std::pair<SharedStrings, ObsCategorical> both = co_await std::move(loads);
    auto& [names, obs] = both;
    // What is drawn is what was compared: loads that the memo gave up and
    // read again since, or that the store changed under, meet the same test.
    const std::uint64_t n_codes = obs.codes->len();
    if (agreed) {
        check_matrix_lengths(agreed->names_path, names->size(), groupby, n_codes, matrix, agreed->rows, agreed->cols);
    } else if (compared.names_path && compared.shape) {
        const auto [rows, cols] = *compared.shape;
        check_matrix_lengths(*compared.names_path, names->size(), groupby, n_codes, matrix, rows, cols);
        if (cache_enabled)
            cache::memo().insert<AgreedLengths>(
                agreed_key, std::make_shared<const AgreedLengths>(AgreedLengths{
                                *compared.names_path, names->size(), n_codes, obs.categories->size(), rows, cols}));
    }
    co_return VarNamesAndObs{std::move(names), std::move(obs)};
}

}  // namespace zelto::zarr::anndata
