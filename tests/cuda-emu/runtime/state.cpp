// The emulation's configuration, memory registry, device-memory window and stream scheduler.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu_state.h"

namespace lectern_emu {

namespace {

// Per host thread, as in CUDA: choosing a device or failing a call on one thread does not show on
// another.
thread_local int t_device = 0;
thread_local cudaError_t t_last_error = cudaSuccess;

// Puts the emulation back to an empty state with the given devices. Queued work is dropped without
// being run, and earlier handles and device pointers are dead afterwards. The caller holds the
// lock, except when the state is first built.
void reset(state & s, const std::vector<lectern_emu_device> & devices, lectern_emu_streams mode, uint64_t seed) {
    for (auto & r : s.regions) {
        // A region with its own map_base was mapped one page longer than map_size, and the extra
        // page has to go with it.
        if (r.second.map_base != 0) {
            munmap(reinterpret_cast<void *>(r.second.map_base), r.second.map_size + (size_t) sysconf(_SC_PAGESIZE));
        } else {
            munmap(reinterpret_cast<void *>(r.second.base), r.second.kind == region_kind::vmm ? r.second.size : r.second.map_size);
        }
    }
    // Comes after the mappings, since those lie inside the reserved ranges.
    for (auto & r : s.reservations) munmap(reinterpret_cast<void *>(r.first), r.second);
    for (auto & h : s.handles) close(h.second.fd);
    for (lectern_emu_stream * x : s.streams) delete x;
    for (lectern_emu_stream * x : s.legacy) delete x;
    for (lectern_emu_event * e : s.events) delete e;
    for (lectern_emu_event * e : s.retired_events) delete e;
    for (lectern_emu_cublas * b : s.blas) delete b;
    s.regions.clear();
    s.reservations.clear();
    s.handles.clear();
    s.streams.clear();
    s.legacy.clear();
    s.events.clear();
    s.retired_events.clear();
    s.blas.clear();
    s.peers.clear();
    s.injections.clear();
    s.calls.clear();
    s.faults.clear();
    s.poisons.clear();
    s.window = 0;
    // Restarting the ids along with the random generator makes a run repeatable: the scheduler
    // sorts by id and picks with the generator, so the same seed and calls give the same order.
    s.next_stream = 1;
    s.devices = devices;
    s.mode = mode;
    s.rng.seed(seed);
    s.used.assign(devices.size(), 0);
    // One legacy stream for each device, stored at the index of its device, which is how resolve()
    // finds it. They take the lowest ids and so sort before the streams created later.
    for (size_t i = 0; i < devices.size(); ++i) {
        auto * l = new lectern_emu_stream;
        l->device = int(i);
        l->legacy = true;
        l->id = s.next_stream++;
        s.legacy.push_back(l);
    }
    // Only the calling thread goes back to device 0.
    t_device = 0;
}

// Builds the state on first use from the environment. It is not destroyed at exit, so calls made
// from static destructors still find it.
state & configured() {
    static state * s = [] {
        auto * x = new state;
        int set = 1;
        if (const char * e = getenv("LECTERN_CUDA_EMU_DEVICES")) set = atoi(e);
        // Sets with more than one device default to deferred streams, seeded by the set number:
        // set 3 alone gives deferred with seed 3, set 1 gives eager.
        lectern_emu_streams mode = set >= 2 ? lectern_emu_streams::deferred : lectern_emu_streams::eager;
        uint64_t seed = uint64_t(set);
        if (const char * e = getenv("LECTERN_CUDA_EMU_STREAMS")) {
            if (strncmp(e, "deferred", 8) == 0) {
                mode = lectern_emu_streams::deferred;
                // The number starts after the colon, so "deferred:17" gives seed 17. Plain
                // "deferred" keeps the set number as its seed.
                if (e[8] == ':') seed = strtoull(e + 9, nullptr, 10);
            } else {
                mode = lectern_emu_streams::eager;
            }
        }
        reset(*x, lectern_emu_device_set(set), mode, seed);
        return x;
    }();
    return *s;
}

}  // namespace

state & st() { return configured(); }

// Counts the call and decides whether it should fail. The count goes up in either case, and code
// is written only when the result is true. With skip 1 and times 1 the first call passes, the
// second fails and later ones pass; a negative times is not counted down and so has no end.
bool injected(state & s, const char * call, int * code) {
    ++s.calls[call];
    auto it = s.injections.find(call);
    if (it == s.injections.end()) return false;
    injection & in = it->second;
    if (in.skip > 0) {
        --in.skip;
        return false;
    }
    if (in.times == 0) return false;
    if (in.times > 0) --in.times;
    *code = in.code;
    return true;
}

void fault(state & s, const std::string & text) {
    s.faults.push_back(text);
    fprintf(stderr, "cuda-emu: %s\n", text.c_str());
}

void set_last_error(cudaError_t e) { t_last_error = e; }
int current_device() { return t_device; }

// Opens or closes the memory of one region to the process. Pinned memory is host memory and stays
// open. A virtual mapping without access granted stays closed even inside the window, so work that
// touches it crashes as it should.
void protect(const region & r, bool open) {
    if (r.kind == region_kind::pinned) return;
    const bool allowed = r.kind == region_kind::device || !r.access.empty();
    // Leaves out the extra page behind map_size, so an overrun into it faults even while stream
    // work runs.
    mprotect(reinterpret_cast<void *>(r.map_base != 0 ? r.map_base : r.base), r.kind == region_kind::vmm ? r.size : r.map_size,
             open && allowed ? PROT_READ | PROT_WRITE : PROT_NONE);
}

// The window is counted, because operations of several streams can run at once on different
// threads. The first one in opens the regions and the last one out closes them.
void open_window(state & s) {
    if (s.window++ == 0) {
        for (auto & r : s.regions) protect(r.second, true);
    }
}

void close_window(state & s) {
    if (--s.window == 0) {
        for (auto & r : s.regions) protect(r.second, false);
    }
}

void poison(void * p, size_t n) { memset(p, 0xff, std::min(n, size_t(16) << 20)); }

namespace {

// Fills the device memory of [begin, end) with the poison byte, through whatever regions it spans;
// addresses no longer mapped are left alone. Very large blocks get their first and last 32 MiB,
// where reads before a write and reads past the end land.
void apply_poison(state & s, uintptr_t begin, uintptr_t end) {
    constexpr uintptr_t kEdge = uintptr_t(32) << 20;
    // Blocks over 64 MiB are done as two pieces of 32 MiB. A piece is below the limit itself, so
    // the recursion is one level deep.
    if (end - begin > 2 * kEdge) {
        apply_poison(s, begin, begin + kEdge);
        apply_poison(s, end - kEdge, end);
        return;
    }
    // Steps back one region, as the one that holds begin may start before it.
    auto it = s.regions.upper_bound(begin);
    if (it != s.regions.begin()) --it;
    for (; it != s.regions.end() && it->second.base < end; ++it) {
        const region & r = it->second;
        if (r.kind == region_kind::pinned) continue;
        if (r.kind == region_kind::vmm && r.access.empty()) continue;
        const uintptr_t b = std::max(begin, r.base), e = std::min(end, r.base + r.size);
        if (b >= e) continue;
        // If the window is open the region is accessible already, and closing it afterwards would
        // take the memory away from stream work that is still running.
        if (s.window == 0) protect(r, true);
        memset(reinterpret_cast<void *>(b), 0xff, e - b);
        if (s.window == 0) protect(r, false);
    }
}

// Tells whether the work that a poison waits for has finished. A destroyed stream counts as
// finished, and so does one whose address now belongs to a new stream with another id. The lookup
// comes first because a destroyed stream must not be dereferenced.
bool due(const state & s, const pending_poison & p) {
    for (const pending_poison::wait & w : p.waits) {
        const bool alive = std::find(s.legacy.begin(), s.legacy.end(), w.stream) != s.legacy.end() ||
                           s.streams.count(const_cast<lectern_emu_stream *>(w.stream)) != 0;
        if (alive && w.stream->id == w.id && w.stream->completed < w.upto) return false;
    }
    return true;
}

}  // namespace

// Takes a range out of the pending poisons, keeping what lies on either side together with its
// waits. A pending [0, 100) with [40, 60) taken out becomes [0, 40) and [60, 100).
void keep_unpoisoned(state & s, uintptr_t begin, uintptr_t end) {
    std::vector<pending_poison> kept;
    for (pending_poison & p : s.poisons) {
        if (p.end <= begin || p.begin >= end) {
            kept.push_back(std::move(p));
            continue;
        }
        if (p.begin < begin) {
            pending_poison low = p;
            low.end = begin;
            kept.push_back(std::move(low));
        }
        if (p.end > end) {
            pending_poison high = p;
            high.begin = end;
            kept.push_back(std::move(high));
        }
    }
    s.poisons = std::move(kept);
}

// Poisons a range once the work queued so far can no longer use it. For each stream with
// unfinished work it notes the number of the last queued operation; work queued later is not
// waited for. With nothing outstanding the poison is applied at once.
void poison_when_idle(state & s, uintptr_t begin, uintptr_t end) {
    if (begin >= end) return;
    pending_poison p;
    p.begin = begin;
    p.end = end;
    auto note = [&](const lectern_emu_stream * x) {
        if (x->completed < x->enqueued) p.waits.push_back({x, x->id, x->enqueued});
    };
    for (const lectern_emu_stream * x : s.legacy) note(x);
    for (const lectern_emu_stream * x : s.streams) note(x);
    // The new request replaces older pending ones over the same bytes, which could otherwise come
    // due too early.
    keep_unpoisoned(s, begin, end);
    if (p.waits.empty()) {
        apply_poison(s, begin, end);
    } else {
        s.poisons.push_back(std::move(p));
    }
}

void run_due_poisons(state & s) {
    if (s.poisons.empty()) return;
    std::vector<pending_poison> left;
    for (pending_poison & p : s.poisons) {
        if (due(s, p)) {
            apply_poison(s, p.begin, p.end);
        } else {
            left.push_back(std::move(p));
        }
    }
    s.poisons = std::move(left);
}

// Decides what kind of memory a range is, with a reason where it is invalid. An empty range is
// treated as one byte, so its address is still checked.
mem_class classify(state & s, const void * p, size_t n) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = a + (n == 0 ? 1 : n);
    mem_class c;
    // The region holding a, if any.
    auto it = s.regions.upper_bound(a);
    const region * r = nullptr;
    if (it != s.regions.begin()) {
        auto prev = std::prev(it);
        if (a < prev->second.base + prev->second.size) r = &prev->second;
    }
    if (r == nullptr) {
        // Host memory unless the range meets device memory or a reserved address range.
        if (it != s.regions.end() && it->second.base < end && it->second.kind != region_kind::pinned) {
            c.kind = mem_kind::invalid;
            c.why = "a host range that runs into device memory";
            return c;
        }
        auto rv = s.reservations.upper_bound(a);
        if (rv != s.reservations.begin()) {
            auto prev = std::prev(rv);
            if (a < prev->first + prev->second) {
                c.kind = mem_kind::invalid;
                c.why = "reserved device addresses without memory mapped";
                return c;
            }
        }
        if (rv != s.reservations.end() && rv->first < end) {
            c.kind = mem_kind::invalid;
            c.why = "a host range that runs into reserved device addresses";
            return c;
        }
        return c;
    }
    if (r->kind == region_kind::pinned) {
        c.kind = end <= r->base + r->size ? mem_kind::pinned : mem_kind::host;
        return c;
    }
    c.device = r->device;
    if (r->kind == region_kind::device) {
        if (end > r->base + r->size) {
            c.kind = mem_kind::invalid;
            c.why = "a range past the end of its device allocation";
            return c;
        }
        c.kind = mem_kind::device;
        return c;
    }
    // VMM: consecutive mappings of one device with access granted must cover the range.
    uintptr_t covered = r->base;
    // Walks mappings that touch each other, starting with the one that holds the address. A gap,
    // another kind of region or another device ends the walk, and the range is valid only if the
    // covered part reaches its end.
    for (auto m = s.regions.find(r->base); m != s.regions.end() && covered < end; ++m) {
        if (m->second.kind != region_kind::vmm || m->second.base != covered || m->second.device != r->device) break;
        if (m->second.access.empty()) {
            c.kind = mem_kind::invalid;
            c.why = "mapped device memory without access granted";
            return c;
        }
        covered = m->second.base + m->second.size;
    }
    if (covered < end) {
        c.kind = mem_kind::invalid;
        c.why = "a range past the mapped part of a reserved address range";
        return c;
    }
    c.kind = mem_kind::device;
    return c;
}

