#ifndef TOOLS_PLUGIN_CHECK_GUARDED_BUFFER_HPP
#define TOOLS_PLUGIN_CHECK_GUARDED_BUFFER_HPP

// The host's guarded buffer, by the names the checker's stages use.

#include <host/guarded_buffer.hpp>

namespace zel::plugin_check {

using host::describe_stray;
using host::guarded_buffer;
using host::stray_write;

} // namespace zel::plugin_check

#endif
