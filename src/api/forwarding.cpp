// The library that programs load: each exported function passes its call on
// to the core library, which holds the code, the process object and every
// thread. This library holds no state and starts no thread, so that it can go
// when the program unloads it while the core stays for the threads an unload
// gave up on (src/CMakeLists.txt tells more).
#include "api/corefunctions.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

using tevrix::device::library::detail::CoreFunctions;

const CoreFunctions &core() { return *tvx_core_functions(); }

template <typename Function>
struct ResultOf;
template <typename R, typename... Args>
struct ResultOf<R(Args...)> {
    using type = R;
};

// A reference on the core, besides the one this library's own dependency on
// it holds: given back at this library's end only when nothing of the core
// runs any more, so that the core goes with this library then, and stays
// loaded otherwise.
#if defined(_WIN32)
using CoreModule = HMODULE;
CoreModule holdCore()
{
    HMODULE module = nullptr;
    const auto *const address = reinterpret_cast<LPCWSTR>(&tvx_core_functions);
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module) ? module : nullptr;
}
void releaseCore(CoreModule module) { FreeLibrary(module); }
#else
using CoreModule = void *;
CoreModule holdCore()
{
    Dl_info found{};
    if (dladdr(reinterpret_cast<void *>(&tvx_core_functions), &found) == 0 || found.dli_fname == nullptr) {
        return nullptr;
    }
    return dlopen(found.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}
void releaseCore(CoreModule module) { dlclose(module); }
#endif

// Built when this library is loaded, destroyed at its end: when the program
// unloads it, or the process ends. Another copy of this library, loaded from
// another directory (a plugin that brings its own), shares the core: the
// core counts the libraries that hold it.
class CoreHold {
public:
    CoreHold() : m_module(holdCore()) { core().hold(); }
    ~CoreHold()
    {
        // Runs before anything of the core goes: the last library's end
        // unloads the process object, and the core goes with it only if that
        // completed.
        if (core().letGo() && m_module != nullptr) {
            releaseCore(m_module);
        }
    }
    CoreHold(const CoreHold &) = delete;
    CoreHold &operator=(const CoreHold &) = delete;

private:
    CoreModule m_module;
};

const CoreHold coreHold;

} // namespace

extern "C" {

#define TVX_FORWARD(name, parameters, arguments)                                                                      \
    ResultOf<decltype(::name)>::type name parameters { return core().name arguments; }
TVX_C_FUNCTIONS(TVX_FORWARD)
#undef TVX_FORWARD

#define TVX_FORWARD_RECORD_FREE(name, Type)                                                                           \
    void tevrix_free_##name(Type *record) { core().tevrix_free_##name(record); }
#define TVX_FORWARD_RECORD(name, Type, accessor)                                                                      \
    tevrix_error_code tevrix_create_##name(Type **record) { return core().tevrix_create_##name(record); }            \
    TVX_FORWARD_RECORD_FREE(name, Type)
#define TVX_FORWARD_COUNTED_RECORD(name, Type, accessor)                                                              \
    tevrix_error_code tevrix_create_##name(Type **record, uint32_t count)                                             \
    {                                                                                                                 \
        return core().tevrix_create_##name(record, count);                                                            \
    }                                                                                                                 \
    TVX_FORWARD_RECORD_FREE(name, Type)
TVX_RECORD_KINDS(TVX_FORWARD_RECORD, TVX_FORWARD_COUNTED_RECORD)
#undef TVX_FORWARD_COUNTED_RECORD
#undef TVX_FORWARD_RECORD
#undef TVX_FORWARD_RECORD_FREE

} // extern "C"
