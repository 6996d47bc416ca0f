#include "zelto_zarr/anndata/shared_reads.hpp"

#include <functional>

#include "zelto_zarr/anndata/adata_io.hpp"

namespace zelto::zarr::anndata {

void SharedReads::finish(const std::string& key, const std::shared_ptr<Entry>& e, std::shared_ptr<const void> value,
                         std::size_t bytes, std::exception_ptr error) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = entries_.find(key);
        const bool listed = it != entries_.end() && it->second == e;
        e->value = std::move(value);
        e->error = std::move(error);
        if (e->value && listed) {
            e->done = true;
            e->bytes = bytes;
            if (bytes <= budget_) {
                order_.push_front(key);
                e->lru = order_.begin();
                e->kept = true;
                bytes_ += bytes;
                while (bytes_ > budget_ && !order_.empty()) {
                    auto last = entries_.find(order_.back());
                    bytes_ -= last->second->bytes;
                    last->second->kept = false;
                    entries_.erase(last);
                    order_.pop_back();
                }
            } else {
                entries_.erase(it);
            }
        } else if (listed) {
            entries_.erase(it);
        }
    }
    e->ready->set();
}

std::size_t SharedReads::loads() const {
    std::lock_guard<std::mutex> lk(mu_);
    return loads_;
}

std::size_t SharedReads::shared_hits() const {
    std::lock_guard<std::mutex> lk(mu_);
    return hits_;
}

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
    co_return *a;
}

}  // namespace zelto::zarr::anndata
