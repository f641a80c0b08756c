// The block scheduler and the OS threads that run blocks.
//
// A block runs on one OS thread. Its GPU threads are started in a seeded order; a thread runs
// until it returns, reaches a barrier or waits in a warp collective. A fiber whose thread
// returns carries on with the next thread of the order that has not started yet, so a block
// whose threads never wait runs on one fiber with two switches in all. When every thread that
// has not returned waits at the barrier, the barrier opens and the waiting threads go on in a
// new order. A collective completes when the last lane of its mask arrives; that lane computes
// every lane's result and goes on, the others are resumed in a later round. That is the
// interleaved schedule; in the warp-ahead one each warp of the block runs, in a seeded order, to
// its barrier or its end before the next warp starts, and the lanes of a completed collective
// are resumed together. Each barrier interval of a block takes one of the two.
//
// Device sources built for the emulator are instrumented at every load and store (the compiler's
// thread-sanitizer instrumentation, answered by the hooks at the end of this file rather than by
// the sanitizer's run time). A hook inside a kernel refuses a word access the device would fault
// on for its alignment, and checks every access to the block's shared memory: against the arrays
// and the launch's dynamic size (red zones lie between them), and against the last writer and
// readers of each byte in the current barrier interval, so that two threads touching one byte
// without a __syncthreads (or, within a warp, a __syncwarp) between them are reported as a race.
#include "cuda-emu/launch/launch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda-emu/launch/fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CUDA_EMU_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CUDA_EMU_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CUDA_EMU_POISON(p, n) ((void) (p), (void) (n))
#define CUDA_EMU_UNPOISON(p, n) ((void) (p), (void) (n))
#endif

namespace cuda_emu {

__thread thread_ctx * t_here = nullptr;
bool g_fast_math = true;

namespace {

enum thread_state : int { unstarted, ready, running, at_barrier, at_warp, finished };

// The SSE control bits of device code built for fast single precision: subnormal results
// flushed to zero (FTZ) and subnormal operands read as zero (DAZ).
constexpr unsigned k_ftz_daz = 0x8040u;

// Shared memory bytes are set to 0xff before a block starts: NaN as a float, a half or a double,
// -1 as an integer, so a read before the block wrote the bytes shows in the results.
constexpr unsigned char k_poison = 0xff;

// The block's shared memory as the emulator lays it out: the dynamic part at offset 0, then the
// static arrays in order of first reach, each region followed by a red zone that no access may
// touch. The device's own count (without red zones) is held to max_shared_per_block.
constexpr size_t k_redzone = 256;
constexpr size_t k_arena = 160 * 1024;
constexpr uint16_t k_no_thread = 0xffff;

// The last write and the last two distinct readers of one byte of shared memory: the barrier
// interval (a per-OS-thread count that never repeats), the thread and its warp's __syncwarp count.
struct shadow_cell {
    uint32_t w_epoch, r_epoch;
    uint16_t w_tid, w_sync, r_tid, r_sync, o_tid, o_sync;
};

struct shared_region {
    size_t offset, size;
    const char * name;
};

struct warp_state {
    uint32_t exists = 0;   // lanes the block has
    uint32_t arrived = 0;  // lanes waiting in the pending collective
    uint32_t mask = 0;
    warp_op op = warp_op::sync;
    int width = 32;
    uint16_t syncs = 0;  // completed __syncwarp calls in this block
    uint64_t values[32];
    uint64_t results[32];
    int params[32];
};

struct shared_entry {
    const void * tag;
    size_t offset;
};

}  // namespace

struct block_state {
    const grid_job * job = nullptr;
    worker * owner = nullptr;
    uint3 idx{0, 0, 0};
    int n = 0;
    std::vector<thread_ctx> threads;
    std::vector<warp_state> warps;
    std::vector<int> order;  // the round being run
    size_t cursor = 0;
    int done = 0;
    int waiting_barrier = 0;
    int waiting_warp = 0;
    uint64_t rng = 0;
    bool shuffled = true;
    schedule order_kind = schedule::mixed;
    bool warp_ahead = false;  // the schedule of the current barrier interval
    std::vector<int> warp_order;
    uint32_t epoch = 0;       // the current barrier interval
    unsigned char * shared = nullptr;
    size_t shared_used = 0;   // bytes as the device counts them
    size_t arena_used = 0;    // end of the last region in the emulator's layout
    std::vector<shared_entry> statics;
    std::vector<shared_region> regions;
};

struct worker {
    scheduler_ctx sched;
    std::vector<fiber *> idle;
    std::vector<fiber *> all;
    unsigned char * shared = nullptr;  // this OS thread's shared memory, k_arena bytes
    size_t shared_dirty = 0;           // bytes the previous block may have written
    std::vector<unsigned char> valid;  // per byte of the arena: inside a region of the running block
    std::vector<shadow_cell> shadow;
    uint32_t epochs = 0;
    // A write over another thread's write of the same interval is a race only if it changes the
    // bytes (threads that store the same value, as tile loads clamped to the last row do, agree):
    // the check runs once the store has happened, at the next access or switch of this OS thread.
    struct pending_write {
        const thread_ctx * t = nullptr;
        size_t offset = 0, n = 0;
        uint32_t conflict = 0;  // bytes of the write that another thread wrote
        int other = 0;
        unsigned char before[16];
    } pending;
    block_state block;

