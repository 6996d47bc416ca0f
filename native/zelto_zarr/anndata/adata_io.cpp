#include "zelto_zarr/anndata/adata_io.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>
#include <typeinfo>

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "zelto_core/cache.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/codecs.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr::anndata {

namespace {

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// ---- element types by their format-3 names ----------------------------------

std::string v3_name_of(const Array& a) { return v3_type_name(a); }

// Calls f(T{}) with the integer element type of a format-3 name; false when
// the name is no integer type.
template <class F>
bool with_int_type(const std::string& n, F&& f) {
    if (n == "uint8") f(std::uint8_t{});
    else if (n == "uint16") f(std::uint16_t{});
    else if (n == "uint32") f(std::uint32_t{});
    else if (n == "uint64") f(std::uint64_t{});
    else if (n == "int8") f(std::int8_t{});
    else if (n == "int16") f(std::int16_t{});
    else if (n == "int32") f(std::int32_t{});
    else if (n == "int64") f(std::int64_t{});
    else return false;
    return true;
}

// The same for the ten numeric types of expression values.
template <class F>
bool with_value_type(const std::string& n, F&& f) {
    if (with_int_type(n, f)) return true;
    if (n == "float32") f(float{});
    else if (n == "float64") f(double{});
    else return false;
    return true;
}

// The one-dimensional window [start, end), empty when end lies before start.
ArraySubset window_subset(std::uint64_t start, std::uint64_t end) {
    return ArraySubset::from_start_shape(Shape{start}, Shape{end > start ? end - start : 0});
}

// ---- checks of broken data ----------------------------------------------------

// The rows and columns of a sparse matrix, from its "shape" attribute.
struct SparseDims {
    std::size_t rows;
    std::uint64_t cols;
};

SparseDims sparse_dims(const std::vector<std::uint64_t>& shape, const std::string& path) {
    if (shape.empty()) throw Error("Sparse matrix shape at " + in_quotes(path) + " has no entries");
    if (shape.size() != 2)
        throw Error("Sparse matrix shape at " + in_quotes(path) + " must have two entries (rows, columns); it has " +
                    std::to_string(shape.size()));
    return {static_cast<std::size_t>(shape[0]), shape[1]};
}

void check_column(const std::vector<std::uint64_t>& shape, std::uint64_t column, const std::string& path) {
    if (shape.size() >= 2 && column >= shape[1])
        throw Error("Column index " + std::to_string(column) + " is out of bounds for the AnnData matrix " +
                    in_quotes(path) + " with " + std::to_string(shape[1]) + " columns");
}

// A result column of n elements of T must be allocatable.
template <class T>
void check_rows(std::uint64_t n, const std::string& path) {
    if (n > kMaxReadBytes / sizeof(T))
        throw Error("The AnnData matrix " + in_quotes(path) + " has too many rows (" + std::to_string(n) +
                    ") to read one of its columns");
}

[[noreturn]] void offsets_decrease() { throw Error("Sparse matrix offsets (indptr) must not decrease"); }

// The length of one of a sparse matrix's arrays, which have one dimension.
std::uint64_t length_of(const Array& a, const std::string& path) {
    const Shape& s = a.shape();
    if (s.size() != 1)
        throw Error("Sparse matrix array " + in_quotes(path) + " must have one dimension (it has " +
                    std::to_string(s.size()) + ")");
    return s[0];
}

// The offsets of a matrix start at 0, end at the number of stored values and
// never point past them.
void check_first_offset(std::uint64_t first, const std::string& offsets_path) {
    if (first != 0)
        throw Error("Sparse matrix offsets " + in_quotes(offsets_path) + " start at " + std::to_string(first) +
                    ", but the first offset must be 0");
}

void check_last_offset(std::uint64_t last, std::uint64_t n_values, const std::string& offsets_path,
                       const std::string& values_path) {
    if (last != n_values)
        throw Error("Sparse matrix offsets " + in_quotes(offsets_path) + " end at " + std::to_string(last) +
                    ", but its values " + in_quotes(values_path) + " hold " + std::to_string(n_values) + " entries");
}

void check_offset_within(std::uint64_t offset, std::uint64_t n_values, const std::string& offsets_path,
                         const std::string& values_path) {
    if (offset > n_values)
        throw Error("Sparse matrix offset " + std::to_string(offset) + " in " + in_quotes(offsets_path) +
                    " lies beyond the " + std::to_string(n_values) + " entries of " + in_quotes(values_path));
}

// Every column index of a window of a CSR matrix lies in [0, n_cols).  One
// pass finds the largest index (a negative one taken as a large unsigned
// number); only a window that fails is looked at again for the message.
template <class I>
void check_column_indices(const UninitVector<I>& v, std::uint64_t n_cols, const std::string& path) {
    using U = std::make_unsigned_t<I>;
    U top = 0;
    for (std::size_t i = 0; i < v.size(); ++i) top = std::max(top, static_cast<U>(v[i]));
    if (static_cast<std::uint64_t>(top) < n_cols) return;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool negative = std::is_signed_v<I> && v[i] < I{0};
        if (negative || static_cast<std::uint64_t>(v[i]) >= n_cols)
            throw Error("Sparse matrix column index " + std::to_string(v[i]) + " in " + in_quotes(path) +
                        " is out of bounds for a matrix with " + std::to_string(n_cols) + " columns");
    }
}

