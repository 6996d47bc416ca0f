/*
 * Passes log records to a single process-wide sink, filtered by a level that starts at Off. The
 * level is atomic and is tested before the lock is taken, so dropped records cost little.
 */
#include "zelto_core/log.hpp"

#include <atomic>
#include <mutex>

#include "zelto_core/per_process.hpp"

namespace zelto::log {

namespace {
std::atomic<int> g_max{static_cast<int>(Level::Off)};
rt::ProcessMutex g_sink_mu{"log sink"};
Sink* g_sink = nullptr;  // never freed: records may arrive until the process ends
}  // namespace

bool set_sink(Sink sink) {
    std::lock_guard<rt::ProcessMutex> lk(g_sink_mu);
    // The first sink stays for good; a later one is discarded.
    if (g_sink) return false;
    g_sink = new Sink(std::move(sink));
    return true;
}

void set_max_level(Level level) { g_max.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max.load()); }

void emit(Level level, std::string_view target, std::string_view message, const char* file, unsigned line) {
    // Off is 0 and so never exceeds the maximum, which is why it needs its own test.
    if (static_cast<int>(level) > g_max.load() || level == Level::Off) return;
    Sink* sink;
    {
        // Only the pointer is read under the lock. The sink runs outside it, so a sink that logs
        // does not deadlock, and the pointer stays valid because it is never replaced.
        std::lock_guard<rt::ProcessMutex> lk(g_sink_mu);
        sink = g_sink;
    }
    if (sink) (*sink)(Record{level, target, message, file, line});
}

void warn_ignored_setting(std::string_view target, std::string_view name, std::string_view value,
                          std::string_view wanted, std::string_view kept) {
    std::string text(name);
    text += " is \"";
    text += value;
    text += "\", which is not ";
    text += wanted;
    text += "; ";
    text += kept;
    // The record only views this local text, so a sink that keeps messages must copy them.
    emit(Level::Warn, target, text);
}

}  // namespace zelto::log

namespace zelto::python {
namespace {
void write(log::Level level, std::string_view text) {
    if (static_cast<int>(log::max_level()) < static_cast<int>(level)) return;
    log::emit(level, "zelto_core::bindings::python", text, __FILE__, __LINE__);
}
}  // namespace

void log_info(std::string_view text) { write(log::Level::Info, text); }
void log_debug(std::string_view text) { write(log::Level::Debug, text); }
void log_warn(std::string_view text) { write(log::Level::Warn, text); }
}  // namespace zelto::python
