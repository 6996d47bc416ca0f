#include "zelto_core/cache.hpp"

#include <atomic>
#include <cstdlib>

namespace zelto::cache {

namespace {
constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

std::uint64_t fnv(const void* data, std::size_t size, std::uint64_t h = kFnvOffset) {
    auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
    return h;
}

std::size_t read_budget() {
    if (const char* env = std::getenv("ZELTO_DERAD_MEMO_BUDGET")) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(env, &end, 10);
        if (end != env && *end == '\0') return static_cast<std::size_t>(v);
    }
    return std::size_t{512} << 20;
}
}  // namespace

std::size_t MemoKeyHash::operator()(const MemoKey& k) const noexcept {
    std::uint64_t h = kFnvOffset;
    for (const auto& s : k) {
        std::uint64_t n = s.size();
        h = fnv(&n, sizeof n, h);  // lengths keep ["ab", ""] apart from ["a", "b"]
        h = fnv(s.data(), s.size(), h);
    }
    return static_cast<std::size_t>(h);
}

std::string digest(const void* data, std::size_t size) {
    static const char* hex = "0123456789abcdef";
    std::uint64_t h = fnv(data, size);
    std::uint64_t n = size;
    h = fnv(&n, sizeof n, h);
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
    return out;
}

std::string digest(std::string_view text) { return digest(text.data(), text.size()); }

std::uint64_t next_batch() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::size_t memo_budget() {
    static const std::size_t budget = read_budget();
    return budget;
}

}  // namespace zelto::cache