// Offsets of a row block: non-negative and non-decreasing.
template <class I>
void check_offsets(const UninitVector<I>& o) {
    for (std::size_t i = 0; i < o.size(); ++i) {
        if constexpr (std::is_signed_v<I>) {
            if (o[i] < 0) throw Error("Sparse matrix offsets (indptr) must be non-negative");
        }
        if (i > 0 && o[i] < o[i - 1]) offsets_decrease();
    }
}

// ---- index windows --------------------------------------------------------------

// The row of a block (offsets o, block length + 1 of them) that holds the
// absolute entry position e: the last row r with o[r] <= e.
template <class I>
std::size_t row_of_entry(const UninitVector<I>& o, std::uint64_t e) {
    if constexpr (!std::is_same_v<I, std::uint64_t>) {
        if (e > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
            throw Error("Sparse matrix entry position does not fit in the dtype of its indptr array");
    }
    const I ee = static_cast<I>(e);
    const std::size_t n = o.size();
    if (n == 0) throw Error("Sparse matrix entry position must lie at or after the block's first indptr offset");
    std::size_t base = 0, size = n;
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (o[mid] <= ee) base = mid;
        size -= half;
    }
    if (o[base] <= ee) return base;
    if (base == 0) throw Error("Sparse matrix entry position must lie at or after the block's first indptr offset");
    return base - 1;
}

// A row index of the indices at `path` as a position in a column of n rows.
template <class I>
std::size_t row_position(I index, std::size_t n, const std::string& path) {
    if constexpr (std::is_signed_v<I>) {
        if (index < 0) throw Error("Sparse matrix row index must be non-negative");
    }
    const std::uint64_t u = static_cast<std::uint64_t>(index);
    if (u > std::numeric_limits<std::size_t>::max()) throw Error("Sparse matrix row index must be non-negative");
    if (u >= n)
        throw Error("Sparse matrix row index " + std::to_string(u) + " in " + in_quotes(path) +
                    " is out of bounds for a matrix with " + std::to_string(n) + " rows");
    return static_cast<std::size_t>(u);
}

}  // namespace

// ---- reads, shared within a call or not ---------------------------------------------

