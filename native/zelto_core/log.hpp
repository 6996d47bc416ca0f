// The engine's log facade.  Records go to the sink installed by the Python
// module (Python `logging`); until one is installed they are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelto::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;   // "zelto_core::bindings::python"
    std::string_view message;
    const char* file = nullptr;
    unsigned line = 0;
};

using Sink = std::function<void(const Record&)>;

// Installs the process-wide sink; false when one is installed already.
bool set_sink(Sink sink);

// The process-wide maximum level: records more verbose than it are dropped
// before they reach the sink.  Off until the module installs its sink.
void set_max_level(Level level);
Level max_level();

// Forwards one record (any thread).
void emit(Level level, std::string_view target, std::string_view message, const char* file = nullptr,
          unsigned line = 0);

// Warns on the logger of `target` that the environment variable `name` holds
// `value`, which is not `wanted`, so that `kept` holds instead: "{name} is
// \"{value}\", which is not {wanted}; {kept}".  Every setting read from the
// environment says so this way when it cannot use what it was given.
void warn_ignored_setting(std::string_view target, std::string_view name, std::string_view value,
                          std::string_view wanted, std::string_view kept);

}  // namespace zelto::log

namespace zelto::python {
// Writes one info record with the target "zelto_core::bindings::python".
void log_info(std::string_view text);
// The same at debug level: for what only someone looking for it needs.
void log_debug(std::string_view text);
// Writes one warning record with the same target.
void log_warn(std::string_view text);
}  // namespace zelto::python