// True when the whole range is device memory that the given device may use, either its own or that
// of a device it has enabled as a peer. The peer pair is ordered: the user first, then the owner.
bool device_may_use(state & s, const void * p, size_t n, int device) {
    const mem_class c = classify(s, p, n);
    if (c.kind != mem_kind::device) return false;
    if (c.device == device || s.peers.count({device, c.device})) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        // There is a region at or before the address, since the range was just classified as
        // device memory.
        auto it = std::prev(s.regions.upper_bound(a));
        if (it->second.kind == region_kind::vmm) {
            // VMM memory needs access granted to the very device, peer or not.
            for (auto m = it; m != s.regions.end() && m->second.base < a + n; ++m) {
                if (!m->second.access.count(device)) return false;
            }
        }
        return true;
    }
    return false;
}

// Turns a handle into a stream: null means the legacy stream of the current device, and an unknown
// handle gives null. The result may belong to another device, so callers that care compare it
// themselves.
lectern_emu_stream * resolve(state & s, cudaStream_t stream) {
    if (stream == nullptr) {
        const int d = current_device();
        return d >= 0 && d < int(s.legacy.size()) ? s.legacy[d] : nullptr;
    }
    return s.streams.count(stream) ? stream : nullptr;
}

namespace {

// A stream runs one operation at a time, from the front of its queue. A wait holds it until the
// event has reached the number that the wait asks for.
bool runnable(const lectern_emu_stream * x) {
    if (x->busy || x->ops.empty()) return false;
    const op & o = x->ops.front();
    return o.wait == nullptr || o.wait->done >= o.wait_seq;
}

// Runs the first queued operation of a stream with the lock released.
void execute(state & s, std::unique_lock<std::mutex> & lock, lectern_emu_stream * x) {
    op o = std::move(x->ops.front());
    x->ops.pop_front();
    // Set before the lock is released, so that another thread in drain() does not start the next
    // operation of this stream early.
    x->busy = true;
    open_window(s);
    if (o.fn) {
        // The work may call back into the emulation, which takes the same lock.
        lock.unlock();
        o.fn();
        lock.lock();
    }
    close_window(s);
    // An event can have been destroyed while its record was queued. The maximum keeps it from
    // going backwards when records of one event finish out of order.
    if (o.record != nullptr && s.events.count(o.record)) o.record->done = std::max(o.record->done, o.record_seq);
    x->busy = false;
    // Must come before the poisons are looked at, as they compare against this number.
    ++x->completed;
    run_due_poisons(s);
    // Wakes threads in drain() that found nothing to run because this stream was busy.
    s.cv.notify_all();
}

}  // namespace