    worker() : valid(k_arena, 0), shadow(k_arena, shadow_cell{}) {
        scheduler_init(sched);
        shared = static_cast<unsigned char *>(aligned_alloc(256, k_arena));
        memset(shared, k_poison, k_arena);
        CUDA_EMU_POISON(shared, k_arena);
    }
    ~worker() {
        for (fiber * f : all) {
            fiber_destroy(f);
        }
        CUDA_EMU_UNPOISON(shared, k_arena);
        free(shared);
    }
};

namespace {

thread_local std::unique_ptr<worker> t_worker;

void install_fault_handler();
void check_pending_write(worker & w);

worker & this_worker() {
    if (!t_worker) {
        t_worker.reset(new worker);
    }
    return *t_worker;
}

[[noreturn]] void vfail(const block_state * b, const thread_ctx * t, const char * fmt, va_list ap) {
    char msg[512];
    vsnprintf(msg, sizeof msg, fmt, ap);
    if (b != nullptr && t != nullptr) {
        fprintf(stderr, "cuda-emu: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): %s\n", b->job->kernel_name,
                b->idx.x, b->idx.y, b->idx.z, t->thread_idx.x, t->thread_idx.y, t->thread_idx.z, msg);
    } else if (b != nullptr) {
        fprintf(stderr, "cuda-emu: kernel %s, block (%u,%u,%u): %s\n", b->job->kernel_name, b->idx.x, b->idx.y,
                b->idx.z, msg);
    } else {
        fprintf(stderr, "cuda-emu: %s\n", msg);
    }
    fflush(stderr);
    abort();
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_block(const block_state * b, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(b, nullptr, fmt, ap);
}

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail_thread(const thread_ctx * t, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfail(t->block, t, fmt, ap);
}

uint64_t splitmix(uint64_t & s) {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

const char * op_name(warp_op op) {
    switch (op) {
        case warp_op::shfl_idx: return "__shfl_sync";
        case warp_op::shfl_up: return "__shfl_up_sync";
        case warp_op::shfl_down: return "__shfl_down_sync";
        case warp_op::shfl_xor: return "__shfl_xor_sync";
        case warp_op::sync: return "__syncwarp";
        case warp_op::ballot: return "__ballot_sync";
        case warp_op::any: return "__any_sync";
        case warp_op::all: return "__all_sync";
    }
    return "?";
}

// ---- settings and seams -----------------------------------------------------------------------

std::mutex g_settings_mutex;
bool g_settings_read = false;
settings g_settings;

settings read_settings_locked() {
    if (!g_settings_read) {
        g_settings_read = true;
        if (const char * s = getenv("LECTERN_CUDA_EMU_SEED")) {
            g_settings.seed = strtoull(s, nullptr, 0);
        }
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        g_settings.os_threads = (int) std::min(4u, hw);
        if (const char * s = getenv("LECTERN_CUDA_EMU_THREADS")) {
            g_settings.os_threads = std::max(1, atoi(s));
        }
        if (const char * s = getenv("LECTERN_CUDA_EMU_SCHEDULE")) {
            const std::string v = s;
            g_settings.order = v == "interleaved"  ? schedule::interleaved
                               : v == "warp_ahead" ? schedule::warp_ahead
                                                   : schedule::mixed;
        }
        if (const char * s = getenv("LECTERN_CUDA_EMU_FAST_MATH")) {
            g_settings.fast_math = std::string(s) != "0";
        }
        g_fast_math = g_settings.fast_math;
    }
    return g_settings;
}

std::atomic<stream_runner> g_runner{nullptr};
std::atomic<pointer_check> g_pointer_check{nullptr};
std::atomic<refusal_sink> g_sink{nullptr};
std::atomic<arch_query> g_arch_query{nullptr};
thread_local launch_refusal t_refusal = launch_refusal::none;

// ---- the OS threads ---------------------------------------------------------------------------

// Helper threads that run blocks beside the thread that runs the stream. They wait for a grid,
// take blocks from its counter until none is left, and wait again. The pool is made once per
// process and never destroyed: a forked child (a death test) makes its own.
class block_pool {
  public:
    explicit block_pool(int helpers) : pid_(getpid()) {
        for (int i = 0; i < helpers; ++i) {
            threads_.emplace_back([this, i] { loop(i); });
            threads_.back().detach();
        }
    }
    pid_t pid() const { return pid_; }
    int helpers() const { return (int) threads_.size(); }

    void run(int helpers, const std::function<void()> & task) {
        {
            std::lock_guard<std::mutex> lock(m_);
            task_ = &task;
            want_ = helpers;
            active_ = helpers;
            ++generation_;
        }
        cv_work_.notify_all();
        task();
        std::unique_lock<std::mutex> lock(m_);
        cv_done_.wait(lock, [this] { return active_ == 0; });
        task_ = nullptr;
    }

  private:
    void loop(int index) {
        uint64_t seen = 0;
        for (;;) {
            const std::function<void()> * task;
            {
                std::unique_lock<std::mutex> lock(m_);
                cv_work_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (index >= want_) {
                    continue;
                }
                task = task_;
            }
            (*task)();
            std::lock_guard<std::mutex> lock(m_);
            if (--active_ == 0) {
                cv_done_.notify_all();
            }
        }
    }

    pid_t pid_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable cv_work_, cv_done_;
    uint64_t generation_ = 0;
    const std::function<void()> * task_ = nullptr;
    int want_ = 0;
    int active_ = 0;
};

std::mutex g_grid_mutex;  // one grid at a time over the pool
block_pool * g_pool = nullptr;

block_pool & pool_for(int helpers) {
    if (g_pool == nullptr || g_pool->pid() != getpid() || g_pool->helpers() < helpers) {
        g_pool = new block_pool(helpers);  // an outgrown or inherited pool is left as it is
    }
    return *g_pool;
}

// ---- one block --------------------------------------------------------------------------------

void run_thread(fiber * f) {
    thread_ctx * t = f->thread;
    block_state * b = t->block;
    t->carrier = f;
    t->state = running;
    t_here = t;
    b->job->invoke(b->job->closure);
    check_pending_write(*b->owner);
    t_here = nullptr;
    t->state = finished;
    t->carrier = nullptr;
    ++b->done;
}

void fiber_entry(fiber * f) {
    worker * w = f->owner;
    fiber_started(w->sched);
    for (;;) {
        run_thread(f);
        block_state * b = f->thread->block;
        if (b->cursor < b->order.size() && b->threads[b->order[b->cursor]].state == unstarted) {
            f->thread = &b->threads[b->order[b->cursor++]];
            continue;
        }
        f->thread = nullptr;
        w->idle.push_back(f);
        fiber_suspend(w->sched, f);
    }
}

fiber * take_fiber(worker & w) {
    if (!w.idle.empty()) {
        fiber * f = w.idle.back();
        w.idle.pop_back();
        return f;
    }
    fiber * f = fiber_create(&w, &fiber_entry, read_mxcsr() | k_ftz_daz);
    w.all.push_back(f);
    return f;
}

void suspend_current(thread_ctx * t) {
    check_pending_write(*t->block->owner);
    fiber * f = t->carrier;
    t_here = nullptr;
    fiber_suspend(t->block->owner->sched, f);
    t_here = f->thread;
}

[[noreturn]] void fail_stuck(const block_state & b) {
    char detail[256] = "";
    for (size_t w = 0; w < b.warps.size(); ++w) {
        const warp_state & ws = b.warps[w];
        if (ws.arrived != 0) {
            snprintf(detail, sizeof detail, "; warp %zu waits in %s with mask 0x%08x, lanes 0x%08x arrived", w,
                     op_name(ws.op), ws.mask, ws.arrived);
            break;
        }
    }
    fail_block(&b, "no thread can go on: %d at __syncthreads, %d in warp collectives, %d returned, of %d%s",
               b.waiting_barrier, b.waiting_warp, b.done, b.n, detail);
}

void shuffle(block_state & b, std::vector<int> & v) {
    if (b.shuffled) {
        for (size_t i = v.size(); i > 1; --i) {
            std::swap(v[i - 1], v[splitmix(b.rng) % i]);
        }
    }
}

// A new barrier interval: its number for the race check and its schedule.
void begin_interval(block_state & b, worker & w) {
    b.epoch = ++w.epochs;
    b.warp_ahead = b.order_kind == schedule::warp_ahead ||
                   (b.order_kind == schedule::mixed && b.shuffled && (splitmix(b.rng) & 1u) != 0);
}

// Runs b.order once: each thread that can go on runs until it waits or returns.
void run_round(block_state & b, worker & w) {
    b.cursor = 0;
    while (b.cursor < b.order.size()) {
        thread_ctx & t = b.threads[b.order[b.cursor++]];
        if (t.state == unstarted) {
            fiber * f = take_fiber(w);
            f->thread = &t;
            fiber_resume(w.sched, f);
        } else if (t.state == ready) {
            t.state = running;
            fiber_resume(w.sched, t.carrier);
        }
    }
}

bool can_go_on(const thread_ctx & t) { return t.state == unstarted || t.state == ready; }

void run_fibers(block_state & b, worker & w) {
    begin_interval(b, w);
    for (;;) {
        b.order.clear();
        for (int i = 0; i < b.n; ++i) {
            if (can_go_on(b.threads[i])) {
                b.order.push_back(i);
            }
        }
        if (b.order.empty()) {
            if (b.done == b.n) {
                return;
            }
            if (b.waiting_barrier == b.n - b.done) {
                if (b.done > 0) {
                    fail_block(&b, "__syncthreads is reached by %d of the block's %d threads; the other %d returned",
                               b.waiting_barrier, b.n, b.done);
                }
                for (thread_ctx & t : b.threads) {
                    t.state = ready;
                }
                b.waiting_barrier = 0;
                begin_interval(b, w);
                continue;
            }
            fail_stuck(b);
        }
        if (!b.warp_ahead) {
            shuffle(b, b.order);
            run_round(b, w);
            continue;
        }
        // Warp ahead: each warp in turn runs until none of its lanes can go on.
        b.warp_order.clear();
        for (int k = 0; k < (int) b.warps.size(); ++k) {
            b.warp_order.push_back(k);
        }
        shuffle(b, b.warp_order);
        for (int k : b.warp_order) {
            for (;;) {
                b.order.clear();
                const int end = std::min(b.n, 32 * k + 32);
                for (int i = 32 * k; i < end; ++i) {
                    if (can_go_on(b.threads[i])) {
                        b.order.push_back(i);
                    }
                }
                if (b.order.empty()) {
                    break;
                }
                shuffle(b, b.order);
                run_round(b, w);
            }
        }
    }
}

void run_block(const grid_job & job, int64_t linear, worker & w, uint64_t seed, schedule kind) {
    block_state & b = w.block;
    b.job = &job;
    b.owner = &w;
    const int64_t gx = job.grid.x, gy = job.grid.y;
    b.idx = uint3{(unsigned) (linear % gx), (unsigned) ((linear / gx) % gy), (unsigned) (linear / (gx * gy))};
    const unsigned bx = job.block.x, by = job.block.y;
    b.n = (int) (job.block.x * job.block.y * job.block.z);
    b.threads.resize(b.n);
    for (int i = 0; i < b.n; ++i) {
        thread_ctx & t = b.threads[i];
        t.thread_idx = uint3{(unsigned) i % bx, ((unsigned) i / bx) % by, (unsigned) i / (bx * by)};
        t.block_idx = b.idx;
        t.block_dim = job.block;
        t.grid_dim = job.grid;
        t.block = &b;
        t.linear = i;
        t.state = unstarted;
        t.carrier = nullptr;
    }
    b.warps.assign((b.n + 31) / 32, warp_state{});
    for (size_t k = 0; k < b.warps.size(); ++k) {
        const int lanes = std::min(32, b.n - (int) k * 32);
        b.warps[k].exists = lanes == 32 ? 0xffffffffu : ((1u << lanes) - 1u);
    }
    b.done = b.waiting_barrier = b.waiting_warp = 0;
    b.shuffled = seed != 0;
    b.order_kind = kind;
    b.rng = seed ^ (uint64_t(linear) * 0xd1342543de82ef95ull);

    // Shared memory: what the previous block used is poisoned again and leaves the valid map;
    // the dynamic part comes first.
    CUDA_EMU_UNPOISON(w.shared, k_arena);
    memset(w.shared, k_poison, w.shared_dirty);
    memset(w.valid.data(), 0, w.shared_dirty);
    CUDA_EMU_POISON(w.shared, k_arena);
    b.shared = w.shared;
    b.shared_used = (job.dynamic_shared + 15) & ~size_t(15);
    b.regions.clear();
    b.regions.push_back(shared_region{0, job.dynamic_shared, "the dynamic shared memory"});
    b.arena_used = job.dynamic_shared;
    memset(w.valid.data(), 1, job.dynamic_shared);
    CUDA_EMU_UNPOISON(w.shared, job.dynamic_shared);
    b.statics.clear();

    if (b.n == 1) {
        // One thread needs no fiber: its barriers are met at once and a collective can name
        // only itself, so it never waits.
        thread_ctx & t = b.threads[0];
        begin_interval(b, w);
        t.state = running;
        t_here = &t;
        job.invoke(job.closure);
        check_pending_write(w);
        t_here = nullptr;
        t.state = finished;
        b.done = 1;
    } else {
        run_fibers(b, w);
    }
    w.shared_dirty = std::min(k_arena, b.arena_used);
}

void run_blocks(const grid_job & job, std::atomic<int64_t> & next, int64_t nblocks, uint64_t seed, schedule kind) {
    worker & w = this_worker();
    const unsigned saved = read_mxcsr();
    write_mxcsr(saved | k_ftz_daz);
    for (;;) {
        const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= nblocks) {
            break;
        }
        run_block(job, i, w, seed, kind);
    }
    write_mxcsr(saved);
}

}  // namespace

// ---- the device language ----------------------------------------------------------------------

void fail_outside_kernel(const char * what) {
    fprintf(stderr, "cuda-emu: %s is read outside a kernel\n", what);
    abort();
}

void trap(const char * why) { fail_thread(&here("a trap"), "%s", why); }

void syncthreads() {
    thread_ctx * t = const_cast<thread_ctx *>(&here("__syncthreads"));
    block_state * b = t->block;
    if (b->n == 1) {
        return;
    }
    t->state = at_barrier;
    ++b->waiting_barrier;
    suspend_current(t);
}

void * block_shared(const void * tag, size_t size, size_t align, const char * name) {
    const thread_ctx * t = &here("shared memory");
    block_state * b = t->block;
    for (const shared_entry & e : b->statics) {
        if (e.tag == tag) {
            return b->shared + e.offset;
        }
    }
    const size_t device_offset = (b->shared_used + align - 1) & ~(align - 1);
    if (device_offset + size > max_shared_per_block) {
        fail_thread(t, "the block's shared memory grows to %zu bytes, more than the device's %zu",
                    device_offset + size, max_shared_per_block);
    }
    b->shared_used = device_offset + size;
    const size_t offset = (b->arena_used + k_redzone + align - 1) & ~(align - 1);
    if (offset + size + k_redzone > k_arena) {
        fail_thread(t, "the block's %zu shared arrays do not fit the emulator's layout", b->statics.size() + 1);
    }
    b->arena_used = offset + size;
    b->statics.push_back(shared_entry{tag, offset});
    b->regions.push_back(shared_region{offset, size, name != nullptr ? name : "a shared array"});
    memset(b->owner->valid.data() + offset, 1, size);
    CUDA_EMU_UNPOISON(b->shared + offset, size);
    return b->shared + offset;
}

void * dynamic_shared() {
    const thread_ctx * t = &here("dynamic shared memory");
    return t->block->shared;
}

uint64_t warp_collective(warp_op op, unsigned mask, uint64_t value, int param, int width) {
    thread_ctx * t = const_cast<thread_ctx *>(&here(op_name(op)));
    block_state * b = t->block;
    const int lane = t->linear & 31;
    const int base = t->linear & ~31;
    warp_state & w = b->warps[t->linear >> 5];
    if (((mask >> lane) & 1u) == 0) {
        fail_thread(t, "%s with mask 0x%08x, which does not name the calling lane %d", op_name(op), mask, lane);
    }
    if ((mask & ~w.exists) != 0) {
        fail_thread(t, "%s with mask 0x%08x names lanes that the warp does not have (its lanes: 0x%08x)",
                    op_name(op), mask, w.exists);
    }
    if (width < 1 || width > 32 || (width & (width - 1)) != 0) {
        fail_thread(t, "%s with width %d, which is not a power of two up to 32", op_name(op), width);
    }
    if (w.arrived == 0) {
        w.mask = mask;
        w.op = op;
        w.width = width;
    } else if (w.mask != mask || w.op != op || w.width != width) {
        fail_thread(t, "lane %d calls %s with mask 0x%08x and width %d while lanes 0x%08x wait in %s with mask 0x%08x "
                       "and width %d",
                    lane, op_name(op), mask, width, w.arrived, op_name(w.op), w.mask, w.width);
    }
    w.values[lane] = value;
    w.params[lane] = param;
    w.arrived |= 1u << lane;
    if (w.arrived != mask) {
        t->state = at_warp;
        ++b->waiting_warp;
        suspend_current(t);
        return w.results[lane];
    }

    // The last lane of the mask has arrived: every lane's result.
    uint64_t combined = 0;
    if (op == warp_op::ballot || op == warp_op::any || op == warp_op::all) {
        uint32_t bits = 0;
        for (int l = 0; l < 32; ++l) {
            if (((mask >> l) & 1u) != 0 && w.values[l] != 0) {
                bits |= 1u << l;
            }
        }
        combined = op == warp_op::ballot ? bits : op == warp_op::any ? (bits != 0) : (bits == mask);
    }
    for (int l = 0; l < 32; ++l) {
        if (((mask >> l) & 1u) == 0) {
            continue;
        }
        const int seg = l & ~(width - 1);
        int src = l;
        switch (op) {
            case warp_op::shfl_idx: src = seg + (((w.params[l] % width) + width) % width); break;
            case warp_op::shfl_up: src = l - w.params[l] < seg ? l : l - w.params[l]; break;
            case warp_op::shfl_down: src = l + w.params[l] >= seg + width ? l : l + w.params[l]; break;
            case warp_op::shfl_xor: src = (l ^ w.params[l]) >= seg + width ? l : (l ^ w.params[l]); break;
            default: break;
        }
        if (op <= warp_op::shfl_xor) {
            if (((mask >> src) & 1u) == 0) {
                fail_thread(t, "%s: lane %d reads lane %d, which is outside the mask 0x%08x", op_name(op), l, src,
                            mask);
            }
            w.results[l] = w.values[src];
        } else {
            w.results[l] = combined;
        }
        if (l != lane) {
            b->threads[base + l].state = ready;
            --b->waiting_warp;
        }
    }
    w.arrived = 0;
    if (op == warp_op::sync) {
        ++w.syncs;
    }
    const uint64_t mine = w.results[lane];
    if (b->warp_ahead && b->n > 1) {
        // The lanes of the collective go on together: this one waits for its turn like the rest.
        t->state = ready;
        suspend_current(t);
    }
    return mine;
}

// ---- launches ---------------------------------------------------------------------------------

stream_runner set_stream_runner(stream_runner runner) { return g_runner.exchange(runner); }
refusal_sink set_refusal_sink(refusal_sink sink) { return g_sink.exchange(sink); }
pointer_check set_pointer_check(pointer_check check) { return g_pointer_check.exchange(check); }
pointer_check get_pointer_check() { return g_pointer_check.load(); }

launch_refusal take_launch_refusal() {
    const launch_refusal r = t_refusal;
    t_refusal = launch_refusal::none;
    return r;
}

settings get_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return read_settings_locked();
}

void set_settings(const settings & s) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    read_settings_locked();
    g_settings = s;
    g_settings.os_threads = std::max(1, s.os_threads);
    g_fast_math = s.fast_math;
}

