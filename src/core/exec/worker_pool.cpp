// Parked worker threads for graph runs.
//
// A team is a set of worker threads that one run uses at a time; idle teams wait in a list, and
// a run that finds none makes a new one, so runs from several threads at once never share a
// worker. A worker waits for its own job word: it spins a little after a run (a decode loop comes
// back within a fraction of a millisecond), then sleeps on the word. The caller gives each worker
// the job, runs its own share, and waits until the count of workers still busy reaches zero.
//
// A forked child has none of its parent's threads: it forgets the parent's teams and makes its
// own. When the library is unloaded or the process exits, the idle workers are stopped and
// joined, so no thread is left running code that is about to be unmapped.
#include "core/exec/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/check.h"
#include "core/exec/spin_wait.h"

namespace lectern::pool {
namespace {

constexpr int kCacheLine = 64;

using spin::futex_wait;
using spin::futex_wake_all;

// Spins with pauses until pred() holds or budget_ns have passed; true when it holds.
template <typename Pred>
bool spin_until(Pred pred, int64_t budget_ns) {
    return spin::spin_then_yield(pred, budget_ns, budget_ns);
}

// How long a parked worker keeps looking before it sleeps, and how long a caller waits for the
// last worker of its run before it sleeps.
constexpr int64_t kWorkerSpinNs = 300 * 1000;
constexpr int64_t kCallerSpinNs = 200 * 1000;

// Workers still running a job, with a flag the caller sets before it sleeps on the word.
constexpr int kCallerAsleep = 1 << 30;

struct job {
    job_fn fn;
    void * arg;
    alignas(kCacheLine) std::atomic<int> pending;
};

enum worker_state : int { kIdle = 0, kHasJob = 1, kQuit = 2 };

struct worker {
    alignas(kCacheLine) std::atomic<int> state{kIdle};
    std::atomic<int> sleeping{0};
    job * current = nullptr;  // written before state becomes kHasJob
    int ith = 0;
    pthread_t thread{};
};

struct team {
    std::vector<worker *> workers;
};

void * worker_main(void * p) {
    worker * w = static_cast<worker *>(p);
    for (;;) {
        if (!spin_until([w] { return w->state.load(std::memory_order_acquire) != kIdle; }, kWorkerSpinNs)) {
            w->sleeping.store(1);
            while (w->state.load() == kIdle) {
                futex_wait(&w->state, kIdle);
            }
            w->sleeping.store(0);
        }
        if (w->state.load(std::memory_order_acquire) == kQuit) {
            return nullptr;
        }
        job * j = w->current;
        j->fn(j->arg, w->ith);
        // Idle again before the count drops: once it is zero the caller may hand out a new job.
        w->state.store(kIdle);
        const int before = j->pending.fetch_sub(1);
        if (before == (kCallerAsleep | 1)) {
            // Only the address is used: the caller rechecks the word when it wakes.
            futex_wake_all(&j->pending);
        }
    }
}

// Idle teams and the lock that guards them (a plain mutex, so a forked child can make it anew).
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
std::vector<team *> * g_idle = nullptr;
bool g_unloaded = false;

void start_worker(team * t, const core::check_site & site) {
    worker * w = new worker;
    const int rc = pthread_create(&w->thread, nullptr, worker_main, w);
    LECTERN_CHECK(site, rc == 0);
    t->workers.push_back(w);
}

void stop_team(team * t) {
    for (worker * w : t->workers) {
        w->state.store(kQuit);
        futex_wake_all(&w->state);
    }
    for (worker * w : t->workers) {
        pthread_join(w->thread, nullptr);
        delete w;
    }
    delete t;
}

void before_fork() { pthread_mutex_lock(&g_mu); }
void after_fork_parent() { pthread_mutex_unlock(&g_mu); }
// Teams of a parent process, whose threads a forked child does not have: kept (never used) so
// that their records stay reachable rather than leaked.
std::vector<team *> * g_abandoned = nullptr;

void after_fork_child() {
    pthread_mutex_init(&g_mu, nullptr);
    if (g_idle) {
        if (!g_abandoned) {
            g_abandoned = new std::vector<team *>();
        }
        g_abandoned->insert(g_abandoned->end(), g_idle->begin(), g_idle->end());
        g_idle->clear();
    }
}

team * acquire(int n_workers, const core::check_site & site) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
    team * t = nullptr;
    pthread_mutex_lock(&g_mu);
    if (!g_idle) {
        g_idle = new std::vector<team *>();
    }
    if (!g_idle->empty()) {
        t = g_idle->back();
        g_idle->pop_back();
    }
    pthread_mutex_unlock(&g_mu);
    if (!t) {
        t = new team;
    }
    while (static_cast<int>(t->workers.size()) < n_workers) {
        start_worker(t, site);
    }
    return t;
}

void release(team * t) {
    pthread_mutex_lock(&g_mu);
    const bool keep = !g_unloaded;
    if (keep) {
        g_idle->push_back(t);
    }
    pthread_mutex_unlock(&g_mu);
    if (!keep) {
        stop_team(t);
    }
}

__attribute__((destructor)) void unload_pool() {
    pthread_mutex_lock(&g_mu);
    g_unloaded = true;
    std::vector<team *> idle;
    if (g_idle) {
        idle.swap(*g_idle);
    }
    pthread_mutex_unlock(&g_mu);
    for (team * t : idle) {
        stop_team(t);
    }
}

}  // namespace

void run(int n, job_fn fn, void * arg, const core::check_site & site) {
    if (n <= 1) {
        fn(arg, 0);
        return;
    }
    team * t = acquire(n - 1, site);
    job j;
    j.fn = fn;
    j.arg = arg;
    j.pending.store(n - 1);
    for (int i = 0; i < n - 1; ++i) {
        worker * w = t->workers[static_cast<size_t>(i)];
        w->ith = i + 1;
        w->current = &j;
        w->state.store(kHasJob);
        if (w->sleeping.load()) {
            futex_wake_all(&w->state);
        }
    }
    fn(arg, 0);
    if (!spin_until([&j] { return j.pending.load(std::memory_order_acquire) == 0; }, kCallerSpinNs)) {
        for (;;) {
            int v = j.pending.load();
            if ((v & ~kCallerAsleep) == 0) {
                break;
            }
            if (!(v & kCallerAsleep)) {
                if (!j.pending.compare_exchange_strong(v, v | kCallerAsleep)) {
                    continue;
                }
                v |= kCallerAsleep;
            }
            futex_wait(&j.pending, v);
        }
    }
    release(t);
}

int parked_workers() {
    int n = 0;
    pthread_mutex_lock(&g_mu);
    if (g_idle) {
        for (const team * t : *g_idle) {
            n += static_cast<int>(t->workers.size());
        }
    }
    pthread_mutex_unlock(&g_mu);
    return n;
}

}  // namespace lectern::pool