// Returns the position of the operation in its stream, counted from 1. The operation is finished
// once the stream's completed count has reached that number.
uint64_t enqueue(state & s, lectern_emu_stream * stream, op o) {
    stream->ops.push_back(std::move(o));
    return ++stream->enqueued;
}

// Runs queued work on the calling thread until the condition holds. There is no worker thread:
// deferred work makes progress only in here, and may include streams the caller did not ask about.
// The lock must be held on entry and is held again on return.
void drain(state & s, std::unique_lock<std::mutex> & lock, const std::function<bool()> & done) {
    while (!done()) {
        std::vector<lectern_emu_stream *> ready;
        bool any_busy = false;
        for (lectern_emu_stream * x : s.legacy) {
            if (runnable(x)) ready.push_back(x);
            any_busy |= x->busy;
        }
        for (lectern_emu_stream * x : s.streams) {
            if (runnable(x)) ready.push_back(x);
            any_busy |= x->busy;
        }
        if (ready.empty()) {
            // Another thread is running something that may unblock a stream, so wait for it and
            // look again. With nothing busy either, no event can complete any more, and stopping
            // is better than hanging.
            if (any_busy) {
                s.cv.wait(lock);
                continue;
            }
            fprintf(stderr, "cuda-emu: stream work waits on an event that is never completed\n");
            abort();
        }
        // A set keyed by pointer would make the order depend on addresses: order the candidates
        // by creation, then let the seed choose.
        std::sort(ready.begin(), ready.end(),
                  [](const lectern_emu_stream * a, const lectern_emu_stream * b) { return a->id < b->id; });
        lectern_emu_stream * pick = ready[0];
        if (s.mode == lectern_emu_streams::deferred) pick = ready[s.rng() % ready.size()];
        execute(s, lock, pick);
    }
}

