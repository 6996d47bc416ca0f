// Times whole-array reads of the Zarr layer: straight from a directory, and
// through the store adapter and the shipped host store module.
//   bench_zarr_read ROOT ARRAY_PATH RUNS [direct]  ->  "direct <s> host <s>" (medians;
//   one untimed read first; with "direct" the host store is not timed and shows 0)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "zarr_test_storage.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_bindings/store_adapter.hpp"

using namespace zarr_test;

namespace {
Task<std::size_t> read_all(std::shared_ptr<ReadableStorage> storage, std::string path) {
    Array a = co_await Array::open(storage, path);
    ArrayData d = co_await a.read(ArraySubset::whole(a.shape()));
    co_return d.bytes.size();
}

double median_seconds(const std::shared_ptr<ReadableStorage>& storage, const std::string& path, int runs) {
    run(read_all(storage, path));  // warm-up
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        run(read_all(storage, path));
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "direct")) {
        std::fprintf(stderr, "usage: %s ROOT ARRAY_PATH RUNS [direct]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1], path = argv[2];
    const int runs = std::max(1, std::atoi(argv[3]));
    auto direct = std::make_shared<DirectoryStorage>(root);
    double d = median_seconds(direct, path, runs);
    if (argc == 5) {
        std::printf("direct %.6f host 0\n", d);
        return 0;
    }

    ztest::run_python(("import zelto_derad.zarr as _h; _h.register_directory_store('bench', " +
                       zelto::text::debug_str(root) + ")")
                          .c_str());
    auto adapter = std::make_shared<const zelto::zarr::AsyncZarritaStore>(zelto::zarr::AsyncZarritaStore{"bench", true});
    auto host = std::make_shared<zelto::zarr::BoundZarritaStore>(adapter, ztest::loop_locals());
    double h = median_seconds(host, path, runs);
    std::printf("direct %.6f host %.6f\n", d, h);
    return 0;
}
