/* A module for OpenIPMI's ipmi_sim that answers DCMI Get Power Reading and Get Power Limit, loaded with
 *     loadlib "<this module>" "<watts file>"
 * The watts file is read at every request and holds one of:
 *     <watts> [words]    a reading, power measurement active, where the words may be
 *                          inactive       its power measurement is not active
 *                          age <s>        time-stamped s seconds ago by the host's clock
 *                                         (without it the time stamp is 0, a clock never set)
 *                          period <ms>    its statistics reporting period (default 1000 ms)
 *                          limit <watts>  an active power limit, which Get Power Limit gives
 *                                         (without it Get Power Limit answers 0x80: none set)
 *     cc <code>          a refusal with that completion code, in hexadecimal (0xd5)
 * A file that cannot be read or parsed gives completion code 0xff (unspecified error). */

#include <OpenIPMI/mcserv.h>
#include <OpenIPMI/serv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum {
    group_dcmi = 0xdc,
    cmd_get_power_reading = 0x02,
    cmd_get_power_limit = 0x03,
    cc_no_set_power_limit = 0x80,
    state_active = 0x40,
    period_ms = 1000,
    cc_invalid_command = 0xc1,
    cc_unspecified = 0xff,
};

static char watts_path[4096];

static void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char *p, unsigned long v) {
    for (int i = 0; i < 4; ++i)
        p[i] = (unsigned char)(v >> (8 * i));
}

static void refuse(unsigned char *rdata, unsigned int *rdata_len, unsigned char code) {
    rdata[0] = code;
    rdata[1] = group_dcmi;
    *rdata_len = 2;
}

static void handle_dcmi(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                        void *cb_data) {
    (void)mc;
    (void)cb_data;
    /* data[0] is the group extension byte itself. */
    int limit_asked = msg->cmd == cmd_get_power_limit;
    if ((msg->cmd != cmd_get_power_reading && !limit_asked) || msg->len < 1 || msg->data[0] != group_dcmi) {
        refuse(rdata, rdata_len, cc_invalid_command);
        return;
    }
    char text[128] = "";
    FILE *f = fopen(watts_path, "r");
    size_t n = f != NULL ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f != NULL)
        fclose(f);
    text[n] = '\0';

    char word[16] = "";
    unsigned long value = 0;
    if (sscanf(text, "cc %lx", &value) == 1) {
        refuse(rdata, rdata_len, (unsigned char)value);
        return;
    }
    int used = 0;
    if (sscanf(text, "%lu%n", &value, &used) < 1 || value > 0xffff) {
        refuse(rdata, rdata_len, cc_unspecified);
        return;
    }
    int active = 1;
    unsigned long stamp = 0;
    unsigned long period = period_ms;
    unsigned long limit = 0;
    for (const char *p = text + used;;) {
        int taken = 0;
        unsigned long figure = 0;
        if (sscanf(p, "%15s%n", word, &taken) < 1)
            break;
        p += taken;
        if (strcmp(word, "inactive") == 0) {
            active = 0;
            continue;
        }
        int known = strcmp(word, "age") == 0 || strcmp(word, "period") == 0 || strcmp(word, "limit") == 0;
        if (!known || sscanf(p, "%lu%n", &figure, &taken) < 1) {
            refuse(rdata, rdata_len, cc_unspecified);
            return;
        }
        p += taken;
        if (strcmp(word, "age") == 0)
            stamp = (unsigned long)time(NULL) - figure;
        else if (strcmp(word, "limit") == 0)
            limit = figure;
        else
            period = figure;
    }
    if (limit_asked) {
        if (limit == 0 || limit > 0xffff) {
            refuse(rdata, rdata_len, cc_no_set_power_limit);
            return;
        }
        memset(rdata, 0, 15);
        rdata[1] = group_dcmi;
        put16(rdata + 5, (unsigned)limit); /* after 2 reserved bytes and the exception actions */
        put32(rdata + 7, 1000);            /* the correction time, ms */
        put16(rdata + 13, 1);              /* the sampling period, s */
        *rdata_len = 15;
        return;
    }
    rdata[0] = 0;
    rdata[1] = group_dcmi;
    for (int i = 0; i < 4; ++i) /* current, minimum, maximum, average */
        put16(rdata + 2 + 2 * i, (unsigned)value);
    put32(rdata + 10, stamp);
    put32(rdata + 14, period);
    rdata[18] = active ? state_active : 0;
    *rdata_len = 19;
}

int ipmi_sim_module_print_version(sys_data_t *sys, char *options) {
    (void)sys;
    (void)options;
    printf("DCMI power reading test module\n");
    return 0;
}

int ipmi_sim_module_init(sys_data_t *sys, const char *options) {
    (void)sys;
    if (options == NULL || options[0] == '\0' || strlen(options) >= sizeof watts_path) {
        fprintf(stderr, "sim_dcmi: the module's option must name the watts file\n");
        return 1;
    }
    strcpy(watts_path, options);
    ipmi_emu_register_group_extension_handler(group_dcmi, handle_dcmi, NULL);
    return 0;
}