void drain_stream(state & s, std::unique_lock<std::mutex> & lock, lectern_emu_stream * stream, uint64_t upto) {
    drain(s, lock, [&] { return stream->completed >= upto; });
}

// Waits until the streams of one device, or of all devices for a negative number, have empty
// queues and nothing running. Streams of other devices may be run on the way, as an event can
// depend on them.
void drain_all(state & s, std::unique_lock<std::mutex> & lock, int device) {
    auto idle = [&](const lectern_emu_stream * x) {
        return (device >= 0 && x->device != device) || (x->ops.empty() && !x->busy);
    };
    drain(s, lock, [&] {
        for (lectern_emu_stream * x : s.legacy)
            if (!idle(x)) return false;
        for (lectern_emu_stream * x : s.streams)
            if (!idle(x)) return false;
        return true;
    });
}

}  // namespace lectern_emu

using namespace lectern_emu;

lectern_emu_device lectern_emu_make_device(const char * name, int major, int minor, size_t gib, bool vmm) {
    lectern_emu_device d;
    d.name = name;
    d.major = major;
    d.minor = minor;
    d.total_memory = gib << 30;
    d.vmm = vmm;
    d.vmm_granularity = vmm ? size_t(2) << 20 : 0;
    return d;
}

std::vector<lectern_emu_device> lectern_emu_device_set(int set) {
    auto make = lectern_emu_make_device;
    switch (set) {
        case 0: return {};
        case 1: return {make("Emulated GPU A", 8, 6, 24, true)};
        case 2: return {make("Emulated GPU B", 7, 5, 8, false), make("Emulated GPU C", 8, 9, 24, true)};
        case 3:
            return {make("Emulated GPU B", 7, 5, 8, false), make("Emulated GPU C", 8, 9, 24, true),
                    make("Emulated GPU D", 8, 0, 16, true)};
        default:
            fprintf(stderr, "cuda-emu: no device set %d (0 to 3)\n", set);
            abort();
    }
}

