// Test storages of the Zarr layer: a local directory and an in-memory map,
// both able to answer "not ready" for chosen keys, plus helpers to run
// coroutines and to write fixtures.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "zelto_core/async.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/storage.hpp"

namespace zarr_test {

using namespace zelto;
using namespace zelto::zarr;

template <class T>
T run(Task<T> t) {
    auto strand = rt::make_strand();
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(strand, std::move(t), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e);
        else p.set_value(std::move(v));
    });
    return f.get();
}

// Slices a value the way object stores do: ranges past the end come back short.
inline SharedBytes slice(const Bytes& b, const ByteRange& r) {
    std::uint64_t size = b.size(), off = 0, len = 0;
    switch (r.kind) {
        case ByteRange::Kind::FromOffset: off = std::min(r.offset, size); len = std::min(r.length, size - off); break;
        case ByteRange::Kind::FromOffsetToEnd: off = std::min(r.offset, size); len = size - off; break;
        case ByteRange::Kind::Suffix: len = std::min(r.length, size); off = size - len; break;
    }
    return std::make_shared<const Bytes>(b.begin() + static_cast<std::ptrdiff_t>(off),
                                         b.begin() + static_cast<std::ptrdiff_t>(off + len));
}

// Values in memory.  Keys in `pending` answer the not-ready storage error:
// whole reads throw it, range reads return it per range.
class MemoryStorage : public ReadableStorage {
public:
    std::map<std::string, Bytes> values;
    std::set<std::string> pending;
    std::set<std::string> failing;                     // whole operations fail as a host failure
    std::map<std::string, StorageError> range_errors;  // per-range errors other than "not ready"
    mutable std::mutex mu;
    std::atomic<int> gets{0}, partial_gets{0};

    void put(const std::string& k, Bytes v) {
        std::lock_guard<std::mutex> lk(mu);
        values[k] = std::move(v);
    }
    void put_text(const std::string& k, const std::string& s) { put(k, Bytes(s.begin(), s.end())); }

    Task<std::optional<SharedBytes>> get(std::string key) override {
        ++gets;
        std::lock_guard<std::mutex> lk(mu);
        if (pending.count(key)) throw StorageFailure(make_storage_error());
        if (failing.count(key)) throw Error("host store failed");
        auto it = values.find(key);
        if (it == values.end()) co_return std::nullopt;
        co_return std::make_shared<const Bytes>(it->second);
    }
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                  std::vector<ByteRange> ranges) override {
        ++partial_gets;
        std::lock_guard<std::mutex> lk(mu);
        if (failing.count(key)) throw Error("host store failed");
        auto it = values.find(key);
        if (it == values.end()) co_return std::nullopt;
        std::vector<RangeResult> out;
        for (auto& r : ranges) {
            if (pending.count(key)) out.emplace_back(make_storage_error());
            else if (range_errors.count(key)) out.emplace_back(range_errors.at(key));
            else out.emplace_back(slice(it->second, r));
        }
        co_return out;
    }
};

inline Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary | std::ios::ate);
    Bytes b(static_cast<std::size_t>(f.tellg()));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

// Values are the files under a directory; whole files are read on the pool,
// as an asynchronous store would, so that reads of many keys overlap.
class DirectoryStorage : public ReadableStorage {
public:
    explicit DirectoryStorage(std::filesystem::path root) : root_(std::move(root)) {}
    Task<std::optional<SharedBytes>> get(std::string key) override {
        auto p = root_ / key;
        auto out = std::make_shared<std::optional<SharedBytes>>();
        std::function<void()> work = [p, out] {
            if (std::filesystem::is_regular_file(p)) *out = std::make_shared<const Bytes>(read_file(p));
        };
        co_await zelto::zarr::run_on_pool(std::move(work));
        co_return std::move(*out);
    }
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                  std::vector<ByteRange> ranges) override {
        auto p = root_ / key;
        if (!std::filesystem::is_regular_file(p)) co_return std::nullopt;
        Bytes all = read_file(p);
        std::vector<RangeResult> out;
        for (auto& r : ranges) out.emplace_back(slice(all, r));
        co_return out;
    }

private:
    std::filesystem::path root_;
};

// Loads every file under a directory into a memory storage.
inline std::shared_ptr<MemoryStorage> memory_copy(const std::filesystem::path& root, const std::string& under = "") {
    auto s = std::make_shared<MemoryStorage>();
    for (auto& e : std::filesystem::recursive_directory_iterator(root / under)) {
        if (!e.is_regular_file()) continue;
        s->put(std::filesystem::relative(e.path(), root).generic_string(), read_file(e.path()));
    }
    return s;
}

// Runs a fixture script of tests/cpp (`script OUT_DIR`) into a new temporary
// directory whose name begins with `prefix`; the directory is removed when
// the process ends.
inline std::filesystem::path write_fixtures(const std::string& script, const std::string& prefix) {
    struct Dirs {
        std::vector<std::filesystem::path> list;
        ~Dirs() {
            std::error_code ec;
            for (const auto& d : list) std::filesystem::remove_all(d, ec);
        }
    };
    static Dirs dirs;
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dirs.list.emplace_back(tmpl);
    std::string cmd = std::string("\"") + ZD_TEST_PYTHON + "\" \"" + ZD_SOURCE_DIR + "/tests/cpp/" + script + "\" \"" +
                      tmpl + "\" 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + " failed: " + cmd);
    return std::filesystem::path(tmpl);
}

// The fixture directory, written once per test run by zarr_fixtures.py.
inline const std::filesystem::path& fixture_dir() {
    static const std::filesystem::path dir = write_fixtures("zarr_fixtures.py", "zelto_zarr_fixtures_");
    return dir;
}

// Runs a coroutine on a private single-threaded context: every step of it,
// and so every memo lookup, happens on the caller's own thread.
template <class T>
T run_here(Task<T> t) {
    asio::io_context ctx;
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(ctx, std::move(t), [&](std::exception_ptr e, T v) {
        if (e) err = e;
        else out.emplace(std::move(v));
    });
    ctx.run();
    if (err) std::rethrow_exception(err);
    return std::move(*out);
}

}  // namespace zarr_test