unsigned launch_bound_of(const void * kernel) {
    const unsigned char * code = static_cast<const unsigned char *>(kernel);
    if (code[0] == 0xf3 && code[1] == 0x0f && code[2] == 0x1e && code[3] == 0xfa) {
        code += 4;  // endbr64
    }
    unsigned n = 0;
    while (code[n] == 0x90) {
        ++n;
    }
    return n;
}

arch_query set_arch_query(arch_query query) { return g_arch_query.exchange(query); }

int running_arch() { return t_here != nullptr ? t_here->block->job->arch : 0; }

bool admit(const char * kernel_name, dim3 grid, dim3 block, size_t dynamic_shared, unsigned launch_bound, int * arch) {
    char msg[256];
    launch_refusal why = launch_refusal::invalid_configuration;
    const unsigned long long threads = (unsigned long long) block.x * block.y * block.z;
    char device_text[96] = "the device";
    int code_arch = 750;
    if (arch_query query = g_arch_query.load()) {
        code_arch = query(device_text, sizeof device_text);
    }
    if (arch != nullptr) {
        *arch = code_arch;
    }
    if (code_arch == 0) {
        snprintf(msg, sizeof msg, "launch of %s: the build carries no code for %s", kernel_name, device_text);
        why = launch_refusal::no_image;
    } else if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) {
        snprintf(msg, sizeof msg, "launch of %s: an empty grid (%u,%u,%u) or block (%u,%u,%u)", kernel_name, grid.x,
                 grid.y, grid.z, block.x, block.y, block.z);
    } else if (threads > max_threads_per_block || block.x > max_block_dim_xy || block.y > max_block_dim_xy ||
               block.z > max_block_dim_z) {
        snprintf(msg, sizeof msg, "launch of %s: a block of (%u,%u,%u) = %llu threads; the device takes at most %u",
                 kernel_name, block.x, block.y, block.z, threads, max_threads_per_block);
    } else if (grid.x > max_grid_dim_x || grid.y > max_grid_dim_yz || grid.z > max_grid_dim_yz) {
        snprintf(msg, sizeof msg, "launch of %s: a grid of (%u,%u,%u) blocks; y and z take at most %u", kernel_name,
                 grid.x, grid.y, grid.z, max_grid_dim_yz);
    } else if (dynamic_shared > max_shared_per_block) {
        snprintf(msg, sizeof msg, "launch of %s: %zu bytes of dynamic shared memory; the device has %zu", kernel_name,
                 dynamic_shared, max_shared_per_block);
    } else if (launch_bound != 0 && threads > launch_bound) {
        snprintf(msg, sizeof msg, "launch of %s: a block of %llu threads, more than its launch bounds of %u",
                 kernel_name, threads, launch_bound);
        why = launch_refusal::out_of_resources;
    } else {
        return true;
    }
    if (refusal_sink sink = g_sink.load()) {
        sink(why, msg);
    } else {
        t_refusal = why;
    }
    return false;
}

