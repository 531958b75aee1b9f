/*
 * Holds the global status text and numbers; state_format always writes into the one shared buffer,
 * so a new message overwrites the text state_msg showed before.
 */
#include <common/states.h>

extern "C" {
char *state_msg = nullptr;
char state_buffer[STATE_BUFFER_SIZE] = {};
int state_no = 0;
int intern_error_num = 0;
}

#include <common/states_format.hpp>
#include <common/utils/string.h>

#include <cstdarg>
#include <cstdio>

namespace zel {

void state_format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(state_buffer, xsnsize(sizeof state_buffer), fmt, ap);
    va_end(ap);
    state_msg = state_buffer;
}

} // namespace zel
