// The emulation's process-wide state, shared by its runtime, driver and cuBLAS parts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cuda-emu/runtime.h"

struct lectern_emu_event {
    int device = 0;
    uint64_t recorded = 0;  // records enqueued
    uint64_t done = 0;      // records completed
};

namespace lectern_emu {

struct op {
    std::function<void()> fn;
    lectern_emu_event * wait = nullptr;  // runnable once wait->done reaches wait_seq
    uint64_t wait_seq = 0;
    lectern_emu_event * record = nullptr;  // completes this record
    uint64_t record_seq = 0;
};

}  // namespace lectern_emu

struct lectern_emu_stream {
    uint64_t id = 0;  // creation order, for a seeded order that does not depend on addresses
    int device = 0;
    unsigned flags = 0;
    bool legacy = false;
    bool busy = false;
    uint64_t enqueued = 0;
    uint64_t completed = 0;
    std::deque<lectern_emu::op> ops;
};

struct lectern_emu_cublas {
    int device = 0;
    cudaStream_t stream = nullptr;
    cublasMath_t math = CUBLAS_DEFAULT_MATH;
};

namespace lectern_emu {

enum class region_kind { device, pinned, vmm };

struct region {
    uintptr_t base = 0;
    size_t size = 0;      // bytes asked for (device, pinned) or mapped (vmm)
    size_t map_size = 0;  // bytes mapped (device: whole pages, without the guard page after them)
    uintptr_t map_base = 0;  // device: where the mapping starts (the allocation ends against its guard page)
    size_t accounted = 0; // device memory counted as used (device)
    region_kind kind = region_kind::device;
    int device = -1;
    CUmemGenericAllocationHandle handle = 0;  // vmm
    std::set<int> access;                     // vmm: devices granted access
};

struct phys_handle {
    int device = 0;
    size_t size = 0;
    int fd = -1;
    bool released = false;
    int maps = 0;
};

// Bytes of device memory no holder owns any more (a pool block handed back, the slack of a block
// handed out), to be poisoned once every stream has run the work queued before that moment: the
// stream ordering of a memset after the holder's kernels, without ordering later work behind it.
struct pending_poison {
    uintptr_t begin = 0, end = 0;
    struct wait {
        const lectern_emu_stream * stream;
        uint64_t id;   // the stream's creation number (an address may be reused)
        uint64_t upto; // its work queued at that moment
    };
    std::vector<wait> waits;
};

struct injection {
    int code = 0;
    int skip = 0;
    int times = 0;
};

struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<lectern_emu_device> devices;
    lectern_emu_streams mode = lectern_emu_streams::eager;
    std::mt19937_64 rng;
    std::map<uintptr_t, region> regions;
    std::map<uintptr_t, size_t> reservations;
    std::map<CUmemGenericAllocationHandle, phys_handle> handles;
    CUmemGenericAllocationHandle next_handle = 1;
    std::set<lectern_emu_stream *> streams;
    std::vector<lectern_emu_stream *> legacy;  // one per device
    std::set<lectern_emu_event *> events;
    // Destroyed events whose records queued waits may still read; freed with the next reset.
    std::vector<lectern_emu_event *> retired_events;
    std::set<lectern_emu_cublas *> blas;
    std::vector<size_t> used;
    std::set<std::pair<int, int>> peers;
    std::map<std::string, injection> injections;
    std::map<std::string, int> calls;
    std::vector<std::string> faults;
    std::vector<pending_poison> poisons;
    int window = 0;  // open device-memory windows
    uint64_t next_stream = 1;
};

// The state, configured from the environment on first use; lock st().mu around every use.
state & st();

// Counts a call and tells whether an injected failure applies to it (its code in *code).
bool injected(state & s, const char * call, int * code);
// Records misuse: one line in the fault list and on stderr.
void fault(state & s, const std::string & text);
void set_last_error(cudaError_t e);
// Records e as the last error and returns it.
inline cudaError_t fail(cudaError_t e) {
    set_last_error(e);
    return e;
}
int current_device();

// Device memory accessible (read and write) or not, as the window opens and closes.
void protect(const region & r, bool open);
void open_window(state & s);
void close_window(state & s);
// Poisons fresh device memory (0xff), its first 16 MiB.
void poison(void * p, size_t n);
// Poisons [begin, end) of device memory once the work queued on every stream now has run (at once
// when none is queued); forgets pending poison over [begin, end), which a holder owns again.
void poison_when_idle(state & s, uintptr_t begin, uintptr_t end);
void keep_unpoisoned(state & s, uintptr_t begin, uintptr_t end);
// Applies the pending poison whose work has run (after each completed stream operation).
void run_due_poisons(state & s);

// What [p, p + n) is: host memory (pinned or not), device memory of one device, or neither.
enum class mem_kind { host, pinned, device, invalid };
struct mem_class {
    mem_kind kind = mem_kind::host;
    int device = -1;
    std::string why;  // for invalid
};
mem_class classify(state & s, const void * p, size_t n);
// Device memory of `owner` the given device may use: its own, or a peer's with access enabled.
bool device_may_use(state & s, const void * p, size_t n, int device);

// Streams: the legacy stream of a device, a stream's validity, enqueuing and draining.
lectern_emu_stream * resolve(state & s, cudaStream_t stream);
uint64_t enqueue(state & s, lectern_emu_stream * stream, op o);
// Runs queued work (in the stream mode's order) until done() holds; the lock is held on entry and exit.
void drain(state & s, std::unique_lock<std::mutex> & lock, const std::function<bool()> & done);
void drain_stream(state & s, std::unique_lock<std::mutex> & lock, lectern_emu_stream * stream, uint64_t upto);
void drain_all(state & s, std::unique_lock<std::mutex> & lock, int device /* -1: all */);

}  // namespace lectern_emu
