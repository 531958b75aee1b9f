/* A sound plugin whose energy_init (or energy_to_str) turns on the program that loads it, as
 * HOSTILE says; HOSTILE_FILE in the environment names a file of its own where the kind needs one.
 *   HOSTILE_CHATTER   a helper writes a byte every 100 ms to every descriptor it inherited, forever
 *   HOSTILE_DAEMON    daemon(1, 1): the process that called energy_init ends, a copy goes on
 *   HOSTILE_SETSID    a helper in a session of its own sleeps forever, its number in HOSTILE_FILE
 *   HOSTILE_CLOSE_LOW close(0..10)
 *   HOSTILE_OWN_FILE  close(3..10), then its own file opened on each of them
 *   HOSTILE_CLOSE_ALL every descriptor from 3 on closed
 *   HOSTILE_REPLACE   every descriptor from 3 on made a copy of its own file
 *   HOSTILE_FLOOD     128 MiB written to standard output
 *   HOSTILE_C1        energy_to_str gives a text with C1 controls (CSI in UTF-8 and as a byte)
 *   HOSTILE_BLOCK     every signal blocked in the calling thread */
#define _GNU_SOURCE

#define SOUND_OWN_INIT
#define SOUND_OWN_TO_STR
#include "../fixtures/sound.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>

enum {
    HOSTILE_CHATTER = 1,
    HOSTILE_DAEMON,
    HOSTILE_SETSID,
    HOSTILE_CLOSE_LOW,
    HOSTILE_OWN_FILE,
    HOSTILE_CLOSE_ALL,
    HOSTILE_REPLACE,
    HOSTILE_FLOOD,
    HOSTILE_C1,
    HOSTILE_BLOCK,
};

static int hostile_own_file(void) {
    const char *path = getenv("HOSTILE_FILE");
    return path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
}

static void hostile_say_pid(void) {
    int fd = hostile_own_file();
    if (fd < 0)
        return;
    char line[32];
    int n = snprintf(line, sizeof line, "%d\n", (int)getpid());
    if (write(fd, line, (size_t)n) != n)
        _exit(9);
    close(fd);
}

/* The descriptors open now, but `except`, at most `max` of them. */
static int hostile_inherited(int *fds, int max, int except) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return 0;
    int own = dirfd(d);
    for (struct dirent *e; n < max && (e = readdir(d)) != NULL;) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] != '.' && fd != own && fd != except)
            fds[n++] = fd;
    }
    closedir(d);
    return n;
}

static void hostile_sleep_forever(void) {
    for (;;)
        pause();
}

static void hostile_act(void) {
    switch (HOSTILE) {
    case HOSTILE_CHATTER:
        if (fork() == 0) {
            int fds[64];
            int n = hostile_inherited(fds, 64, -1);
            hostile_say_pid();
            for (;;) {
                for (int i = 0; i < n; ++i)
                    if (write(fds[i], "z", 1) < 0) {
                    }
                usleep(100000);
            }
        }
        break;
    case HOSTILE_DAEMON:
        if (daemon(1, 1) != 0)
            _exit(8);
        hostile_say_pid();
        break;
    case HOSTILE_SETSID:
        if (fork() == 0) {
            setsid();
            hostile_say_pid();
            hostile_sleep_forever();
        }
        break;
    case HOSTILE_BLOCK: {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, NULL);
        break;
    }
    case HOSTILE_CLOSE_LOW:
        for (int fd = 0; fd <= 10; ++fd)
            close(fd);
        break;
    case HOSTILE_OWN_FILE: {
        for (int fd = 3; fd <= 10; ++fd)
            close(fd);
        /* Its own log on every low number, wherever the checker's channel was. */
        int own = hostile_own_file();
        if (own < 0)
            _exit(7);
        for (int fd = 3; fd <= 10; ++fd)
            if (fd != own)
                dup2(own, fd);
        break;
    }
    case HOSTILE_CLOSE_ALL:
        syscall(SYS_close_range, 3U, ~0U, 0U);
        break;
    case HOSTILE_REPLACE: {
        int own = hostile_own_file();
        int fds[4096];
        int n = hostile_inherited(fds, 4096, own);
        for (int i = 0; i < n; ++i)
            if (fds[i] > 2)
                dup2(own, fds[i]);
        break;
    }
    case HOSTILE_FLOOD: {
        static char block[65536];
        memset(block, 'y', sizeof block);
        for (int i = 0; i < 2048; ++i)
            if (write(1, block, sizeof block) != (ssize_t)sizeof block)
                break;
        break;
    }
    default:
        break;
    }
}

ENERGY_PLUGIN_EXPORT state_t energy_init(void **c) {
    static int context;
    static int calls;
    /* The second energy_init (after energy_dispose) does it again only where that is harmless. */
    if (calls++ == 0 || HOSTILE == HOSTILE_FLOOD)
        hostile_act();
    sound_start_ms = sound_clock_ms();
    *c = &context;
    return ST_SUCCESS;
}

ENERGY_PLUGIN_EXPORT state_t energy_to_str(char *str, edata_t e) {
    uint64_t mj = sound_word(e, 0);
    if (HOSTILE == HOSTILE_C1)
        snprintf(str, 64,
                 "\xc2\x9b"
                 "31m%llu mJ\x9b"
                 "0m",
                 (unsigned long long)mj);
    else
        snprintf(str, 64, "hostile: %llu mJ", (unsigned long long)mj);
    return ST_SUCCESS;
}