void enqueue(void * stream, std::function<void()> work) {
    if (stream_runner runner = g_runner.load()) {
        runner(stream, std::move(work));
    } else {
        work();
    }
}

void run_grid(const grid_job & job) {
    install_fault_handler();
    if (t_here != nullptr) {
        fail_thread(t_here, "a kernel launches %s; launches from device code are not emulated", job.kernel_name);
    }
    const settings s = get_settings();
    const int64_t nblocks = int64_t(job.grid.x) * job.grid.y * job.grid.z;
    std::atomic<int64_t> next{0};
    const int helpers = (int) std::min<int64_t>(s.os_threads - 1, nblocks - 1);
    if (nblocks < s.spread_from || helpers <= 0) {
        run_blocks(job, next, nblocks, s.seed, s.order);
        return;
    }
    std::lock_guard<std::mutex> lock(g_grid_mutex);
    const std::function<void()> task = [&] { run_blocks(job, next, nblocks, s.seed, s.order); };
    pool_for(s.os_threads - 1).run(helpers, task);
}

// ---- faults inside kernels ---------------------------------------------------------------------

namespace {

std::atomic<address_describer> g_describer{nullptr};
struct sigaction g_previous_segv, g_previous_bus;
std::once_flag g_fault_handler_once;

void write_stderr(const char * s) {
    size_t n = strlen(s);
    while (n > 0) {
        const ssize_t k = write(2, s, n);
        if (k <= 0) {
            return;
        }
        s += k;
        n -= (size_t) k;
    }
}

// A fault of a GPU thread names the kernel, the block and the thread, and where the address lies
// against the device's allocations; any other fault goes to the handler that was there before.
void on_fault(int sig, siginfo_t * info, void * uctx) {
    const thread_ctx * t = t_here;
    if (t != nullptr) {
        const block_state * b = t->block;
        char where[256] = "";
        if (address_describer d = g_describer.load()) {
            if (!d(info->si_addr, where, sizeof where)) {
                where[0] = '\0';
            }
        }
        char msg[768];
        snprintf(msg, sizeof msg,
                 "cuda-emu: kernel %s, block (%u,%u,%u), thread (%u,%u,%u): an invalid access to address %p%s%s\n",
                 b->job->kernel_name, b->idx.x, b->idx.y, b->idx.z, t->thread_idx.x, t->thread_idx.y,
                 t->thread_idx.z, info->si_addr, where[0] != '\0' ? ", " : "", where);
        write_stderr(msg);
        signal(SIGABRT, SIG_DFL);
        abort();
    }
    const struct sigaction & prev = sig == SIGBUS ? g_previous_bus : g_previous_segv;
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
        prev.sa_sigaction(sig, info, uctx);
        return;
    }
    if (prev.sa_handler != SIG_IGN && prev.sa_handler != SIG_DFL && prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
        return;
    }
    // The default action: the access faults again once this returns.
    sigaction(sig, &prev, nullptr);
}

