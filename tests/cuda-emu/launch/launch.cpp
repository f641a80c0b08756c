// The block scheduler and the OS threads that run blocks.
//
// A block runs on one OS thread. Its GPU threads are started in a seeded order; a thread runs
// until it returns, reaches a barrier or waits in a warp collective. A fiber whose thread
// returns carries on with the next thread of the order that has not started yet, so a block
// whose threads never wait runs on one fiber with two switches in all. When every thread that
// has not returned waits at the barrier, the barrier opens and the waiting threads go on in a
// new order. A collective completes when the last lane of its mask arrives; that lane computes
// every lane's result and goes on, the others are resumed in a later round.
#include "cuda-emu/launch/launch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

namespace {

enum thread_state : int { unstarted, ready, running, at_barrier, at_warp, finished };

// The SSE control bits of device code built for fast single precision: subnormal results
// flushed to zero (FTZ) and subnormal operands read as zero (DAZ).
constexpr unsigned k_ftz_daz = 0x8040u;

// Shared memory bytes are set to 0xff before a block starts: NaN as a float, a half or a double,
// -1 as an integer, so a read before the block wrote the bytes shows in the results.
constexpr unsigned char k_poison = 0xff;

struct warp_state {
    uint32_t exists = 0;   // lanes the block has
    uint32_t arrived = 0;  // lanes waiting in the pending collective
    uint32_t mask = 0;
    warp_op op = warp_op::sync;
    int width = 32;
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
    unsigned char * shared = nullptr;
    size_t shared_used = 0;
    std::vector<shared_entry> statics;
};

struct worker {
    scheduler_ctx sched;
    std::vector<fiber *> idle;
    std::vector<fiber *> all;
    unsigned char * shared = nullptr;  // this OS thread's shared memory, max_shared_per_block bytes
    size_t shared_dirty = 0;           // bytes the previous block may have written
    block_state block;

    worker() {
        scheduler_init(sched);
        shared = static_cast<unsigned char *>(aligned_alloc(256, max_shared_per_block));
        memset(shared, k_poison, max_shared_per_block);
        CUDA_EMU_POISON(shared, max_shared_per_block);
    }
    ~worker() {
        for (fiber * f : all) {
            fiber_destroy(f);
        }
        CUDA_EMU_UNPOISON(shared, max_shared_per_block);
        free(shared);
    }
};

namespace {

thread_local std::unique_ptr<worker> t_worker;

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
    }
    return g_settings;
}

std::atomic<stream_runner> g_runner{nullptr};
std::atomic<pointer_check> g_pointer_check{nullptr};
std::atomic<refusal_sink> g_sink{nullptr};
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

void run_fibers(block_state & b, worker & w) {
    for (;;) {
        b.order.clear();
        for (int i = 0; i < b.n; ++i) {
            if (b.threads[i].state == unstarted || b.threads[i].state == ready) {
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
                continue;
            }
            fail_stuck(b);
        }
        if (b.shuffled) {
            for (size_t i = b.order.size(); i > 1; --i) {
                std::swap(b.order[i - 1], b.order[splitmix(b.rng) % i]);
            }
        }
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
}

void run_block(const grid_job & job, int64_t linear, worker & w, uint64_t seed) {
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
    b.rng = seed ^ (uint64_t(linear) * 0xd1342543de82ef95ull);

    // Shared memory: what the previous block used is poisoned again; the dynamic part comes first.
    CUDA_EMU_UNPOISON(w.shared, max_shared_per_block);
    memset(w.shared, k_poison, w.shared_dirty);
    CUDA_EMU_POISON(w.shared, max_shared_per_block);
    b.shared = w.shared;
    b.shared_used = (job.dynamic_shared + 15) & ~size_t(15);
    CUDA_EMU_UNPOISON(w.shared, job.dynamic_shared);
    b.statics.clear();

    if (b.n == 1) {
        // One thread needs no fiber: its barriers are met at once and a collective can name
        // only itself, so it never waits.
        thread_ctx & t = b.threads[0];
        t.state = running;
        t_here = &t;
        job.invoke(job.closure);
        t_here = nullptr;
        t.state = finished;
        b.done = 1;
    } else {
        run_fibers(b, w);
    }
    w.shared_dirty = b.shared_used;
}

void run_blocks(const grid_job & job, std::atomic<int64_t> & next, int64_t nblocks, uint64_t seed) {
    worker & w = this_worker();
    const unsigned saved = read_mxcsr();
    write_mxcsr(saved | k_ftz_daz);
    for (;;) {
        const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= nblocks) {
            break;
        }
        run_block(job, i, w, seed);
    }
    write_mxcsr(saved);
}

}  // namespace

// ---- the device language ----------------------------------------------------------------------

void fail_outside_kernel(const char * what) {
    fprintf(stderr, "cuda-emu: %s is read outside a kernel\n", what);
    abort();
}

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

void * block_shared(const void * tag, size_t size, size_t align) {
    const thread_ctx * t = &here("shared memory");
    block_state * b = t->block;
    for (const shared_entry & e : b->statics) {
        if (e.tag == tag) {
            return b->shared + e.offset;
        }
    }
    const size_t offset = (b->shared_used + align - 1) & ~(align - 1);
    if (offset + size > max_shared_per_block) {
        fail_thread(t, "the block's shared memory grows to %zu bytes, more than the device's %zu", offset + size,
                    max_shared_per_block);
    }
    b->shared_used = offset + size;
    b->statics.push_back(shared_entry{tag, offset});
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
    return w.results[lane];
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
}

bool admit(const char * kernel_name, dim3 grid, dim3 block, size_t dynamic_shared) {
    char msg[256];
    const unsigned long long threads = (unsigned long long) block.x * block.y * block.z;
    if (block.x == 0 || block.y == 0 || block.z == 0 || grid.x == 0 || grid.y == 0 || grid.z == 0) {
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
    } else {
        return true;
    }
    if (refusal_sink sink = g_sink.load()) {
        sink(launch_refusal::invalid_configuration, msg);
    } else {
        t_refusal = launch_refusal::invalid_configuration;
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
    if (t_here != nullptr) {
        fail_thread(t_here, "a kernel launches %s; launches from device code are not emulated", job.kernel_name);
    }
    const settings s = get_settings();
    const int64_t nblocks = int64_t(job.grid.x) * job.grid.y * job.grid.z;
    std::atomic<int64_t> next{0};
    const int helpers = (int) std::min<int64_t>(s.os_threads - 1, nblocks - 1);
    if (nblocks < s.spread_from || helpers <= 0) {
        run_blocks(job, next, nblocks, s.seed);
        return;
    }
    std::lock_guard<std::mutex> lock(g_grid_mutex);
    const std::function<void()> task = [&] { run_blocks(job, next, nblocks, s.seed); };
    pool_for(s.os_threads - 1).run(helpers, task);
}

}  // namespace cuda_emu
