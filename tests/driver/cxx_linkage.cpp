// A plugin written in C++ that forgot extern "C": its operations are exported under mangled names.
#include <common/states.h>
#include <common/types/generic.h>

#define CXX_EXPORT __attribute__((visibility("default")))

CXX_EXPORT state_t energy_init(void **c);
CXX_EXPORT state_t energy_datasize(size_t *size);

state_t energy_init(void **c) {
    *c = nullptr;
    return ST_SUCCESS;
}

state_t energy_datasize(size_t *size) {
    *size = 8;
    return ST_SUCCESS;
}