void install_fault_handler() {
    std::call_once(g_fault_handler_once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = &on_fault;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGSEGV, &sa, &g_previous_segv);
        sigaction(SIGBUS, &sa, &g_previous_bus);
    });
}

// ---- checked accesses -------------------------------------------------------------------------

void name_thread(const block_state * b, int linear, char * out, size_t size) {
    const unsigned bx = b->job->block.x, by = b->job->block.y;
    snprintf(out, size, "(%u,%u,%u)", (unsigned) linear % bx, ((unsigned) linear / bx) % by,
             (unsigned) linear / (bx * by));
}

const shared_region * region_of(const block_state * b, size_t offset) {
    for (const shared_region & r : b->regions) {
        if (offset >= r.offset && offset < r.offset + r.size) {
            return &r;
        }
    }
    return nullptr;
}

[[noreturn]] void fail_shared_bounds(const thread_ctx * t, size_t offset, size_t n, bool write) {
    const block_state * b = t->block;
    const shared_region * before = nullptr;
    for (const shared_region & r : b->regions) {
        if (r.offset + r.size <= offset && (before == nullptr || r.offset + r.size > before->offset + before->size)) {
            before = &r;
        }
    }
    if (before == nullptr) {
        fail_thread(t, "a %zu-byte %s of shared memory outside every shared array", n, write ? "write" : "read");
    }
    fail_thread(t, "a %zu-byte %s of shared memory %zu bytes past the end of %s (%zu bytes)", n,
                write ? "write" : "read", offset - (before->offset + before->size), before->name, before->size);
}

