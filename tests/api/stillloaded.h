#pragma once

// For programs that load and unload the shipped library themselves; they are
// built knowing the files of both its shared objects.

#include <dlfcn.h>

namespace tvx::test {

// The library, or the core library it loads with it, is still loaded.
inline bool stillLoaded()
{
    for (const char *file : {TVX_LIBRARY_FILE, TVX_CORE_LIBRARY_FILE}) {
        void *const handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
        if (handle != nullptr) {
            dlclose(handle);
            return true;
        }
    }
    return false;
}

} // namespace tvx::test
