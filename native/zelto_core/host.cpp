#include "zelto_core/host.hpp"

#include <mutex>

namespace zelto::host {

namespace {
std::mutex g_font_source_mu;
// Never freed: text layers may read fonts until the process ends.
std::shared_ptr<FontSource>* g_font_source = nullptr;
}  // namespace

void set_font_source(std::shared_ptr<FontSource> source) {
    std::lock_guard<std::mutex> lk(g_font_source_mu);
    if (g_font_source) {
        *g_font_source = std::move(source);
    } else {
        g_font_source = new std::shared_ptr<FontSource>(std::move(source));
    }
}

std::shared_ptr<FontSource> font_source() {
    std::lock_guard<std::mutex> lk(g_font_source_mu);
    return g_font_source ? *g_font_source : nullptr;
}

}  // namespace zelto::host
