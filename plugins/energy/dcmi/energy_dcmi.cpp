// energy_dcmi: the node's energy from its BMC, through DCMI "Get Power Reading" (FreeIPMI).
//
// The BMC gives power, not energy: energy_init connects and takes a first reading, then the
// periodic monitor polls the BMC every ENERGY_DCMI_PERIOD_MS on its own thread and integrates the
// watts over the monotonic clock by the trapezoid rule (power_integrator.hpp). energy_dc_read
// hands out the integrated energy, carried on at the last power up to the present, without I/O.
// A failed poll (power measurement not active, a bad completion code, a lost session) makes
// energy_dc_read fail with the BMC's text until a poll succeeds again; after anything but a
// completion code the next poll opens a new session. A poll blocks the monitor thread for at most
// the session timeout (5 s).
//
// In-band by default: the kernel's IPMI device (/dev/ipmi0), or another system interface that
// FreeIPMI finds. Out-of-band over IPMI 2.0 (LAN+, cipher suite 3) when ENERGY_DCMI_HOST is set.
// Environment:
//   ENERGY_DCMI_HOST           host or host:port of the BMC (port 623 by default); %n stands for
//                              the node's name (SLURMD_NODENAME, else the host name), %% for %
//   ENERGY_DCMI_USER           its user name (default: the null user)
//   ENERGY_DCMI_PASSWORD_FILE  a file holding the password (at most 20 bytes, one trailing newline
//                              ignored): a regular file of this process's user that its group and
//                              others may not read; a FIFO, a device or a symbolic link is refused
//   ENERGY_DCMI_PRIVILEGE      user, operator or admin (default admin)
//   ENERGY_DCMI_WORKAROUNDS    FreeIPMI's LAN+ workarounds, comma separated: authcap, intel20,
//                              supermicro20, sun20, opensesspriv, integritycheckvalue,
//                              nochecksumcheck
//   ENERGY_DCMI_PERIOD_MS      the poll period, 100 to 3600000 ms in ticks of 100 ms (default 1000)
//   ENERGY_DCMI_MAX_W          the most the node draws (max_power_w), watts from 0 to 65535, the
//                              range of a reading: its supplies' rating, which DCMI does not give
//                              (default twice the power limit the BMC holds active, which the
//                              node may pass for the limit's correction time; else 0, unknown)
// The password is never taken from the environment or a command line and never written out. It
// lives in a page of its own that core dumps leave out, wiped before the page is given back.
//
// Sample, 8-byte unsigned words (32 bytes): the energy in millijoules since energy_init, the
// monotonic clock in milliseconds at the read, the last reading in milliwatts, and its age in
// milliseconds. Unit: millijoules (1000 per joule). energy_dc_time_read also gives the clock in
// milliseconds. energy_to_str writes at most 512 bytes.
//
// energy_source_info: the node at the wall. A BMC's DCMI reading is the power its supplies draw at
// their input (DCMI's system power, losses included), so node_ac, integrated by us; the window is
// the statistics reporting period of the BMC's reply, the source period our poll period. The age
// is that of our last good poll plus, where the BMC's time stamp agrees with our clock within a
// minute, how old the BMC's reading was then: a BMC whose clock is unset (0) or elsewhere adds
// nothing. A BMC that says its measurement is not active sets ENERGY_SOURCE_INACTIVE. A reading
// above the most power (ENERGY_DCMI_MAX_W) fails energy_init, or the reads until a poll reads a plausible
// one, with why.
//
// energy_datasize, energy_accumulated, energy_to_str and energy_data_is_null receive no context:
// they use the instance that energy_init set up, one per process. The host must have started the
// periodic monitor (monitor_init) before energy_init. A context serves one thread at a time.

#include <metrics/energy/energy_plugin.h>

#include "../common/bmc_access.hpp"
#include "../common/plugin_adapter.hpp"
#include "../common/plugin_support.hpp"
#include "../common/power_integrator.hpp"

