/* The floor for a cross-process ping-pong on one machine: two processes hand a
 * 64-byte message back and forth through a shared mapping, woken by raw futex
 * calls or by spinning on the cache line.
 *
 *   futex_floor MODE ROUNDS REPS [PARENT_CPUS CHILD_CPUS]
 *
 * MODE is one of
 *   sleep         the waiter goes to sleep on the futex at once; the writer
 *                 always wakes
 *   spin-wake     the waiter spins up to 5 us, then sleeps; the writer always
 *                 makes the wake call
 *   spin-sleep    the waiter spins up to 5 us, then registers as a sleeper
 *                 and sleeps; the writer wakes only when a sleeper is
 *                 registered (no system call otherwise)
 *   spin          pure spinning, no system call at all
 *   yield         the waiter looks once, then calls sched_yield between
 *                 looks; the writer makes no system call (the floor of two
 *                 processes that share one CPU and hand it over)
 *
 * PARENT_CPUS and CHILD_CPUS are comma-separated CPU numbers each side is
 * pinned to; "-" leaves that side where it is.
 *
 * Prints one line per round trip time in nanoseconds ("rtt N"), after a
 * warm-up of ROUNDS/10 round trips per repetition.
 */
#define _GNU_SOURCE
#include <limits.h>
#include <linux/futex.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
static inline void cpu_relax(void) { _mm_pause(); }
#elif defined(__aarch64__)
static inline void cpu_relax(void) { __asm__ volatile("yield"); }
#else
static inline void cpu_relax(void) {}
#endif

enum mode { SLEEP, SPIN_WAKE, SPIN_SLEEP, SPIN, YIELD };

enum { SPIN_NS = 5000, POLLS_PER_CLOCK_READ = 32 };

/* One direction of the exchange, on its own cache lines. */
struct channel {
    _Alignas(64) _Atomic uint32_t seq;
    _Atomic uint32_t sleepers;
    _Alignas(64) unsigned char message[64];
};

struct shared {
    struct channel ping;
    struct channel pong;
};

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void futex_wait(_Atomic uint32_t* word, uint32_t expected) {
    syscall(SYS_futex, (uint32_t*)word, FUTEX_WAIT, expected, NULL, NULL, 0);
}

