#pragma once
#include "zelto_bindings/py.hpp"

namespace zelto::bindings {
// Creates the sink that forwards log records to Python `logging` and installs
// it process-wide with the Debug ceiling.  Interpreter attached.  Returns false
// with a Python error set on failure.
bool install_python_log_sink();
}  // namespace zelto::bindings
