#include "zelto_zarr/host_storage.hpp"

#include <mutex>

namespace zelto::zarr {

namespace {
std::mutex g_opener_mu;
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
}  // namespace

void set_host_storage_opener(HostStorageOpener opener) {
    std::lock_guard<std::mutex> lk(g_opener_mu);
    if (g_opener) {
        *g_opener = std::move(opener);
    } else {
        g_opener = new HostStorageOpener(std::move(opener));
    }
}

std::shared_ptr<ReadableStorage> get_storage(const ViewParams& view, const std::string& name) {
    HostStorageOpener opener;
    {
        std::lock_guard<std::mutex> lk(g_opener_mu);
        if (g_opener) opener = *g_opener;
    }
    if (!opener) return std::make_shared<NoHostStorage>();
    return opener(view.get_store(name), view.host);
}

}  // namespace zelto::zarr