[[noreturn]] void fail_race(const thread_ctx * t, size_t offset, size_t n, const char * kind, int other) {
    const block_state * b = t->block;
    const shared_region * r = region_of(b, offset);
    char who[48];
    name_thread(b, other, who, sizeof who);
    const size_t at = offset - r->offset;
    fail_thread(t, "a shared-memory race (%s) on byte %zu of %s (element %zu of %zu-byte elements) with thread %s "
                   "in the same barrier interval",
                kind, at, r->name, at / n, n, who);
}

void check_pending_write(worker & w) {
    worker::pending_write & pw = w.pending;
    if (pw.t == nullptr) {
        return;
    }
    const thread_ctx * t = pw.t;
    pw.t = nullptr;
    for (size_t i = 0; i < pw.n; ++i) {
        if (((pw.conflict >> i) & 1u) != 0 && t->block->shared[pw.offset + i] != pw.before[i]) {
            fail_race(t, pw.offset + i, pw.n, "write after write of another value", pw.other);
        }
    }
}

// Whether the recorded access of thread u (its warp's __syncwarp count then: sync) is ordered
// before the current access of thread t: a barrier (another interval, checked by the caller),
// or a __syncwarp of their common warp since.
inline bool ordered(const block_state * b, int u, uint16_t sync, int t) {
    return (u >> 5) == (t >> 5) && b->warps[t >> 5].syncs != sync;
}