namespace {

// The store and, when the caller shares reads across columns, the shared reads.
struct Reads {
    Storage store;
    std::shared_ptr<SharedReads> shared;
};

std::string range_key(const char* kind, const std::string& path, std::uint64_t start, std::uint64_t end) {
    return std::string(kind) + "\n" + path + "\n" + std::to_string(start) + "\n" + std::to_string(end);
}

template <class V>
std::size_t bytes_of_vector(const V& v) {
    return v.size() * sizeof(typename V::value_type);
}
std::size_t bytes_of_int_array(const IntArray& a) {
    return std::visit([](const auto& v) { return bytes_of_vector(v); }, a.values);
}
std::size_t bytes_of_encoding(const AnnDataEncoding&) { return 256; }
std::size_t bytes_of_array(const Array&) { return 1024; }


Task<std::shared_ptr<const AnnDataEncoding>> encoding(Reads r, std::string path) {
    if (!r.shared) {
        AnnDataEncoding enc = co_await read_encoding(r.store, path);
        co_return std::make_shared<const AnnDataEncoding>(std::move(enc));
    }
    std::function<Task<AnnDataEncoding>()> load = std::bind(&read_encoding, r.store, path);
    co_return co_await r.shared->get<AnnDataEncoding>("encoding\n" + path, std::move(load), &bytes_of_encoding);
}

Task<Array> open_array(Reads r, std::string path) {
    if (!r.shared) co_return co_await Array::open(r.store, path);
    std::function<Task<Array>()> load = std::bind(&Array::open, r.store, path);
    std::shared_ptr<const Array> a =
        co_await r.shared->get<Array>("array\n" + path, std::move(load), &bytes_of_array);
    co_return *a;
}

template <class I>
Task<IntArray> read_int_window(Array array, ArraySubset subset) {
    UninitVector<I> v = co_await array.read_elements<I>(std::move(subset));
    co_return IntArray{IntArray::Values(std::move(v))};
}

// The integer array at `path` (a sparse matrix's offsets or indices), opened.
Task<Array> open_index_array(Reads r, std::string path) {
    Array array = co_await open_array(r, path);
    const std::string name = v3_name_of(array);
    if (!with_int_type(name, [](auto) {}))
        throw Error("Unsupported dtype " + in_quotes(name) + " for sparse matrix index array " + in_quotes(path) +
                    " (expected an integer type)");
    co_return array;
}

Task<IntArray> read_int_range(Reads r, std::string path, std::uint64_t start, std::uint64_t end) {
    Array array = co_await open_index_array(r, path);
    ArraySubset subset = window_subset(start, end);
    const std::string name = v3_name_of(array);
    std::optional<Task<IntArray>> read;
    with_int_type(name, [&](auto t) {
        read.emplace(read_int_window<decltype(t)>(std::move(array), std::move(subset)));
    });
    co_return co_await std::move(*read);
}

Task<std::shared_ptr<const IntArray>> int_range(Reads r, std::string path, std::uint64_t start, std::uint64_t end) {
    if (!r.shared) {
        IntArray a = co_await read_int_range(r, path, start, end);
        co_return std::make_shared<const IntArray>(std::move(a));
    }
    std::string key = range_key("int", path, start, end);
    std::function<Task<IntArray>()> load = std::bind(&read_int_range, r, path, start, end);
    co_return co_await r.shared->get<IntArray>(std::move(key), std::move(load), &bytes_of_int_array);
}

template <class T>
Task<UninitVector<T>> read_value_window(Array values, std::uint64_t start, std::uint64_t end) {
    ArraySubset subset = window_subset(start, end);
    co_return co_await values.read_elements<T>(std::move(subset));
}

template <class T>
Task<std::shared_ptr<const UninitVector<T>>> value_range(Reads r, Array values, std::uint64_t start,
                                                         std::uint64_t end) {
    if (!r.shared) {
        UninitVector<T> v = co_await read_value_window<T>(std::move(values), start, end);
        co_return std::make_shared<const UninitVector<T>>(std::move(v));
    }
    std::string key = range_key("values", values.path(), start, end);
    std::function<Task<UninitVector<T>>()> load = std::bind(&read_value_window<T>, values, start, end);
    co_return co_await r.shared->get<UninitVector<T>>(std::move(key), std::move(load),
                                                      &bytes_of_vector<UninitVector<T>>);
}

Task<std::vector<std::uint64_t>> sparse_shape(Reads r, std::string path) {
    std::shared_ptr<const AnnDataEncoding> enc = co_await encoding(r, path);
    if (const auto* csr = enc->get_if<AnnDataEncoding::CsrMatrix>()) co_return csr->shape;
    if (const auto* csc = enc->get_if<AnnDataEncoding::CscMatrix>()) co_return csc->shape;
    throw Error("Expected a csr_matrix or csc_matrix encoding at " + in_quotes(path) + ", got " + enc->describe());
}

// ---- the layout of a sparse matrix against its shape ----------------------------------
//
// The arrays of a sparse matrix must agree with its encoding and shape: one
// offset per row (csr_matrix) or column (csc_matrix) and one more, the first
// 0 and the last the number of stored values; as many indices as values; each
// index below the column count (CSR) or row count (CSC).  The lengths are
// checked from the arrays' metadata before any element is read; offsets and
// indices as the reads meet them, so that no more of them is read than the
// column needs.

// The element type of a matrix's values array, one of the ten value types.
std::string value_type_name(const Array& values, const std::string& values_path) {
    const std::string name = v3_name_of(values);
    if (!with_value_type(name, [](auto) {}))
        throw Error("Unsupported dtype " + in_quotes(name) + " for AnnData sparse expression matrix " +
                    in_quotes(values_path));
    return name;
}

Task<void> check_offsets_length(Reads r, std::string path, bool csc, SparseDims dims) {
    const std::string offsets_path = path + "/indptr";
    Array offsets = co_await open_index_array(r, offsets_path);
    const std::uint64_t n = length_of(offsets, offsets_path);
    const std::uint64_t lines = csc ? dims.cols : dims.rows;
    if (n == 0 || n - 1 != lines) {
        const std::string needed =
            lines == std::numeric_limits<std::uint64_t>::max() ? "18446744073709551616" : std::to_string(lines + 1);
        throw Error("Sparse matrix offsets " + in_quotes(offsets_path) + " hold " + std::to_string(n) +
                    " entries, but a " + (csc ? "csc_matrix" : "csr_matrix") + " of shape [" +
                    std::to_string(dims.rows) + ", " + std::to_string(dims.cols) + "] needs " + needed +
                    (csc ? " (one per column plus one)" : " (one per row plus one)"));
    }
}

Task<void> check_indices_length(Reads r, std::string path, std::uint64_t n_values) {
    const std::string indices_path = path + "/indices";
    Array indices = co_await open_index_array(r, indices_path);
    const std::uint64_t n = length_of(indices, indices_path);
    if (n != n_values)
        throw Error("Sparse matrix indices " + in_quotes(indices_path) + " hold " + std::to_string(n) +
                    " entries, but its values " + in_quotes(path + "/data") + " hold " + std::to_string(n_values));
}

}  // namespace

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

// ---- integer index arrays --------------------------------------------------------

std::size_t IntArray::size() const {
    return std::visit([](const auto& v) { return v.size(); }, values);
}

std::uint64_t IntArray::offset_at(std::size_t i) const {
    return std::visit(
        [i](const auto& v) -> std::uint64_t {
            using I = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_signed_v<I>) {
                if (v.at(i) < 0) throw Error("Sparse matrix offsets (indptr) must be non-negative");
            }
            return static_cast<std::uint64_t>(v.at(i));
        },
        values);
}

Task<std::vector<std::uint64_t>> read_sparse_matrix_shape(Storage store, std::string path) {
    Reads r{std::move(store), nullptr};
    co_return co_await sparse_shape(std::move(r), std::move(path));
}

// ---- CSC columns -------------------------------------------------------------------