void lectern_emu_configure(const std::vector<lectern_emu_device> & devices, lectern_emu_streams mode, uint64_t seed) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    reset(s, devices, mode, seed);
}

const std::vector<lectern_emu_device> & lectern_emu_devices() { return st().devices; }
lectern_emu_streams lectern_emu_stream_mode() { return st().mode; }

// Sets up a failure for a call by name, replacing an earlier one for the same name. It lasts until
// its count is used up or the emulation is configured again.
void lectern_emu_fail(const char * call, int code, int skip, int times) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    s.injections[call] = {code, skip, times};
}

// Queues host code as if it were a kernel. The stream must belong to the current device; a stream
// of another device is also recorded as a fault, while an unknown handle just returns the error.
cudaError_t lectern_emu_stream_enqueue(cudaStream_t stream, std::function<void()> work) {
    state & s = st();
    std::unique_lock<std::mutex> lock(s.mu);
    lectern_emu_stream * x = resolve(s, stream);
    if (x == nullptr || x->device != current_device()) {
        if (x != nullptr) fault(s, "work enqueued on a stream of another device than the current one");
        set_last_error(cudaErrorInvalidResourceHandle);
        return cudaErrorInvalidResourceHandle;
    }
    op o;
    o.fn = std::move(work);
    const uint64_t n = enqueue(s, x, std::move(o));
    // Eager mode waits for this very operation, so the work is done on return and its captures may
    // refer to the caller's locals.
    if (s.mode == lectern_emu_streams::eager) drain_stream(s, lock, x, n);
    return cudaSuccess;
}

int lectern_emu_stream_device(cudaStream_t stream) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    lectern_emu_stream * x = resolve(s, stream);
    return x != nullptr ? x->device : -1;
}

void lectern_emu_set_last_error(cudaError_t error) { set_last_error(error); }

bool lectern_emu_device_accessible(const void * ptr, size_t size, int device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return device_may_use(s, ptr, size, device);
}

// Describes an address for a crash message: its offset inside a device allocation, or how far past
// the end it is. An address 300 bytes into a 256-byte block is reported as 44 bytes past the end.
// Beyond two pages the allocation is no longer taken to be related, and the result is false.
bool lectern_emu_describe_address(const void * address, char * out, size_t size) {
    state & s = st();
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    auto it = s.regions.upper_bound(a);
    if (it == s.regions.begin()) return false;
    --it;
    const region & r = it->second;
    if (r.kind == region_kind::pinned) return false;
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    if (a < r.base + r.size) {
        snprintf(out, size, "byte %zu of a device allocation of %zu bytes at %p (no access to it now)",
                 size_t(a - r.base), r.size, reinterpret_cast<void *>(r.base));
        return true;
    }
    if (a < r.base + r.size + 2 * page) {
        snprintf(out, size, "%zu bytes past the end of a device allocation of %zu bytes at %p",
                 size_t(a - (r.base + r.size)), r.size, reinterpret_cast<void *>(r.base));
        return true;
    }
    return false;
}

