#include "zelto_zarr/host_storage.hpp"

#include <mutex>

#include "zelto_core/per_process.hpp"
#include "zelto_zarr/metadata_reads.hpp"

namespace zelto::zarr {

namespace {
rt::ProcessMutex g_opener_mu{"store opener"};
// Never freed: calls may open stores until the process ends.
HostStorageOpener* g_opener = nullptr;

// The reader of a process that has no host store reader.
class NoHostStorage final : public ReadableStorage {
public:
    Task<std::optional<SharedBytes>> get(std::string) override {
        throw Error(kMessage);
        co_return std::nullopt;
    }
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string, std::vector<ByteRange>) override {
        throw Error(kMessage);
        co_return std::nullopt;
    }
    Task<std::optional<std::uint64_t>> size_key(std::string) override {
        throw Error(kMessage);
        co_return std::nullopt;
    }
    bool supports_get_partial() const override { return true; }

private:
    static constexpr const char* kMessage = "no host store reader is installed";
};

// The reader of a call whose time limit is zero: the limit has passed before
// any store could answer, so every read is refused at once.  The
// call's loads still run to their end and complete when everything they need
// is in the memo (see `within_limit`).
class ZeroLimitStorage final : public ReadableStorage {
public:
    explicit ZeroLimitStorage(std::shared_ptr<ReadableStorage> inner) : inner_(std::move(inner)) {}
    Task<std::optional<SharedBytes>> get(std::string) override {
        throw TimeLimitPassed{};
        co_return std::nullopt;
    }
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string, std::vector<ByteRange>) override {
        throw TimeLimitPassed{};
        co_return std::nullopt;
    }
    Task<std::optional<std::uint64_t>> size_key(std::string) override { co_return std::nullopt; }
    bool supports_get_partial() const override { return inner_->supports_get_partial(); }

private:
    std::shared_ptr<ReadableStorage> inner_;
};
}  // namespace

void set_host_storage_opener(HostStorageOpener opener) {
    std::lock_guard<rt::ProcessMutex> lk(g_opener_mu);
    if (g_opener) {
        *g_opener = std::move(opener);
    } else {
        g_opener = new HostStorageOpener(std::move(opener));
    }
}

std::shared_ptr<ReadableStorage> get_storage(const ViewParams& view, const std::string& name) {
    HostStorageOpener opener;
    {
        std::lock_guard<rt::ProcessMutex> lk(g_opener_mu);
        if (g_opener) opener = *g_opener;
    }
    if (!opener) return std::make_shared<NoHostStorage>();
    std::shared_ptr<ReadableStorage> storage = opener(view.get_store(name), view.host);
    // Every layer of the call reads the store's metadata documents through the
    // call's one record of them.
    std::shared_ptr<SharedReads> metadata =
        view.host ? view.host->shared<SharedReads>("zarr metadata\n" + name) : std::make_shared<SharedReads>();
    storage = std::make_shared<MetadataOnceStorage>(std::move(storage), std::move(metadata));
    if (view.load_time_limit().count() <= 0) return std::make_shared<ZeroLimitStorage>(std::move(storage));
    return storage;
}

}  // namespace zelto::zarr
