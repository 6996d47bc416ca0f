// Times reads of gene columns of an AnnData expression matrix, G genes read
// side by side as a dot plot reads them: each gene on its own, and with the
// reads shared across the genes of the call, through the shipped host store
// module as a plot reads them.
//   bench_anndata_columns ROOT MATRIX_PATH GENES RUNS
//     GENES: comma-separated column indices
//   -> "separate <s> shared <s> checksum <x>" (medians)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "zarr_test_storage.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_bindings/store_adapter.hpp"
#include "zelto_zarr/anndata/adata_io.hpp"

using namespace zarr_test;
using namespace zelto::zarr::anndata;

namespace {

Task<double> read_genes(std::shared_ptr<ReadableStorage> storage, std::string path, std::vector<std::uint64_t> genes,
                        bool share) {
    auto shared = share ? std::make_shared<SharedReads>() : nullptr;
    std::vector<Task<std::vector<float>>> reads;
    for (auto j : genes) reads.push_back(read_matrix_column_f32(storage, path, j, shared));
    auto columns = co_await zelto::rt::join_all(std::move(reads));
    double sum = 0;
    for (const auto& c : columns)
        for (float v : c) sum += v;
    co_return sum;
}

double median_seconds(const std::shared_ptr<ReadableStorage>& storage, const std::string& path,
                      const std::vector<std::uint64_t>& genes, bool share, int runs, double& checksum) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        checksum = run(read_genes(storage, path, genes, share));
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ROOT MATRIX_PATH GENES RUNS\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1], path = argv[2];
    std::vector<std::uint64_t> genes;
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) genes.push_back(std::stoull(item));
    const int runs = std::max(1, std::atoi(argv[4]));

    ztest::run_python(("import zelto_derad.zarr as _h; _h.register_directory_store('bench', " +
                       zelto::text::debug_str(root) + ")")
                          .c_str());
    auto adapter = std::make_shared<const zelto::zarr::AsyncZarritaStore>(zelto::zarr::AsyncZarritaStore{"bench", true});
    auto host = std::make_shared<zelto::zarr::BoundZarritaStore>(adapter, ztest::loop_locals());
    double sum_separate = 0, sum_shared = 0;
    const double separate = median_seconds(host, path, genes, false, runs, sum_separate);
    const double shared = median_seconds(host, path, genes, true, runs, sum_shared);
    if (sum_separate != sum_shared) {
        std::fprintf(stderr, "shared and separate reads differ\n");
        return 1;
    }
    std::printf("separate %.6f shared %.6f checksum %.17g\n", separate, shared, sum_shared);
    return 0;
}