namespace {

// Places window values at their rows; the later of two entries of one row wins.
template <class I, class T>
void scatter_window(const UninitVector<I>& rows, const UninitVector<T>& values, std::vector<T>& out,
                    const std::string& indices_path) {
    const std::size_t n = std::min(rows.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) out[row_position(rows[i], out.size(), indices_path)] = values[i];
}

template <class T>
void scatter_int_array(const IntArray& rows, const UninitVector<T>& values, std::vector<T>& out,
                       const std::string& indices_path) {
    std::visit([&](const auto& r) { scatter_window(r, values, out, indices_path); }, rows.values);
}

// The entries [start, end) of a CSC column, read and placed window by window;
// `first` holds the row indices of the first window, already read.
template <class T>
Task<NumericData> scatter_csc_column(Reads r, std::string path, Array data, std::uint64_t start, std::uint64_t end,
                                     std::size_t n_rows, std::uint64_t window,
                                     std::shared_ptr<const IntArray> first) {
    check_rows<T>(n_rows, path);
    std::vector<T> out(n_rows);
    const std::string indices_path = path + "/indices";
    std::shared_ptr<const IntArray> rows = std::move(first);
    for (std::uint64_t w_start = start; w_start < end;) {
        const std::uint64_t w_end = end - w_start > window ? w_start + window : end;
        if (!rows) rows = co_await int_range(r, indices_path, w_start, w_end);
        UninitVector<T> values = co_await read_value_window<T>(data, w_start, w_end);
        scatter_int_array(*rows, values, out, indices_path);
        rows.reset();
        w_start = w_end;
    }
    co_return NumericData(std::move(out));
}

// Column `column` of the CSC matrix at `path`.  Besides the column's two
// offsets, the matrix's first and last offsets are read (once per call when
// the reads are shared); an empty column reads nothing of the indices.
Task<NumericData> read_csc_column(Reads r, std::string path, std::uint64_t column, std::uint64_t window) {
    const std::vector<std::uint64_t> shape = co_await sparse_shape(r, path);
    const SparseDims dims = sparse_dims(shape, path);
    check_column(shape, column, path);
    const std::string data_path = path + "/data";
    Array data = co_await open_array(r, data_path);
    const std::string name = value_type_name(data, data_path);
    const std::uint64_t n_values = length_of(data, data_path);
    co_await check_offsets_length(r, path, true, dims);
    const std::string offsets_path = path + "/indptr";
    const std::uint64_t next = column == std::numeric_limits<std::uint64_t>::max() ? column : column + 2;
    std::shared_ptr<const IntArray> offsets = co_await int_range(r, offsets_path, column, next);
    if (offsets->size() < 2)
        throw Error("Sparse matrix offsets (indptr) of " + in_quotes(path) + " have no entry for column " +
                    std::to_string(column));
    const std::uint64_t start = offsets->offset_at(0);
    const std::uint64_t end = offsets->offset_at(1);
    if (end < start) offsets_decrease();
    if (start != end) co_await check_indices_length(r, path, n_values);
    check_offset_within(end, n_values, offsets_path, data_path);
    std::uint64_t first = start;
    if (column != 0) first = (co_await int_range(r, offsets_path, 0, 1))->offset_at(0);
    check_first_offset(first, offsets_path);
    std::uint64_t last = end;
    if (column + 1 != dims.cols) last = (co_await int_range(r, offsets_path, dims.cols, dims.cols + 1))->offset_at(0);
    check_last_offset(last, n_values, offsets_path, data_path);
    std::shared_ptr<const IntArray> first_rows;
    if (start != end) {
        const std::uint64_t first_end = end - start > window ? start + window : end;
        first_rows = co_await int_range(r, path + "/indices", start, first_end);
    }
    std::optional<Task<NumericData>> read;
    with_value_type(name, [&](auto t) {
        read.emplace(scatter_csc_column<decltype(t)>(r, path, std::move(data), start, end, dims.rows, window,
                                                     std::move(first_rows)));
    });
    co_return co_await std::move(*read);
}

}  // namespace

Task<NumericData> read_csc_column_numeric(Storage store, std::string path, std::uint64_t column) {
    Reads r{std::move(store), nullptr};
    co_return co_await read_csc_column(std::move(r), std::move(path), column, kCsrScanWindow);
}

// ---- CSR columns -------------------------------------------------------------------

namespace {

// ---- several CSR columns in one scan ----------------------------------------------

// The requested columns of a scan (distinct, ascending) and the slot of each:
// a table indexed by column while the largest column is small, else a binary
// search.
class ColumnSlots {
public:
    explicit ColumnSlots(std::vector<std::uint64_t> distinct) : columns_(std::move(distinct)) {
        if (!columns_.empty() && columns_.back() < kTableLimit) {
            table_.assign(static_cast<std::size_t>(columns_.back()) + 1, 0);
            for (std::size_t k = 0; k < columns_.size(); ++k)
                table_[static_cast<std::size_t>(columns_[k])] = static_cast<std::uint32_t>(k + 1);
        }
    }

    std::size_t size() const { return columns_.size(); }