// For a block that a pool gives out again. A poison left from its return is cancelled, as it would
// overwrite the new owner's data. The part beyond the requested size is poisoned instead: with 100
// bytes asked for out of 128, the last 28.
void lectern_emu_pool_hand_out(const void * block, size_t size, size_t actual) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    const uintptr_t b = reinterpret_cast<uintptr_t>(block);
    keep_unpoisoned(s, b, b + actual);
    poison_when_idle(s, b + std::min(size, actual), b + actual);
}

// The block may still be in use by queued work, so the poison waits for that work instead of being
// written at once.
void lectern_emu_pool_hand_back(const void * block, size_t actual) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    const uintptr_t b = reinterpret_cast<uintptr_t>(block);
    poison_when_idle(s, b, b + actual);
}

// Picks the code that a device would run from the list of built architectures. Machine code needs
// the same major version and no higher minor, portable code just no higher version, and machine
// code wins. With "75-real,80" a device 8.6 gets 800 as machine code, 9.0 gets 800 as portable
// code, and 7.0 gets 0.
int lectern_emu_image_arch(int major, int minor) {
    // "75-real" is machine code for 7.5, "90" machine and portable code, "90-virtual" portable code.
    const int cc = 10 * major + minor;
    int machine = 0, portable = 0;
    const std::string list = LECTERN_EMU_BUILT_ARCHS;
    size_t at = 0;
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(at, end - at);
        // After the last entry this is one past the length, which ends the loop.
        at = end + 1;
        const int a = atoi(entry.c_str());
        if (a <= 0) continue;
        const bool is_real = entry.find("-real") != std::string::npos;
        const bool is_virtual = entry.find("-virtual") != std::string::npos;
        if (!is_virtual && a / 10 == major && a <= cc) machine = std::max(machine, a);
        if (!is_real && a <= cc) portable = std::max(portable, a);
    }
    return 10 * (machine != 0 ? machine : portable);
}

int lectern_emu_code_arch(int device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    if (device < 0 || device >= int(s.devices.size())) return 0;
    return lectern_emu_image_arch(s.devices[device].major, s.devices[device].minor);
}

// Gives the owner of device memory and -1 for everything else, which includes mappings that have
// no access granted yet.
int lectern_emu_device_of(const void * ptr) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    const mem_class c = classify(s, ptr, 1);
    return c.kind == mem_kind::device ? c.device : -1;
}

std::vector<std::string> lectern_emu_faults() {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.faults;
}

size_t lectern_emu_memory_used(int device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return device >= 0 && device < int(s.used.size()) ? s.used[device] : 0;
}

// Includes the calls that were made to fail, since the count is taken before the injection is
// looked up.
int lectern_emu_calls(const char * call) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.calls.find(call);
    return it == s.calls.end() ? 0 : it->second;
}

bool lectern_emu_peer_enabled(int device, int peer) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.peers.count({device, peer}) != 0;
}

// Returns the error and clears it, unlike the peek below, which leaves it for the next reader.
extern "C" cudaError_t cudaGetLastError(void) {
    const cudaError_t e = lectern_emu::t_last_error;
    lectern_emu::t_last_error = cudaSuccess;
    return e;
}

extern "C" cudaError_t cudaPeekAtLastError(void) { return lectern_emu::t_last_error; }

// Changes the device of the calling thread alone. After an injected failure or a number out of
// range the earlier device stays current.
extern "C" cudaError_t cudaSetDevice(int device) {
    state & s = st();
    std::lock_guard<std::mutex> lock(s.mu);
    int code;
    if (injected(s, "cudaSetDevice", &code)) return cudaError_t(code);
    if (device < 0 || device >= int(s.devices.size())) {
        set_last_error(cudaErrorInvalidDevice);
        return cudaErrorInvalidDevice;
    }
    lectern_emu::t_device = device;
    return cudaSuccess;
}
