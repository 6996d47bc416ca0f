#include "zelto_zarr/anndata/adata_io.hpp"

namespace zelto::zarr::anndata {

namespace {
[[noreturn]] void not_implemented() { throw Error("not implemented"); }
}  // namespace

Task<AnnDataEncoding> read_encoding(Storage, std::string) { not_implemented(); co_return AnnDataEncoding{}; }
std::size_t IntArray::size() const {
    return std::visit([](const auto& v) { return v.size(); }, values);
}
std::uint64_t IntArray::offset_at(std::size_t) const { not_implemented(); }
Task<IntArray> read_int_array_range(Storage, std::string, std::uint64_t, std::uint64_t) { not_implemented(); co_return IntArray{}; }
Task<std::vector<std::uint64_t>> read_sparse_matrix_shape(Storage, std::string) { not_implemented(); co_return std::vector<std::uint64_t>{}; }
Task<NumericData> read_csc_column_numeric(Storage, std::string, std::uint64_t) { not_implemented(); co_return NumericData{}; }
Task<NumericData> read_csr_column_numeric(Storage, std::string, std::uint64_t, std::uint64_t) { not_implemented(); co_return NumericData{}; }
Task<std::vector<float>> read_dense_column_f32(Storage, std::string, std::uint64_t) { not_implemented(); co_return std::vector<float>{}; }
Task<std::vector<float>> read_matrix_column_f32(Storage, std::string, std::uint64_t) { not_implemented(); co_return std::vector<float>{}; }
Task<std::vector<std::string>> read_string_array(Storage, std::string) { not_implemented(); co_return std::vector<std::string>{}; }
Task<std::vector<std::string>> read_dataframe_index(Storage, std::string) { not_implemented(); co_return std::vector<std::string>{}; }
Task<SharedStrings> load_var_names(ZarrStoreRef, std::optional<std::string>, bool) { not_implemented(); co_return nullptr; }
Task<ObsCategorical> load_obs_categorical(ZarrStoreRef, std::string, bool) { not_implemented(); co_return ObsCategorical{}; }
Task<VarNamesAndObs> load_var_names_and_obs_categorical(ZarrStoreRef, std::optional<std::string>, std::string, bool) {
    not_implemented();
    co_return VarNamesAndObs{};
}

}  // namespace zelto::zarr::anndata