void shared_access(const thread_ctx * t, size_t offset, size_t n, bool write) {
    block_state * b = t->block;
    worker * w = b->owner;
    if (offset + n > k_arena) {
        fail_shared_bounds(t, offset, n, write);
    }
    for (size_t i = 0; i < n; ++i) {
        if (w->valid[offset + i] == 0) {
            fail_shared_bounds(t, offset + i, n, write);
        }
    }
    const uint32_t e = b->epoch;
    const int me = t->linear;
    const uint16_t sync = b->warps[me >> 5].syncs;
    for (size_t i = 0; i < n; ++i) {
        shadow_cell & c = w->shadow[offset + i];
        if (c.w_epoch == e && c.w_tid != me && !ordered(b, c.w_tid, c.w_sync, me)) {
            if (!write || n > sizeof w->pending.before) {
                fail_race(t, offset + i, n, write ? "write after write" : "read after write", c.w_tid);
            }
            worker::pending_write & pw = w->pending;
            if (pw.t == nullptr) {
                pw.t = t;
                pw.offset = offset;
                pw.n = n;
                pw.conflict = 0;
                pw.other = c.w_tid;
                memcpy(pw.before, b->shared + offset, n);
            }
            pw.conflict |= 1u << i;
        }
        if (write) {
            if (c.r_epoch == e) {
                if (c.r_tid != me && !ordered(b, c.r_tid, c.r_sync, me)) {
                    fail_race(t, offset + i, n, "write after read", c.r_tid);
                }
                if (c.o_tid != k_no_thread && c.o_tid != me && !ordered(b, c.o_tid, c.o_sync, me)) {
                    fail_race(t, offset + i, n, "write after read", c.o_tid);
                }
            }
            c.w_epoch = e;
            c.w_tid = (uint16_t) me;
            c.w_sync = sync;
        } else if (c.r_epoch != e) {
            c.r_epoch = e;
            c.r_tid = (uint16_t) me;
            c.r_sync = sync;
            c.o_tid = k_no_thread;
        } else if (c.r_tid != me) {
            c.o_tid = c.r_tid;
            c.o_sync = c.r_sync;
            c.r_tid = (uint16_t) me;
            c.r_sync = sync;
        } else {
            c.r_sync = sync;
        }
    }
}