    // Appends to `pos` and `slot` the window positions whose index is one of
    // the columns, and those columns' slots, in ascending order of position.
    template <class I>
    void match(const UninitVector<I>& indices, std::vector<std::uint32_t>& pos,
               std::vector<std::uint32_t>& slot) const {
        if (columns_.empty()) return;
        const std::size_t n = indices.size();
        if (columns_.size() == 1) {
            const std::uint64_t j = columns_.front();
            if (j > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return;
            const I jj = static_cast<I>(j);
            for (std::size_t i = 0; i < n; ++i) {
                if (indices[i] == jj) {
                    pos.push_back(static_cast<std::uint32_t>(i));
                    slot.push_back(0);
                }
            }
            return;
        }
        if (!table_.empty()) {
            const std::uint32_t* table = table_.data();
            const std::uint64_t last = table_.size() - 1;
            for (std::size_t i = 0; i < n; ++i) {
                const I x = indices[i];
                if constexpr (std::is_signed_v<I>) {
                    if (x < 0) continue;
                }
                const std::uint64_t u = static_cast<std::uint64_t>(x);
                if (u > last) continue;
                const std::uint32_t k = table[u];
                if (k != 0) {
                    pos.push_back(static_cast<std::uint32_t>(i));
                    slot.push_back(k - 1);
                }
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const I x = indices[i];
            if constexpr (std::is_signed_v<I>) {
                if (x < 0) continue;
            }
            const std::uint64_t u = static_cast<std::uint64_t>(x);
            const auto it = std::lower_bound(columns_.begin(), columns_.end(), u);
            if (it != columns_.end() && *it == u) {
                pos.push_back(static_cast<std::uint32_t>(i));
                slot.push_back(static_cast<std::uint32_t>(it - columns_.begin()));
            }
        }
    }

private:
    static constexpr std::uint64_t kTableLimit = std::uint64_t{1} << 22;
    std::vector<std::uint64_t> columns_;
    std::vector<std::uint32_t> table_;  // slot + 1, 0 for a column not requested
};

// Writes the matched entries of one window into the columns: the row of each
// entry is the last row of the block whose offset does not exceed the entry's
// position (the offsets were checked to be non-decreasing, so one cursor
// walking up the rows finds what a binary search per entry would).  Entries
// are written in ascending order of position: of two entries of one row and
// column the later one stays.
template <class T, class I>
void scatter_window(const UninitVector<I>& o, std::uint64_t w_start, const std::vector<std::uint32_t>& pos,
                    const std::vector<std::uint32_t>& slot, const UninitVector<T>& vals, std::uint64_t block_start,
                    std::vector<std::vector<T>>& out) {
    if (pos.empty()) return;
    std::size_t row = row_of_entry(o, w_start + pos.front());
    const std::size_t n = o.size();
    const std::size_t base = static_cast<std::size_t>(block_start);
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const std::uint64_t e = w_start + pos[k];
        while (row + 1 < n && static_cast<std::uint64_t>(o[row + 1]) <= e) ++row;
        if (pos[k] < vals.size()) out[slot[k]][base + row] = vals[pos[k]];
    }
}

// The CSR scan of several columns at once.  Rows are walked in blocks of at
// most `window` rows (each block's offsets read once), each block's entries
// in windows of at most `window` entries: one pass over a window's indices
// finds the entries of every requested column, and the window's values are
// read, once, only when it holds any of them.  `columns` are distinct and
// ascending; the result holds one column (n_rows values, 0 where a row has
// no entry) per entry of them.
//
// A failed read of a window's values fails only the columns with entries in
// that window, as their own scans would have failed there, while the others
// go on; the scan ends with that failure once every column has failed.
template <class T>
struct CsrColumns {
    std::vector<std::vector<T>> values;
    std::vector<std::exception_ptr> errors;  // per column, null when read
};

template <class T>
Task<CsrColumns<T>> read_csr_columns_values(Reads r, std::string path, Array values,
                                            std::vector<std::uint64_t> columns, SparseDims dims,
                                            std::uint64_t window) {
    const std::string offsets_path = path + "/indptr";
    const std::string indices_path = path + "/indices";
    const std::string values_path = path + "/data";
    const std::size_t n_rows = dims.rows;
    check_rows<T>(n_rows, path);
    std::uint64_t n_values = 0;
    if (n_rows > 0) {
        // The shape is only an attribute: arrays that contradict it (a row
        // count that the offsets cannot cover among them) are refused before
        // a column of that length is allocated.
        n_values = length_of(values, values_path);
        co_await check_offsets_length(r, path, false, dims);
        co_await check_indices_length(r, path, n_values);
    }
    // Positions inside a window are kept in 32 bits.
    const std::uint64_t w = std::min<std::uint64_t>(window, std::numeric_limits<std::uint32_t>::max());
    const ColumnSlots slots(std::move(columns));
    CsrColumns<T> out;
    std::vector<std::vector<T>>& result = out.values;
    result.resize(slots.size());
    for (auto& c : result) c.assign(n_rows, T{});
    out.errors.resize(slots.size());
    std::size_t n_failed = 0;
    std::vector<std::uint32_t> pos, slot;
    for (std::uint64_t block_start = 0; block_start < n_rows;) {
        const std::uint64_t block_len = std::min<std::uint64_t>(n_rows - block_start, w);
        std::shared_ptr<const IntArray> offsets =
            co_await int_range(r, offsets_path, block_start, block_start + block_len + 1);
        std::visit([](const auto& o) { check_offsets(o); }, offsets->values);
        const std::uint64_t lo = offsets->offset_at(0);
        const std::uint64_t hi = offsets->offset_at(static_cast<std::size_t>(block_len));
        if (block_start == 0) check_first_offset(lo, offsets_path);
        if (block_start + block_len == n_rows) check_last_offset(hi, n_values, offsets_path, values_path);
        else check_offset_within(hi, n_values, offsets_path, values_path);
        for (std::uint64_t w_start = lo; w_start < hi;) {
            const std::uint64_t w_end = hi - w_start > w ? w_start + w : hi;
            std::shared_ptr<const IntArray> indices = co_await int_range(r, indices_path, w_start, w_end);
            std::visit([&](const auto& v) { check_column_indices(v, dims.cols, indices_path); }, indices->values);
            pos.clear();
            slot.clear();
            std::visit([&](const auto& v) { slots.match(v, pos, slot); }, indices->values);
            indices.reset();
            const bool needed = std::any_of(slot.begin(), slot.end(), [&](std::uint32_t k) { return !out.errors[k]; });
            if (needed) {
                std::shared_ptr<const UninitVector<T>> vals;
                std::exception_ptr failed;
                try {
                    vals = co_await value_range<T>(r, values, w_start, w_end);
                } catch (const ArrayError&) {
                    failed = std::current_exception();
                }
                if (failed) {
                    for (std::uint32_t k : slot) {
                        if (out.errors[k]) continue;
                        out.errors[k] = failed;
                        ++n_failed;
                    }
                    if (n_failed == slots.size()) std::rethrow_exception(failed);
                } else {
                    std::visit(
                        [&](const auto& o) { scatter_window(o, w_start, pos, slot, *vals, block_start, result); },
                        offsets->values);
                }
            }
            w_start = w_end;
        }
        block_start += block_len;
    }
    co_return out;
}

// Column j alone: the scan of a set of one column.
template <class T>
Task<std::vector<T>> read_csr_column_values(Reads r, std::string path, Array values, std::uint64_t j,
                                            SparseDims dims, std::uint64_t window) {
    std::vector<std::uint64_t> columns{j};
    CsrColumns<T> got = co_await read_csr_columns_values<T>(std::move(r), std::move(path), std::move(values),
                                                            std::move(columns), dims, window);
    co_return std::move(got.values.front());
}

// The columns of one CSR matrix that the column reads of a call sharing one
// SharedReads have announced, and the scans that serve them.  Reads that are
// under way together are served by one scan: the first read to reach the
// scan lets the others started with it announce their columns, then scans
// for every announced column that no scan has served yet; the reads that
// arrive meanwhile wait for that scan.  A column whose own windows failed
// ends its reads with that failure, as its own scan would have.  A read whose column was announced
// too late is served by a later scan.  Each column's values are kept until
// every announced read of it has taken them.
struct CsrColumnBatch {
    struct Scan {
        std::vector<std::uint64_t> columns;  // ascending, filled when the scan starts
        std::shared_ptr<rt::Event> ready;
        bool abandoned = false;
        std::exception_ptr error;
    };
    struct Column {
        std::size_t reads = 0;               // announced reads that have not yet taken the values
        std::shared_ptr<Scan> scan;          // the scan serving the column, forming or under way
        std::shared_ptr<const void> values;  // std::vector<T> of the scan's element type
        const std::type_info* type = nullptr;
        std::exception_ptr error;            // the failed read of one of the column's windows
    };
    std::mutex mu;
    std::map<std::uint64_t, Column> columns;
    std::shared_ptr<Scan> forming;  // the scan waiting for announcements

