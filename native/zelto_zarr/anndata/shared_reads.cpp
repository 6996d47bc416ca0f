/*
 * Opens arrays and reads element encodings, straight from the store or, when the caller supplies
 * shared reads, through those under a key. The key's first line, "encoding" or "array", keeps the
 * two kinds of value for one path apart.
 */
#include "zelto_zarr/anndata/shared_reads.hpp"

#include <functional>

#include "zelto_zarr/anndata/adata_io.hpp"

namespace zelto::zarr::anndata {

namespace {

std::size_t bytes_of_encoding(const AnnDataEncoding&) { return 256; }
std::size_t bytes_of_array(const Array&) { return 1024; }

}  // namespace

std::string v3_name_of(const Array& a) { return v3_type_name(a); }

Task<std::shared_ptr<const AnnDataEncoding>> element_encoding(Reads r, std::string path) {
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
    // The shared value is constant and may serve other readers, so the caller gets a copy.
    co_return *a;
}

}  // namespace zelto::zarr::anndata