inline void on_access(const void * p, size_t n, bool write, bool aligned) {
    const thread_ctx * t = t_here;
    if (__builtin_expect(t == nullptr, 1)) {
        return;
    }
    if (__builtin_expect(t->block->owner->pending.t != nullptr, 0)) {
        check_pending_write(*t->block->owner);
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (aligned && (a & (n - 1)) != 0) {
        fail_thread(t, "a misaligned %zu-byte %s at %p: the device faults on a word access off its %zu-byte alignment",
                    n, write ? "write" : "read", p, n);
    }
    const uintptr_t offset = a - reinterpret_cast<uintptr_t>(t->block->shared);
    if (offset < k_arena) {
        shared_access(t, (size_t) offset, n, write);
    }
}

}  // namespace

address_describer set_address_describer(address_describer describe) { return g_describer.exchange(describe); }

}  // namespace cuda_emu

// The compiler's thread-sanitizer instrumentation of the device sources calls these; a build with
// the real thread sanitizer has its own, and the device sources are not instrumented for the
// emulator there.
#if !defined(__SANITIZE_THREAD__)
#define CUDA_EMU_ACCESS(n)                                                                                   \
    extern "C" void __tsan_read##n(void * p) { cuda_emu::on_access(p, n, false, true); }                    \
    extern "C" void __tsan_write##n(void * p) { cuda_emu::on_access(p, n, true, true); }                    \
    extern "C" void __tsan_unaligned_read##n(void * p) { cuda_emu::on_access(p, n, false, false); }         \
    extern "C" void __tsan_unaligned_write##n(void * p) { cuda_emu::on_access(p, n, true, false); }         \
    extern "C" void __tsan_volatile_read##n(void * p) { cuda_emu::on_access(p, n, false, true); }           \
    extern "C" void __tsan_volatile_write##n(void * p) { cuda_emu::on_access(p, n, true, true); }           \
    extern "C" void __tsan_unaligned_volatile_read##n(void * p) { cuda_emu::on_access(p, n, false, false); } \
    extern "C" void __tsan_unaligned_volatile_write##n(void * p) { cuda_emu::on_access(p, n, true, false); }
CUDA_EMU_ACCESS(1)
CUDA_EMU_ACCESS(2)
CUDA_EMU_ACCESS(4)
CUDA_EMU_ACCESS(8)
CUDA_EMU_ACCESS(16)
#undef CUDA_EMU_ACCESS
extern "C" void __tsan_read_range(void * p, unsigned long n) { cuda_emu::on_access(p, n, false, false); }
extern "C" void __tsan_write_range(void * p, unsigned long n) { cuda_emu::on_access(p, n, true, false); }
extern "C" void __tsan_init() {}
extern "C" void __tsan_func_entry(void *) {}
extern "C" void __tsan_func_exit() {}
extern "C" void __tsan_vptr_update(void **, void *) {}
extern "C" void __tsan_vptr_read(void **) {}

// Atomics keep their meaning; they are not shared-memory races.
#define CUDA_EMU_ATOMICS(bits, T)                                                                                  \
    extern "C" T __tsan_atomic##bits##_load(const volatile T * p, int) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); } \
    extern "C" void __tsan_atomic##bits##_store(volatile T * p, T v, int) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); } \
    extern "C" T __tsan_atomic##bits##_exchange(volatile T * p, T v, int) {                                         \
        return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);                                                        \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_add(volatile T * p, T v, int) {                                        \
        return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);                                                         \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_sub(volatile T * p, T v, int) {                                        \
        return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);                                                         \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_and(volatile T * p, T v, int) {                                        \
        return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);                                                         \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_or(volatile T * p, T v, int) {                                         \
        return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);                                                          \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_xor(volatile T * p, T v, int) {                                        \
        return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);                                                         \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_fetch_nand(volatile T * p, T v, int) {                                       \
        return __atomic_fetch_nand(p, v, __ATOMIC_SEQ_CST);                                                        \
    }                                                                                                              \
    extern "C" int __tsan_atomic##bits##_compare_exchange_strong(volatile T * p, T * e, T v, int, int) {            \
        return __atomic_compare_exchange_n(p, e, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                   \
    }                                                                                                              \
    extern "C" int __tsan_atomic##bits##_compare_exchange_weak(volatile T * p, T * e, T v, int, int) {              \
        return __atomic_compare_exchange_n(p, e, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                    \
    }                                                                                                              \
    extern "C" T __tsan_atomic##bits##_compare_exchange_val(volatile T * p, T e, T v, int, int) {                   \
        __atomic_compare_exchange_n(p, &e, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                         \
        return e;                                                                                                  \
    }
CUDA_EMU_ATOMICS(8, uint8_t)
CUDA_EMU_ATOMICS(16, uint16_t)
CUDA_EMU_ATOMICS(32, uint32_t)
CUDA_EMU_ATOMICS(64, uint64_t)
#undef CUDA_EMU_ATOMICS
extern "C" void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
extern "C" void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
#endif
