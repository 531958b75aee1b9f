#include <common/system/symplug.h>

#include <common/states_format.hpp>

#include <cstring>
#include <dlfcn.h>

namespace {

state_t load(char *path, void **calls, const char **names, uint n, int flags) {
    void *handle = dlopen(path, flags);
    if (handle == nullptr) {
        // Copied: the loader's own text is freed by its next dlerror(), which a later open makes.
        const char *text = dlerror();
        zel::state_format("%s", text != nullptr ? text : "cannot open shared object");
        return ST_ERROR;
    }
    return symplug_join(handle, calls, names, n);
}

} // namespace

extern "C" {

state_t symplug_join(void *handle, void **calls, const char **names, uint n) {
    // A stale error from an earlier call would otherwise void the first lookup.
    dlerror();
    for (uint i = 0; i < n; ++i) {
        // The handle, never RTLD_DEFAULT: the executable exports names equal to plugin operations.
        void *sym = dlsym(handle, names[i]);
        if (dlerror() != nullptr)
            sym = nullptr;
        // calls may be a record of function pointers: store bytes, not through a void * lvalue.
        std::memcpy(calls + i, &sym, sizeof sym);
    }
    return ST_SUCCESS;
}

state_t symplug_open(char *path, void **calls, const char **names, uint n) {
    // RTLD_NOW: an unresolved plugin symbol fails here, not in the middle of a run.
    return load(path, calls, names, n, RTLD_NOW | RTLD_GLOBAL);
}

state_t symplug_open_flags(char *path, void **calls, const char **names, uint n, int flags) {
    return load(path, calls, names, n, flags);
}

state_t symplug_test(void **calls, uint n) {
    for (uint i = 0; i < n; ++i) {
        void *entry;
        std::memcpy(&entry, calls + i, sizeof entry);
        if (entry == nullptr)
            return ST_ERROR;
    }
    return ST_SUCCESS;
}

} // extern "C"
