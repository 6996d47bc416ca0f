// The store bridge is written in two languages: what the engine assumes of the
// host store module (the names it calls, the readiness codes and the retry
// count) is checked here against the module's own source.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "embedded_python.hpp"
#include "zelto_bindings/host_store.hpp"
#include "zelto_core/process_life.hpp"

using namespace zelto;

namespace {

// The module from the source tree, under a name of its own (other tests
// install a fake under the real name).
void load_store_module() {
    ztest::run_python(
        "import importlib.util as _u\n"
        "_spec = _u.spec_from_file_location('zd_store_module', '" ZD_SOURCE_DIR "/python/zelto_derad/zarr.py')\n"
        "store_module = _u.module_from_spec(_spec)\n"
        "_spec.loader.exec_module(store_module)\n");
}

std::string eval(const std::string& expr) { return ztest::eval_python(expr.c_str()); }

}  // namespace

TEST(HostStoreModule, ReadinessCodesAreTheEnginesAnswers) {
    load_store_module();
    EXPECT_EQ(eval("store_module.PENDING"), std::to_string(static_cast<int>(python::ZarrPeekResult::Pending)));
    EXPECT_EQ(eval("store_module.READY"), std::to_string(static_cast<int>(python::ZarrPeekResult::Ready)));
    EXPECT_EQ(eval("store_module.UNAVAILABLE"), std::to_string(static_cast<int>(python::ZarrPeekResult::Unavailable)));
}

TEST(HostStoreModule, TheFunctionsTheEngineCallsAreTheModulesOwn) {
    load_store_module();
    std::set<std::string> called;
    for (const char* name : python::host_names::kFunctions) {
        called.insert(name);
        EXPECT_EQ(eval(std::string("callable(getattr(store_module, '") + name + "', None))"), "True") << name;
    }
    // Every function of the protocol the module offers is one the engine calls.
    std::string listed = "[";
    for (const std::string& name : called) listed += "'" + name + "', ";
    listed += "]";
    EXPECT_EQ(eval("sorted(n for n in dir(store_module) if n.startswith('zarr_get'))"), eval(listed));
    EXPECT_EQ(std::string("zelto_derad.zarr"), python::host_names::kModule);
    // What the engine finds there besides the protocol: the variable through
    // which a call hands the store it took, and the functions it calls.
    EXPECT_EQ(eval(std::string("type(getattr(store_module, '") + python::host_names::kPinnedStore +
                   "', None)).__name__"),
              "ContextVar");
    EXPECT_EQ(eval(std::string("callable(getattr(store_module, '") + python::host_names::kTellRegistered + "', None))"),
              "True");
}

TEST(HostStoreModule, RetriesAreTheEnginesFigure) {
    load_store_module();
    EXPECT_EQ(eval("store_module._HANDOVER_ATTEMPTS"), std::to_string(rt::kMemoryAttempts));
}