static void futex_wake(_Atomic uint32_t* word) {
    syscall(SYS_futex, (uint32_t*)word, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
}

static int spin_until_changed(struct channel* ch, uint32_t seen) {
    const uint64_t deadline = now_ns() + SPIN_NS;
    for (;;) {
        for (int i = 0; i < POLLS_PER_CLOCK_READ; ++i) {
            if (atomic_load_explicit(&ch->seq, memory_order_acquire) != seen) {
                return 1;
            }
            cpu_relax();
        }
        if (now_ns() >= deadline) {
            return 0;
        }
    }
}

/* Waits until ch->seq differs from seen and returns the new value. */
static uint32_t await_change(struct channel* ch, uint32_t seen, enum mode mode) {
    uint32_t v;
    switch (mode) {
    case SLEEP:
        while ((v = atomic_load(&ch->seq)) == seen) {
            futex_wait(&ch->seq, seen);
        }
        return v;
    case SPIN:
        while ((v = atomic_load_explicit(&ch->seq, memory_order_acquire)) == seen) {
            cpu_relax();
        }
        return v;
    case YIELD:
        while ((v = atomic_load_explicit(&ch->seq, memory_order_acquire)) == seen) {
            sched_yield();
        }
        return v;
    case SPIN_WAKE:
        if (!spin_until_changed(ch, seen)) {
            while ((v = atomic_load(&ch->seq)) == seen) {
                futex_wait(&ch->seq, seen);
            }
        }
        return atomic_load(&ch->seq);
    case SPIN_SLEEP:
        while (!spin_until_changed(ch, seen)) {
            atomic_fetch_add(&ch->sleepers, 1);
            if (atomic_load(&ch->seq) == seen) {
                futex_wait(&ch->seq, seen);
            }
            atomic_fetch_sub(&ch->sleepers, 1);
        }
        return atomic_load(&ch->seq);
    }
    return 0;
}

static void publish(struct channel* ch, const unsigned char* message, enum mode mode) {
    memcpy(ch->message, message, sizeof ch->message);
    atomic_fetch_add(&ch->seq, 1); /* sequentially consistent: before the sleeper load */
    switch (mode) {
    case SLEEP:
    case SPIN_WAKE:
        futex_wake(&ch->seq);
        break;
    case SPIN_SLEEP:
        if (atomic_load(&ch->sleepers) != 0) {
            futex_wake(&ch->seq);
        }
        break;
    case SPIN:
    case YIELD:
        break;
    }
}

/* Pins the calling process to the CPUs of a list like "3,5"; "-" pins nothing. */
static int pin_to(const char* list) {
    if (strcmp(list, "-") == 0) {
        return 1;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* at = list; *at != '\0';) {
        char* end = NULL;
        const long cpu = strtol(at, &end, 10);
        if (end == at || cpu < 0 || cpu >= CPU_SETSIZE) {
            return 0;
        }
        CPU_SET((int)cpu, &set);
        at = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') {
            return 0;
        }
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

static int parse_mode(const char* name, enum mode* mode) {
    static const struct { const char* name; enum mode mode; } modes[] = {
        {"sleep", SLEEP}, {"spin-wake", SPIN_WAKE}, {"spin-sleep", SPIN_SLEEP}, {"spin", SPIN}, {"yield", YIELD}};
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
        if (strcmp(name, modes[i].name) == 0) {
            *mode = modes[i].mode;
            return 1;
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    enum mode mode;
    if ((argc != 4 && argc != 6) || !parse_mode(argv[1], &mode)) {
        fprintf(stderr, "usage: %s sleep|spin-wake|spin-sleep|spin|yield ROUNDS REPS [PARENT_CPUS CHILD_CPUS]\n", argv[0]);
        return 2;
    }
    const char* parent_cpus = argc == 6 ? argv[4] : "-";
    const char* child_cpus = argc == 6 ? argv[5] : "-";
    const long rounds = strtol(argv[2], NULL, 10);
    const long reps = strtol(argv[3], NULL, 10);
    if (rounds <= 0 || reps <= 0) {
        return 2;
    }
    const long warmup = rounds / 10 + 1;
    const long total = reps * (warmup + rounds);

    struct shared* sh = mmap(NULL, sizeof *sh, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (sh == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    memset(sh, 0, sizeof *sh);
    if (!pin_to(parent_cpus)) {
        fprintf(stderr, "cannot pin the parent to CPUs %s\n", parent_cpus);
        return 2;
    }

    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        if (!pin_to(child_cpus)) {
            fprintf(stderr, "cannot pin the child to CPUs %s\n", child_cpus);
            _exit(2);
        }
        unsigned char message[64];
        uint32_t seen = 0;
        for (long i = 0; i < total; ++i) {
            seen = await_change(&sh->ping, seen, mode);
            memcpy(message, sh->ping.message, sizeof message);
            publish(&sh->pong, message, mode);
        }
        _exit(0);
    }

    uint64_t* samples = malloc(sizeof *samples * (size_t)(reps * rounds));
    if (samples == NULL) {
        return 1;
    }
    unsigned char message[64];
    for (int i = 0; i < 64; ++i) {
        message[i] = (unsigned char)i;
    }
    uint32_t seen = 0;
    long n = 0;
    for (long r = 0; r < reps; ++r) {
        for (long i = 0; i < warmup + rounds; ++i) {
            const uint64_t t0 = now_ns();
            publish(&sh->ping, message, mode);
            seen = await_change(&sh->pong, seen, mode);
            memcpy(message, sh->pong.message, sizeof message);
            const uint64_t t1 = now_ns();
            if (i >= warmup) {
                samples[n++] = t1 - t0;
            }
        }
        usleep(2000); /* let both sides settle into their idle state between repetitions */
    }
    int status = 0;
    waitpid(child, &status, 0);
    for (long i = 0; i < n; ++i) {
        printf("rtt %llu\n", (unsigned long long)samples[i]);
    }
    free(samples);
    return status == 0 ? 0 : 1;
}
