#ifndef TOOLS_PLUGIN_CHECK_FAILURE_HPP
#define TOOLS_PLUGIN_CHECK_FAILURE_HPP

// The host's failure type, under the checker's names.

#include <host/failure.hpp>

namespace zel::plugin_check {

using host::expected;
using host::failure;
using host::status;

} // namespace zel::plugin_check

#endif
