#ifndef COMMON_SYSTEM_MONITOR_H
#define COMMON_SYSTEM_MONITOR_H

#include <common/states.h>
#include <common/types/generic.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef state_t (*suscall_f)(void *);
typedef state_t (*suscribe_f)(void *);

/* A subscription, handed out by suscription() and living inside the monitor's table. The
 * subscriber fills in the calls, their arguments and the periods, then registers it. */
typedef struct suscription_s {
    suscribe_f suscribe; /* registers the record when called with it */
    suscall_f call_init; /* optional, called once per registration at the aligned pass */
    suscall_f call_main; /* mandatory, called once per period */
    void *memm_init;     /* argument of call_init */
    void *memm_main;     /* argument of call_main */
    int time_relax;      /* relaxed period, ms, at least 100 */
    int time_burst;      /* burst period, ms */
    int *bursting;       /* not used by the monitor */
    int id;              /* slot index, 0 to 127 */
} suscription_t;

/* Periods are counted in ticks of 100 ms; every call runs on the monitor thread while it holds
 * the subscription's slot lock. Refusals return ST_BAD_ARGUMENT with state_msg set. */

/* Hands out a free record (the lowest free slot), zero but for id and suscribe, or null when
 * all 128 are handed out (state_msg untouched). Not from a subscription's call. */
suscription_t *suscription(void);
/* Activates or re-arms the record: relaxed mode, first served on the next whole second of the
 * thread, with call_init then. Refuses time_relax below 100 ms, a null call_main, and a record
 * that is not the one handed out for its id. Not from the subscription's own call. */
state_t monitor_register(suscription_t *s);
/* Switches to the burst period (time_burst above 0; below one tick it is served as one tick),
 * from the next time the slot is served. Refuses, like monitor_register, a record that is not the
 * one handed out for its id. No lock: also from any subscription's call. */
state_t monitor_burst(suscription_t *s);
/* Switches back to the relaxed period; the same refusals. No lock: also from any subscription's
 * call. */
state_t monitor_relax(suscription_t *s);
/* 1 while the record is in burst mode, else 0 (also for a null record, or one that is not the
 * record handed out for its id). */
int monitor_is_bursting(suscription_t *s);
/* Frees the slot; once it returns the thread makes no further call for it. While the slot's call
 * runs it waits for it, asleep (not in the try-lock loop). The record then reads all zero and
 * must not be used again. Not from the subscription's own call. */
state_t monitor_unregister(suscription_t *s);
/* Starts the monitor thread, with every signal blocked while it is created; the slot locks are
 * initialised statically. ST_SUCCESS also when it already runs; ST_ERROR, with the system's text,
 * when the thread cannot be created. Not from a subscription's call. */
state_t monitor_init(void);
/* Stops the thread and waits for it: at most the rest of the current pass and one sleep of at
 * most 1 s. The table keeps its subscriptions for a later monitor_init. Not from a
 * subscription's call. */
state_t monitor_dispose(void);

#ifdef __cplusplus
}
#endif
#endif
