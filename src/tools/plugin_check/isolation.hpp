#ifndef TOOLS_PLUGIN_CHECK_ISOLATION_HPP
#define TOOLS_PLUGIN_CHECK_ISOLATION_HPP

// The host's isolation, under the checker's names.

#include <host/isolation.hpp>

namespace zel::plugin_check {

using host::captured_output;
using host::catch_termination;
using host::channel_loss;
using host::child_body;
using host::child_reader;
using host::child_status;
using host::end_by_signal;
using host::foreign_reader;
using host::isolation_settings;
using host::run_isolated;
using host::send_to_parent;
using host::settle_message;
using host::settle_output;
using host::termination_signal;

// How a child's end names this program.
constexpr const char *host_name = "the checker";

} // namespace zel::plugin_check

#endif