    void announce(std::uint64_t column) {
        std::lock_guard<std::mutex> lk(mu);
        ++columns[column].reads;
    }

    // One read of `column` has ended (with its values or with a failure).
    void taken(std::uint64_t column) {
        auto it = columns.find(column);
        if (it == columns.end()) return;
        if (it->second.reads > 0) --it->second.reads;
        if (it->second.reads == 0) columns.erase(it);
    }
};

std::shared_ptr<CsrColumnBatch> csr_batch(SharedReads& shared, const std::string& path) {
    return shared.attachment<CsrColumnBatch>("csr columns\n" + path);
}

// Ends a scan that did not finish: the reads waiting for it start another.
struct ScanAbandoner {
    std::shared_ptr<CsrColumnBatch> batch;
    std::shared_ptr<CsrColumnBatch::Scan> scan;
    bool armed = true;
    ~ScanAbandoner() {
        if (!armed) return;
        {
            std::lock_guard<std::mutex> lk(batch->mu);
            scan->abandoned = true;
            if (batch->forming == scan) batch->forming = nullptr;
            for (auto& [column, c] : batch->columns)
                if (c.scan == scan) c.scan = nullptr;
        }
        scan->ready->set();
    }
};

// Column `j` of a CSR matrix read through the call's batch of column scans.
template <class T>
Task<std::vector<T>> read_csr_column_batched(Reads r, std::string path, Array values, std::uint64_t j,
                                             SparseDims dims, std::uint64_t window) {
    check_rows<T>(dims.rows, path);
    std::shared_ptr<CsrColumnBatch> batch = csr_batch(*r.shared, path);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<CsrColumnBatch::Scan> scan;
        std::shared_ptr<const void> found;
        std::exception_ptr column_failed;
        bool other_type = false;
        bool mine = false;
        {
            std::lock_guard<std::mutex> lk(batch->mu);
            CsrColumnBatch::Column& c = batch->columns[j];
            if (c.reads == 0) c.reads = 1;  // a read that was not announced
            if (c.error) {
                column_failed = c.error;
                batch->taken(j);
            } else if (c.values) {
                if (*c.type == typeid(std::vector<T>)) found = c.values;
                else other_type = true;
                batch->taken(j);
            } else if (c.scan) {
                scan = c.scan;
            } else if (batch->forming) {
                scan = c.scan = batch->forming;
            } else {
                scan = std::make_shared<CsrColumnBatch::Scan>();
                scan->ready = std::make_shared<rt::Event>(ex);
                batch->forming = c.scan = scan;
                mine = true;
            }
        }
        if (column_failed) std::rethrow_exception(column_failed);
        if (found) co_return *std::static_pointer_cast<const std::vector<T>>(found);
        if (other_type) break;  // the matrix changed its element type under the call: scan alone
        if (mine) {
            ScanAbandoner abandoner{batch, scan};
            // Let the reads started together with this one announce their columns.
            co_await asio::post(ex, rt::use_task);
            {
                std::lock_guard<std::mutex> lk(batch->mu);
                batch->forming = nullptr;
                for (auto& [column, c] : batch->columns) {
                    if (c.values || c.error || c.reads == 0) continue;
                    if (!c.scan || c.scan == scan) {
                        c.scan = scan;
                        scan->columns.push_back(column);
                    }
                }
            }
            std::exception_ptr error;
            CsrColumns<T> got;
            try {
                got = co_await read_csr_columns_values<T>(r, path, values, scan->columns, dims, window);
            } catch (...) {
                error = std::current_exception();
            }
            abandoner.armed = false;
            {
                std::lock_guard<std::mutex> lk(batch->mu);
                scan->error = error;
                for (std::size_t k = 0; k < scan->columns.size(); ++k) {
                    auto it = batch->columns.find(scan->columns[k]);
                    if (it == batch->columns.end() || it->second.scan != scan) continue;
                    it->second.scan = nullptr;
                    if (error) continue;
                    if (got.errors[k]) {
                        it->second.error = got.errors[k];
                    } else {
                        it->second.values = std::make_shared<const std::vector<T>>(std::move(got.values[k]));
                        it->second.type = &typeid(std::vector<T>);
                    }
                }
            }
            scan->ready->set();
        } else {
            co_await scan->ready->wait();
        }
        std::exception_ptr failed;
        {
            std::lock_guard<std::mutex> lk(batch->mu);
            if (scan->error) {
                failed = scan->error;
                batch->taken(j);
            }
        }
        if (failed) std::rethrow_exception(failed);
        // Served or abandoned: look again.
    }
    co_return co_await read_csr_column_values<T>(std::move(r), std::move(path), std::move(values), j, dims, window);
}

template <class T>
Task<NumericData> read_csr_column_as(Reads r, std::string path, Array values, std::uint64_t j, SparseDims dims,
                                     std::uint64_t window) {
    std::optional<std::vector<T>> v;
    if (r.shared) v.emplace(co_await read_csr_column_batched<T>(std::move(r), std::move(path), std::move(values), j,
                                                                dims, window));
    else v.emplace(co_await read_csr_column_values<T>(std::move(r), std::move(path), std::move(values), j, dims,
                                                       window));
    co_return NumericData(std::move(*v));
}

template <class T>
Task<std::vector<NumericData>> read_csr_columns_as(Reads r, std::string path, Array values,
                                                   std::vector<std::uint64_t> columns, SparseDims dims,
                                                   std::uint64_t window) {
    std::vector<std::uint64_t> distinct = columns;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    CsrColumns<T> got =
        co_await read_csr_columns_values<T>(std::move(r), std::move(path), std::move(values), distinct, dims, window);
    std::vector<NumericData> out;
    out.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::size_t k = static_cast<std::size_t>(
            std::lower_bound(distinct.begin(), distinct.end(), columns[i]) - distinct.begin());
        // The last request of a column takes its values, earlier ones a copy.
        const bool last = std::find(columns.begin() + static_cast<std::ptrdiff_t>(i) + 1, columns.end(),
                                    columns[i]) == columns.end();
        if (got.errors[k]) std::rethrow_exception(got.errors[k]);
        out.emplace_back(last ? std::move(got.values[k]) : got.values[k]);
    }
    co_return out;
}