#include <freeipmi/freeipmi.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t message_size = 2048;
constexpr size_t sample_words = 4;
constexpr uint mj_per_j = 1000;
constexpr int default_period_ms = 1000;
constexpr int min_period_ms = 100;
constexpr int max_period_ms = 3600000;
constexpr unsigned session_timeout_ms = 5000;
constexpr unsigned retransmission_timeout_ms = 1000;
constexpr uint8_t cipher_suite = 3;
constexpr size_t to_str_size = 512;
constexpr size_t max_password = IPMI_2_0_MAX_PASSWORD_LENGTH;
constexpr size_t max_user = IPMI_MAX_USER_NAME_LENGTH;
// host:port, far beyond any real name.
constexpr size_t max_host = 255;
constexpr uint8_t measurement_active = IPMI_DCMI_POWER_READING_STATE_POWER_MEASUREMENT_ACTIVE;
constexpr const char *default_port = "623";
// A BMC time stamp further from our clock than this is a clock that differs, not an age.
constexpr long max_bmc_lag_ms = 60000;
constexpr long bmc_ahead_ms = 2000;
// A reading is 16 bits of watts.
constexpr double max_reading_w = 65535;
// Of the BMC's active power limit, the most the node draws unless ENERGY_DCMI_MAX_W says.
constexpr double limit_multiple = 2.0;

struct named_flag {
    const char *name;
    unsigned value;
};

