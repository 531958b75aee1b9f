#ifndef TOOLS_PLUGIN_CHECK_TEXT_HPP
#define TOOLS_PLUGIN_CHECK_TEXT_HPP

// The host's text escaping, under the checker's names.

#include "protocol.hpp"

#include <host/text.hpp>

namespace zel::plugin_check {

using host::duration_text;
using host::failure_text;
using host::format;
using host::printable;

// A detail line fills a record's text.
static_assert(host::detail_line_size == detail_size);

} // namespace zel::plugin_check

#endif