Task<NumericData> read_csr_column(Reads r, std::string path, std::uint64_t column, std::uint64_t window) {
    if (window == 0) throw Error("The scan window of a sparse matrix column must be at least 1");
    const std::vector<std::uint64_t> shape = co_await sparse_shape(r, path);
    const SparseDims dims = sparse_dims(shape, path);
    check_column(shape, column, path);
    const std::string values_path = path + "/data";
    Array values = co_await open_array(r, values_path);
    const std::string name = value_type_name(values, values_path);
    std::optional<Task<NumericData>> read;
    with_value_type(name, [&](auto t) {
        read.emplace(read_csr_column_as<decltype(t)>(r, path, std::move(values), column, dims, window));
    });
    co_return co_await std::move(*read);
}

}  // namespace

Task<NumericData> read_csr_column_numeric(Storage store, std::string path, std::uint64_t column,
                                          std::uint64_t window) {
    Reads r{std::move(store), nullptr};
    co_return co_await read_csr_column(std::move(r), std::move(path), column, window);
}

Task<std::vector<NumericData>> read_csr_columns_numeric(Storage store, std::string path,
                                                        std::vector<std::uint64_t> columns, std::uint64_t window) {
    if (window == 0) throw Error("The scan window of a sparse matrix column must be at least 1");
    Reads r{std::move(store), nullptr};
    const std::vector<std::uint64_t> shape = co_await sparse_shape(r, path);
    const SparseDims dims = sparse_dims(shape, path);
    for (std::uint64_t column : columns) check_column(shape, column, path);
    const std::string values_path = path + "/data";
    Array values = co_await open_array(r, values_path);
    const std::string name = value_type_name(values, values_path);
    std::optional<Task<std::vector<NumericData>>> read;
    with_value_type(name, [&](auto t) {
        read.emplace(read_csr_columns_as<decltype(t)>(r, path, std::move(values), std::move(columns), dims, window));
    });
    co_return co_await std::move(*read);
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
    std::shared_ptr<const AnnDataEncoding> enc = co_await encoding(r, path);
    std::optional<NumericData> sparse;
    if (enc->is<AnnDataEncoding::CsrMatrix>()) {
        sparse.emplace(co_await read_csr_column(r, path, column, kCsrScanWindow));
    } else if (enc->is<AnnDataEncoding::CscMatrix>()) {
        sparse.emplace(co_await read_csc_column(r, path, column, kCsrScanWindow));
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
    if (shared) csr_batch(*shared, path)->announce(column);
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

Task<std::vector<std::string>> read_dataframe_index(Storage store, std::string path) {
    AnnDataEncoding enc = co_await read_encoding(store, path);
    const auto* df = enc.get_if<AnnDataEncoding::DataFrame>();
    if (!df) throw Error("Expected a dataframe encoding at " + in_quotes(path) + ", got " + enc.describe());
    const std::string index_path = path + "/" + df->index;
    AnnDataEncoding index_enc = co_await read_encoding(store, index_path);
    const std::optional<std::string> read_path = strings_path_of(index_enc, index_path);
    if (!read_path)
        throw Error("Unsupported dataframe index encoding at " + in_quotes(index_path) + ": " + index_enc.describe());
    co_return co_await read_string_array(store, *read_path);
}

// ---- var names and obs categories ---------------------------------------------------------

namespace {

Task<std::vector<std::string>> read_var_column(Storage store, std::string column) {
    const std::string path = "/var/" + column;
    AnnDataEncoding enc = co_await read_encoding(store, path);
    const std::optional<std::string> read_path = strings_path_of(enc, path);
    if (!read_path) throw Error("Unsupported var column encoding at " + in_quotes(path) + ": " + enc.describe());
    co_return co_await read_string_array(store, *read_path);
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
    co_return std::pair<A, B>(std::move(*st->a), std::move(*st->b));
}

}  // namespace

cache::MemoKey var_names_memo_key(const ZarrStoreRef& store, const std::optional<std::string>& gene_symbols) {
    // A column named "index" keeps a key of its own, apart from the index's.
    if (gene_symbols)
        return {"dotplot_var_names", store.name, store.location, store.generation, "gene_symbols", *gene_symbols};
    return {"dotplot_var_names", store.name, store.location, store.generation, "index"};
}

Task<SharedStrings> load_var_names(ZarrStoreRef store, std::optional<std::string> gene_symbols, bool cache_enabled) {
    cache::MemoKey key = var_names_memo_key(store, gene_symbols);
    std::function<Task<std::vector<std::string>>()> loader = std::bind(&read_var_names, store.storage, gene_symbols);
    co_return co_await cache::use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

namespace {

Task<SharedStrings> load_categories(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    cache::MemoKey key{"dotplot_obs_categories", store.name, store.location, store.generation, groupby};
    std::function<Task<std::vector<std::string>>()> loader =
        std::bind(&read_string_array, store.storage, "/obs/" + groupby + "/categories");
    co_return co_await cache::use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

Task<std::shared_ptr<const NumericData>> load_codes(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    cache::MemoKey key{"dotplot_obs_codes", store.name, store.location, store.generation, groupby};
    std::function<Task<NumericData>()> loader =
        std::bind(&load_arr_as_numeric_data, store.storage, "/obs/" + groupby + "/codes");
    co_return co_await cache::use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace

Task<ObsCategorical> load_obs_categorical(ZarrStoreRef store, std::string groupby, bool cache_enabled) {
    auto [categories, codes] = co_await try_join(load_categories(store, groupby, cache_enabled),
                                                 load_codes(store, groupby, cache_enabled));
    co_return ObsCategorical{std::move(categories), std::move(codes)};
}

Task<VarNamesAndObs> load_var_names_and_obs_categorical(ZarrStoreRef store, std::optional<std::string> gene_symbols,
                                                        std::string groupby, bool cache_enabled) {
    auto [names, obs] = co_await try_join(load_var_names(store, std::move(gene_symbols), cache_enabled),
                                          load_obs_categorical(store, std::move(groupby), cache_enabled));
    co_return VarNamesAndObs{std::move(names), std::move(obs)};
}

}  // namespace zelto::zarr::anndata