constexpr named_flag workaround_names[] = {
    {"authcap", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_AUTHENTICATION_CAPABILITIES},
    {"intel20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION},
    {"supermicro20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUPERMICRO_2_0_SESSION},
    {"sun20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION},
    {"opensesspriv", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE},
    {"integritycheckvalue", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NON_EMPTY_INTEGRITY_CHECK_VALUE},
    {"nochecksumcheck", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK},
};

constexpr named_flag privilege_names[] = {
    {"user", IPMI_PRIVILEGE_LEVEL_USER},
    {"operator", IPMI_PRIVILEGE_LEVEL_OPERATOR},
    {"admin", IPMI_PRIVILEGE_LEVEL_ADMIN},
};

struct settings_t {
    bool out_of_band = false;
    char host[max_host + 1] = {};
    char user[max_user + 1] = {};
    bmc_password pw;
    uint8_t privilege = IPMI_PRIVILEGE_LEVEL_ADMIN;
    const char *privilege_name = "admin";
    unsigned workarounds = 0;
    int period_ms = default_period_ms;
    double max_power_w = -1; // ENERGY_DCMI_MAX_W, -1 when unset
};

struct context_t {
    settings_t settings;
    ipmi_ctx_t ipmi = nullptr; // the poller's: energy_init's thread, then the monitor thread
    fiid_obj_t reply = nullptr;
    ipmi_driver_type_t inband_type = IPMI_DEVICE_UNKNOWN;
    power_integrator power;
    monitor_poll poll;
    char bmc[max_host + 64] = {};      // the BMC as messages name it
    char origin[max_host + 16] = {};   // and as energy_source_info names it
    char poll_text[message_size] = {}; // the poller's scratch for failure texts
    // From the last reply, for energy_source_info on any thread.
    std::atomic<ulong> window_ms{0};
    std::atomic<long> bmc_lag_ms{-1};
    std::atomic<bool> inactive{false};
};

message_buffer<message_size> fail("energy_dcmi");
message_buffer<message_size> fail_init("energy_dcmi");

bool parse_flag_list(const char *text, const named_flag *table, size_t n, unsigned *flags, char *bad,
                     size_t bad_size) {
    unsigned v = 0;
    comma_list items(text);
    const char *item = nullptr;
    size_t len = 0;
    while (items.next(item, len)) {
        bool known = len == 0;
        for (size_t i = 0; i < n && !known; ++i)
            if (item_is(item, len, table[i].name, true)) {
                v |= table[i].value;
                known = true;
            }
        if (!known) {
            std::snprintf(bad, bad_size, "%.*s", static_cast<int>(len), item);
            return false;
        }
    }
    *flags = v;
    return true;
}

// The password from the file ENERGY_DCMI_PASSWORD_FILE names (bmc_access.hpp).
state_t read_password(const char *path, settings_t &s) {
    return read_password_file(fail_init, "energy_dcmi", "ENERGY_DCMI_PASSWORD_FILE", path, max_password,
                              s.pw);
}

// ENERGY_DCMI_HOST with %n and %% replaced, into s.host.
state_t expand_host(const char *text, settings_t &s) {
    return expand_host(fail_init, "energy_dcmi", "ENERGY_DCMI_HOST", text, s.host, max_host);
}

state_t configure(settings_t &s) {
    const char *period = std::getenv("ENERGY_DCMI_PERIOD_MS");
    if (period != nullptr) {
        double v = 0;
        if (!parse_figure(period, max_period_ms, &v) || v < min_period_ms || v != std::floor(v))
            return fail_init(
                "energy_dcmi: ENERGY_DCMI_PERIOD_MS=\"%s\" is not a whole number of milliseconds "
                "from %d to %d",
                period, min_period_ms, max_period_ms);
        s.period_ms = static_cast<int>(v);
    }
    if (const char *w = std::getenv("ENERGY_DCMI_MAX_W");
        w != nullptr && !parse_figure(w, max_reading_w, &s.max_power_w))
        return fail_init("energy_dcmi: ENERGY_DCMI_MAX_W=\"%s\" is not a power in watts from 0 to %.0f", w,
                         max_reading_w);

    const char *host = std::getenv("ENERGY_DCMI_HOST");
    if (host == nullptr || host[0] == '\0')
        return ST_SUCCESS;
    s.out_of_band = true;
    if (state_t st = expand_host(host, s); st != ST_SUCCESS)
        return st;

    if (const char *user = std::getenv("ENERGY_DCMI_USER"); user != nullptr) {
        if (std::strlen(user) > max_user)
            return fail_init("energy_dcmi: ENERGY_DCMI_USER is longer than the %zu characters IPMI allows",
                             max_user);
        std::snprintf(s.user, sizeof s.user, "%s", user);
    }
    if (const char *priv = std::getenv("ENERGY_DCMI_PRIVILEGE"); priv != nullptr && priv[0] != '\0') {
        bool known = false;
        for (const auto &p : privilege_names)
            if (strcasecmp(p.name, priv) == 0) {
                s.privilege = static_cast<uint8_t>(p.value);
                s.privilege_name = p.name;
                known = true;
            }
        if (!known)
            return fail_init("energy_dcmi: ENERGY_DCMI_PRIVILEGE=\"%s\" is none of user, operator, admin",
                             priv);
    }
    if (const char *w = std::getenv("ENERGY_DCMI_WORKAROUNDS"); w != nullptr) {
        char bad[64];
        if (!parse_flag_list(w, workaround_names, std::size(workaround_names), &s.workarounds, bad,
                             sizeof bad))
            return fail_init(
                "energy_dcmi: ENERGY_DCMI_WORKAROUNDS: unknown workaround \"%s\" (known: authcap, "
                "intel20, supermicro20, sun20, opensesspriv, integritycheckvalue, nochecksumcheck)",
                bad);
    }
    if (const char *file = std::getenv("ENERGY_DCMI_PASSWORD_FILE"); file != nullptr && file[0] != '\0')
        return read_password(file, s);
    return ST_SUCCESS;
}

const char *driver_name(ipmi_driver_type_t type) {
    switch (type) {
    case IPMI_DEVICE_OPENIPMI:
        return "the kernel's IPMI device";
    case IPMI_DEVICE_KCS:
        return "KCS";
    case IPMI_DEVICE_SSIF:
        return "SSIF";
    case IPMI_DEVICE_SUNBMC:
        return "the Sun BMC device";
    case IPMI_DEVICE_INTELDCMI:
        return "the Intel DCMI device";
    default:
        return "a system interface";
    }
}

// What to check after a failed session, for the errors a setting can cause.
const char *hint(int errnum, const settings_t &s) {
    switch (errnum) {
    case IPMI_ERR_USERNAME_INVALID:
        return "; check ENERGY_DCMI_USER";
    case IPMI_ERR_PASSWORD_INVALID:
        return s.pw.from_file ? "; check the password in the file ENERGY_DCMI_PASSWORD_FILE names"
                              : "; ENERGY_DCMI_PASSWORD_FILE is not set, so no password was sent: set it "
                                "to a file holding the user's password";
    case IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT:
        return "; the command needs a higher ENERGY_DCMI_PRIVILEGE (many BMCs want admin)";
    case IPMI_ERR_PRIVILEGE_LEVEL_CANNOT_BE_OBTAINED:
        // Many BMCs refuse the privilege in the session's opening request though the user has it.
        return (s.workarounds & IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE) != 0
                   ? "; the user lacks the privilege ENERGY_DCMI_PRIVILEGE asks for"
                   : "; the BMC may need ENERGY_DCMI_WORKAROUNDS=opensesspriv (many refuse the privilege "
                     "when the session opens, though the user has it), or the user lacks the privilege "
                     "ENERGY_DCMI_PRIVILEGE asks for";
    case IPMI_ERR_CONNECTION_TIMEOUT:
    case IPMI_ERR_SESSION_TIMEOUT:
        return "; check that the BMC answers at ENERGY_DCMI_HOST";
    default:
        return "";
    }
}

void disconnect(context_t &c) {
    if (c.ipmi != nullptr) {
        ipmi_ctx_close(c.ipmi);
        ipmi_ctx_destroy(c.ipmi);
    }
    c.ipmi = nullptr;
}

// Opens a session. False with the reason in c.poll_text.
bool connect(context_t &c) {
    disconnect(c);
    c.ipmi = ipmi_ctx_create();
    if (c.ipmi == nullptr) {
        std::snprintf(c.poll_text, sizeof c.poll_text, "energy_dcmi: %s: cannot create an IPMI context: %s",
                      c.bmc, std::strerror(errno));
        return false;
    }
    const settings_t &s = c.settings;
    if (s.out_of_band) {
        if (ipmi_ctx_open_outofband_2_0(c.ipmi, s.host, s.user[0] != '\0' ? s.user : nullptr,
                                        s.pw.from_file && s.pw.password[0] != '\0' ? s.pw.password : nullptr,
                                        nullptr, 0, s.privilege, cipher_suite, session_timeout_ms,
                                        retransmission_timeout_ms, s.workarounds, IPMI_FLAGS_DEFAULT) < 0) {
            int errnum = ipmi_ctx_errnum(c.ipmi);
            std::snprintf(c.poll_text, sizeof c.poll_text, "energy_dcmi: %s: cannot open a session: %s%s",
                          c.bmc, ipmi_ctx_errormsg(c.ipmi), hint(errnum, s));
            disconnect(c);
            return false;
        }
        return true;
    }
    ipmi_driver_type_t type = IPMI_DEVICE_UNKNOWN;
    int found = ipmi_ctx_find_inband(c.ipmi, &type, 0, 0, 0, nullptr, 0, IPMI_FLAGS_DEFAULT);
    if (found <= 0) {
        std::snprintf(
            c.poll_text, sizeof c.poll_text,
            "energy_dcmi: no in-band BMC found%s%s: load the kernel's IPMI driver (modprobe ipmi_si "
            "ipmi_devintf) and run as root so that /dev/ipmi0 can be opened, or set ENERGY_DCMI_HOST "
            "to reach the BMC over the network",
            found < 0 ? ": " : "", found < 0 ? ipmi_ctx_errormsg(c.ipmi) : "");
        disconnect(c);
        return false;
    }
    c.inband_type = type;
    return true;
}

// How old the BMC's reading is by its time stamp (seconds of the epoch), -1 when its clock and
// ours do not agree well enough to tell.
long bmc_lag(uint64_t stamp) {
    timespec now{};
    if (stamp == 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return -1;
    long lag = (static_cast<long>(now.tv_sec) - static_cast<long>(stamp)) * 1000 + now.tv_nsec / 1000000;
    if (lag < -bmc_ahead_ms || lag > max_bmc_lag_ms)
        return -1;
    return std::max(lag, 0L);
}

// One Get Power Reading. True with the watts; false with the reason in c.poll_text, the session
// closed when it may be lost.
bool read_power(context_t &c, ulong *watts) {
    if (c.ipmi == nullptr && !connect(c))
        return false;
    fiid_obj_clear(c.reply);
    if (ipmi_cmd_dcmi_get_power_reading(c.ipmi, IPMI_DCMI_POWER_READING_MODE_SYSTEM_POWER_STATISTICS, 0,
                                        c.reply) < 0) {
        int errnum = ipmi_ctx_errnum(c.ipmi);
        // A reply with a completion code: the BMC refused, and the session stands.
        uint64_t code = 0;
        if (fiid_obj_get(c.reply, "comp_code", &code) > 0 && code != 0) {
            char text[256] = {};
            if (ipmi_completion_code_strerror_cmd_r(c.reply, IPMI_NET_FN_GROUP_EXTENSION_RS, text,
                                                    sizeof text) < 0)
                std::snprintf(text, sizeof text, "%s", ipmi_ctx_errormsg(c.ipmi));
            std::snprintf(c.poll_text, sizeof c.poll_text, "energy_dcmi: %s refused Get Power Reading: %s%s",
                          c.bmc, text,
                          code == IPMI_COMP_CODE_INSUFFICIENT_PRIVILEGE_LEVEL
                              ? hint(IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT, c.settings)
                              : "");
            return false;
        }
        std::snprintf(c.poll_text, sizeof c.poll_text, "energy_dcmi: %s: Get Power Reading failed: %s%s",
                      c.bmc, ipmi_ctx_errormsg(c.ipmi), hint(errnum, c.settings));
        disconnect(c);
        return false;
    }
    uint64_t current = 0;
    uint64_t state = 0;
    if (fiid_obj_get(c.reply, "current_power", &current) <= 0 ||
        fiid_obj_get(c.reply, "power_reading_state.power_measurement", &state) <= 0) {
        std::snprintf(c.poll_text, sizeof c.poll_text,
                      "energy_dcmi: %s: the Get Power Reading reply is short: %s", c.bmc,
                      fiid_obj_errormsg(c.reply));
        return false;
    }
    c.inactive.store(state != measurement_active, std::memory_order_relaxed);
    if (state != measurement_active) {
        std::snprintf(c.poll_text, sizeof c.poll_text,
                      "energy_dcmi: %s reports that its power measurement is not active (%lu W in the reply "
                      "is not a measurement)",
                      c.bmc, static_cast<ulong>(current));
        return false;
    }
    uint64_t period_ms = 0;
    uint64_t stamp = 0;
    if (fiid_obj_get(c.reply, "statistics_reporting_time_period", &period_ms) <= 0)
        period_ms = 0;
    if (fiid_obj_get(c.reply, "time_stamp", &stamp) <= 0)
        stamp = 0;
    c.window_ms.store(period_ms, std::memory_order_relaxed);
    c.bmc_lag_ms.store(bmc_lag(stamp), std::memory_order_relaxed);
    *watts = current;
    return true;
}

// The power limit the BMC holds active, in W; 0 when none is (a refusal says so) or unknown.
double active_power_limit_w(context_t &c) {
    fiid_obj_t reply = fiid_obj_create(tmpl_cmd_dcmi_get_power_limit_rs);
    if (reply == nullptr)
        return 0;
    uint64_t limit = 0;
    if (ipmi_cmd_dcmi_get_power_limit(c.ipmi, reply) < 0 ||
        fiid_obj_get(reply, "power_limit_requested", &limit) <= 0)
        limit = 0;
    fiid_obj_destroy(reply);
    return static_cast<double>(limit);
}

// The monitor's call: one poll, integrated or reported as the failure.
state_t poll_bmc(void *arg) {
    auto &c = *static_cast<context_t *>(arg);
    c.power.polling(monotonic_ns());
    ulong watts = 0;
    if (!read_power(c, &watts)) {
        c.power.failure("%s", c.poll_text);
        return ST_ERROR;
    }
    // A reading beyond the bound is refused, and the reads say why.
    return c.power.reading(monotonic_ns(), watts * 1000000) ? ST_SUCCESS : ST_ERROR;
}

state_t start(context_t &c, settings_t &settings) {
    c.settings = std::move(settings);
    const settings_t &s = c.settings;
    const bool port_given = std::strchr(s.host, ':') != nullptr;
    if (!s.out_of_band)
        std::snprintf(c.origin, sizeof c.origin, "in-band BMC");
    else
        std::snprintf(c.origin, sizeof c.origin, "bmc %s%s%s", s.host, port_given ? "" : ":",
                      port_given ? "" : default_port);
    if (!s.out_of_band)
        std::snprintf(c.bmc, sizeof c.bmc, "in-band BMC");
    else if (s.user[0] != '\0')
        std::snprintf(c.bmc, sizeof c.bmc, "BMC %s (LAN+, user %s)", s.host, s.user);
    else
        std::snprintf(c.bmc, sizeof c.bmc, "BMC %s (LAN+, null user)", s.host);
    c.reply = fiid_obj_create(tmpl_cmd_dcmi_get_power_reading_rs);
    if (c.reply == nullptr)
        return fail_init.no_memory();
    ulong watts = 0;
    if (!read_power(c, &watts))
        return fail_init("%s", c.poll_text);
    // Named once, here: energy_to_str reads the name while the monitor thread reconnects.
    if (!s.out_of_band)
        std::snprintf(c.bmc, sizeof c.bmc, "in-band BMC (%s)", driver_name(c.inband_type));
    if (c.settings.max_power_w < 0)
        c.settings.max_power_w = active_power_limit_w(c) * limit_multiple;
    c.power.set_max_power(s.max_power_w);
    if (!c.power.reading(monotonic_ns(), watts * 1000000)) {
        char why[message_size];
        c.power.failure_text(why, sizeof why);
        return fail_init("energy_dcmi: %s: %s", c.bmc, why);
    }
    const char *why = nullptr;
    if (!start_polling(c.power, c.poll, poll_bmc, &c, s.period_ms, session_timeout_ms, &why))
        return fail_init("energy_dcmi: %s", why);
    return ST_SUCCESS;
}

void release(context_t &c) {
    c.poll.stop();
    disconnect(c);
    if (c.reply != nullptr)
        fiid_obj_destroy(c.reply);
    c.reply = nullptr;
    c.settings.pw.secret.release();
}

class dcmi_plugin : public context_t {
  public:
    static constexpr const char *name = "energy_dcmi";
    static constexpr uint unit = mj_per_j;
    static constexpr bool one_instance = true;
    static auto &fail() noexcept { return ::fail; }
    static auto &fail_init() noexcept { return ::fail_init; }

    using settings = settings_t;
    static state_t read_settings(settings &s) { return configure(s); }
    state_t start(settings &s) { return ::start(*this, s); }
    void stop() { release(*this); }

    // A member, though fixed: without an instance the answer is why energy_init failed.
    size_t sample_size() const { return sample_words * sizeof(ulong); }
    state_t read(edata_t emj, ulong *tms) { return read_mj_sample(power, ::fail, name, bmc, 0, emj, tms); }

    static state_t accumulated(ulong *e, edata_t init, edata_t end) {
        return accumulated_growing(::fail, name, "mJ", e, init, end);
    }

    state_t to_str(char *str, size_t room, edata_t e) const {
        ulong mw = word(e, 2);
        ulong age_ms = word(e, 3);
        std::snprintf(str, std::min(room, to_str_size), "%s: %lu mJ; last reading %lu.%03lu W, %lu.%03lu s old",
                      bmc, word(e, 0), mw / 1000, mw % 1000, age_ms / 1000, age_ms % 1000);
        return ST_SUCCESS;
    }

    static bool is_null(edata_t e) { return never_read(e); }

    void source(energy_source_info_t &full) const {
        full.scope = ENERGY_SCOPE_NODE_AC;
        full.method = ENERGY_METHOD_INTEGRATED;
        full.resolution_uj = 1e6 / mj_per_j; // the sample's millijoule
        full.flags = inactive.load(std::memory_order_relaxed) ? ENERGY_SOURCE_INACTIVE : 0;
        full.source_period_us = static_cast<uint64_t>(context_t::settings.period_ms) * 1000;
        full.window_us = window_ms.load(std::memory_order_relaxed) * 1000;
        long poll_age = power.age_ms(monotonic_ns());
        long lag = bmc_lag_ms.load(std::memory_order_relaxed);
        full.age_ms = poll_age < 0 ? -1 : poll_age + std::max(lag, 0L);
        full.max_power_w = context_t::settings.max_power_w;
        append_origin(full, "%s", origin);
    }
};

} // namespace

ENERGY_PLUGIN_ADAPTER(dcmi_plugin)
