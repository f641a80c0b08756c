// The device memory pools on emulated devices: the virtual-memory pool's stack and growth, the
// legacy pool's best fit, eviction and look-ahead, scoped blocks, and many threads at once.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "child.h"
#include "ggml-cuda/pool.h"

using cuda_emu_test::device;
using cuda_emu_test::pattern;

namespace {

constexpr size_t MiB = size_t(1) << 20;

// The devices must be configured before start-up, because start-up reads them once and a later
// change would not reach the pools.
void start(const std::vector<lectern_emu_device> & devices) {
    lectern_emu_configure(devices, lectern_emu_streams::eager);
    ggml_init_cublas();
}

// Builds the start-up lines for these devices. The child's whole standard error is compared, so
// every expected text in this file that uses EXPECT_CHILD_PRINTS has to begin with them.
std::string header_and(const std::vector<lectern_emu_device> & devices) {
    std::string s = "ggml_init_cublas: found " + std::to_string(devices.size()) + " CUDA devices:\n";
    for (size_t i = 0; i < devices.size(); ++i) {
        char buf[256];
        snprintf(buf, sizeof buf, "  Device %zu: %s, compute capability %d.%d, VMM: %s\n", i, devices[i].name.c_str(),
                 devices[i].major, devices[i].minor, devices[i].vmm ? "yes" : "no");
        s += buf;
    }
    return s;
}

// The VMM flag decides which pool serves the device. 48 GiB leaves room above the 32 GiB mapping
// cap, so the test of that cap meets the assertion and not exhausted memory.
const std::vector<lectern_emu_device> kVmm = {device("V", 8, 6, 48, true)};
const std::vector<lectern_emu_device> kLegacy = {device("L", 7, 5, 8, false)};

// A cached block of the legacy pool, made as a released block would be.
void *cache_block(size_t size) {
    // The block comes straight from cudaMalloc, without look-ahead, so its cached size is exactly
    // the size asked for. After the call the pool owns it: the returned pointer is for comparing
    // with later results, not for freeing.
    void * p = nullptr;
    cudaMalloc(&p, size);
    ggml_cuda_pool_free_leg(0, p, size);
    return p;
}

int cached_blocks() {
    int n = 0;
    // A slot with a null pointer is free. Only device 0 is counted, and no lock is taken, so call
    // this when no other thread uses the pool.
    for (const ggml_cuda_pool_slot & s : g_cuda_pool_slots[0]) n += s.ptr != nullptr;
    return n;
}

}  // namespace

TEST(CudaPoolVmm, GrowsByTheGranularityAndHandsOutAStack) {
    // Requests round up to 128 bytes and mappings to 2 MiB. One byte therefore takes 128 and maps
    // 2097152; 3 MiB then needs a second granule, giving 4 MiB, and the last 1 MiB fits in what is
    // already mapped. Releasing lowers the used size but keeps the mapping, hence used=0 with 4
    // MiB mapped at the end.
    EXPECT_CHILD_PRINTS(
        ({
            start(kVmm);
            size_t a1, a2, a3;
            void * p1 = ggml_cuda_pool_acquire(0, 1, &a1);
            const bool at_base = p1 == (void *) g_cuda_pool_addr[0];
            fprintf(stderr, "1 byte: base=%d actual=%zu mapped=%zu\n", at_base, a1, g_cuda_pool_size[0]);
            ggml_cuda_pool_release(0, p1, a1);
            void * p2 = ggml_cuda_pool_acquire(0, 3 * MiB, &a2);
            const size_t mapped_after_3 = g_cuda_pool_size[0];
            void * p3 = ggml_cuda_pool_acquire(0, 1 * MiB, &a3);
            fprintf(stderr, "3 MiB then 1 MiB: mapped %zu then %zu, second at +%zu, used=%zu\n", mapped_after_3 / MiB,
                    g_cuda_pool_size[0] / MiB, size_t((char *) p3 - (char *) p2) / MiB, g_cuda_pool_used[0] / MiB);
            // The memory is the device's: a round trip through it.
            std::vector<unsigned char> in(a3), out(a3);
            for (size_t i = 0; i < in.size(); ++i) in[i] = (unsigned char) (i * 7);
            cudaMemcpy(p3, in.data(), a3, cudaMemcpyHostToDevice);
            cudaMemcpy(out.data(), p3, a3, cudaMemcpyDeviceToHost);
            fprintf(stderr, "device memory=%d round trip=%d faults=%zu\n", lectern_emu_device_of(p3) == 0, in == out,
                    lectern_emu_faults().size());
            ggml_cuda_pool_release(0, p3, a3);
            ggml_cuda_pool_release(0, p2, a2);
            fprintf(stderr, "used=%zu mapped=%zu\n", g_cuda_pool_used[0], g_cuda_pool_size[0] / MiB);
        }),
        header_and(kVmm) +
            "1 byte: base=1 actual=128 mapped=2097152\n"
            "3 MiB then 1 MiB: mapped 4 then 4, second at +3, used=4\n"
            "device memory=1 round trip=1 faults=0\n"
            "used=0 mapped=4\n");
}

TEST(CudaPoolVmm, RefusesWhatBreaksTheStack) {
    struct Case {
        const char * name;
        std::function<void()> run;
        const char * assertion;
    };
    const Case cases[] = {
        {"released out of order",
         [] {
             size_t a, b;
             void * pa = ggml_cuda_pool_acquire(0, 1000, &a);
             void * pb = ggml_cuda_pool_acquire(0, 1000, &b);
             (void) pb;
             // Both blocks round up to 1024 bytes. Giving back 1024 of the 2048 in use puts the
             // top at base + 1024, where the second block starts, while this pointer is the base,
             // so the assertion fails.
             ggml_cuda_pool_release(0, pa, a);
         },
         "ptr == (void *) (g_cuda_pool_addr[device] + g_cuda_pool_used[device])"},
        {"more than 32 GiB mapped",
         [] {
             size_t a;
             // One byte past the cap needs a further whole granule, so the very first mapping
             // already exceeds 32 GiB.
             ggml_cuda_pool_acquire(0, (size_t(32) << 30) + 1, &a);
         },
         "g_cuda_pool_size[device] + reserve_size <= CUDA_POOL_VMM_MAX_SIZE"},
        {"a scoped block allocated twice",
         [] {
             // A scoped block's alloc is not told a device, so the current one is set first.
             cudaSetDevice(0);
             ggml_cuda_pool_block<float> block;
             block.alloc(16);
             block.alloc(16);
         },
         "ptr == nullptr"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The device start-up belongs inside the statement, as only the child may run it. The
        // pattern is searched for within the child's output, so the start-up lines before the
        // assertion need not be listed.
        EXPECT_DEATH(
            {
                start(kVmm);
                c.run();
            },
            pattern(std::string("GGML_ASSERT: ggml-cuda:@: ") + c.assertion + "\n"));
    }
}

// Destructors run in reverse order of declaration, so the second block goes back before the first,
// which is the order the stack demands. Swapping in a different lifetime for either block would
// trip the release assertion.
TEST(CudaPoolVmm, ScopedBlocksReturnInReverseOrder) {
    EXPECT_CHILD_PRINTS(
        ({
            start(kVmm);
            cudaSetDevice(0);
            {
                ggml_cuda_pool_block<float> a;
                ggml_cuda_pool_block<uint16_t> b;
                float * pa = a.alloc(100);  // 400 bytes, 512 handed out
                uint16_t * pb = b.alloc(10);
                fprintf(stderr, "a at base=%d, a actual=%zu, b at +%zu, device=%d\n",
                        (void *) pa == (void *) g_cuda_pool_addr[0], a.actual_size,
                        size_t((char *) pb - (char *) pa), b.device);
            }
            fprintf(stderr, "used after the scope=%zu\n", g_cuda_pool_used[0]);
        }),
        header_and(kVmm) + "a at base=1, a actual=512, b at +512, device=0\nused after the scope=0\n");
}

// With 100 and 60 MiB cached, 50 MiB takes the smaller block that fits and reports its full size.
// Nothing cached fits 200 MiB, so the 100 MiB block is freed and 5% is added: 210 MiB new plus the
// 60 MiB held makes 270 MiB, or 283115520 bytes. For 1000 bytes, 1050 rounds up to a multiple of
// 256, giving 1280.
TEST(CudaPoolLegacy, BestFitEvictionAndLookAhead) {
    EXPECT_CHILD_PRINTS(
        ({
            start(kLegacy);
            void * big = cache_block(100 * MiB);
            void * mid = cache_block(60 * MiB);
            size_t a;
            void * p = ggml_cuda_pool_acquire(0, 50 * MiB, &a);
            fprintf(stderr, "50 MiB: got the 60 MiB block=%d actual=%zu\n", p == mid, a);
            size_t b;
            void * q = ggml_cuda_pool_acquire(0, 200 * MiB, &b);
            fprintf(stderr, "200 MiB: new=%d actual=%zu cached=%d in use=%zu\n", q != big, b, cached_blocks(),
                    lectern_emu_memory_used(0));
            size_t c;
            ggml_cuda_pool_acquire(0, 1000, &c);
            fprintf(stderr, "1000 bytes: actual=%zu\n", c);
        }),
        header_and(kLegacy) +
            "50 MiB: got the 60 MiB block=1 actual=62914560\n"
            "200 MiB: new=1 actual=220200960 cached=0 in use=283115520\n"
            "1000 bytes: actual=1280\n");
}

// The same 200 MiB miss as above, but the two cached blocks stay: 100 + 60 + 210 = 370 MiB in use.
TEST(CudaPoolLegacy, WithQuantizedKernelsOnNothingIsEvicted) {
    EXPECT_CHILD_PRINTS(
        ({
            start(kLegacy);
            ggml_cuda_set_mul_mat_q(true);
            cache_block(100 * MiB);
            cache_block(60 * MiB);
            size_t a;
            ggml_cuda_pool_acquire(0, 200 * MiB, &a);
            fprintf(stderr, "actual=%zu cached=%d in use=%zu\n", a, cached_blocks(), lectern_emu_memory_used(0) / MiB);
        }),
        header_and(kLegacy) + "actual=220200960 cached=2 in use=370\n");
}

// Every slot is filled first, and the memory in use is noted before the extra block is made.
// Returning to that figure shows that the block without a slot was freed to the device and not
// lost.
TEST(CudaPoolLegacy, AFullPoolWarnsAndFrees) {
    EXPECT_CHILD_PRINTS(
        ({
            start(kLegacy);
            for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) cache_block(4096);
            const size_t before = lectern_emu_memory_used(0);
            void * extra = nullptr;
            cudaMalloc(&extra, 4096);
            ggml_cuda_pool_free_leg(0, extra, 4096);
            fprintf(stderr, "cached=%d freed=%d\n", cached_blocks(), lectern_emu_memory_used(0) == before);
        }),
        header_and(kLegacy) + "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\ncached=256 freed=1\n");
}

// Threads share the legacy device and each has a virtual-pool device of its own: no block is ever
// handed to two holders, and every pool is empty at the end.
TEST(CudaPool, ThreadsHammeringThePools) {
    EXPECT_CHILD_PRINTS(
        ({
            start({device("L", 7, 5, 8, false), device("V1", 8, 6, 8, true), device("V2", 8, 9, 8, true)});
            std::mutex mu;
            std::map<uintptr_t, uintptr_t> held;  // start -> end of blocks held now
            std::atomic<int> overlaps{0};
            auto take = [&](void * p, size_t n) {
                // The map is shared by all threads, so both helpers hold the mutex while they
                // touch it.
                std::lock_guard<std::mutex> lock(mu);
                const uintptr_t a = uintptr_t(p), e = a + n;
                // Finds the first held block that starts after this one; it overlaps if it starts
                // before our end. The block before it starts at or below our start and overlaps if
                // it ends beyond that. With [0, 512) held, a new [256, 384) is caught by the
                // second test, as 512 > 256.
                auto it = held.upper_bound(a);
                if (it != held.end() && it->first < e) ++overlaps;
                if (it != held.begin() && std::prev(it)->second > a) ++overlaps;
                held[a] = e;
            };
            auto give = [&](void * p) {
                std::lock_guard<std::mutex> lock(mu);
                held.erase(uintptr_t(p));
            };
            std::vector<std::thread> threads;
            for (int t = 0; t < 6; ++t) {
                threads.emplace_back([&, t] {
                    std::mt19937 rng(t);
                    // Threads 0 to 3 share device 0; thread 4 gets device 1 and thread 5 device 2.
                    // A virtual pool needs strict reverse order of release, which two interleaved
                    // threads could not keep.
                    const int dev = t < 4 ? 0 : t - 3;
                    for (int it = 0; it < 400; ++it) {
                        // Up to three blocks at once, returned in reverse order.
                        void * p[3];
                        size_t a[3];
                        const int n = 1 + int(rng() % 3);
                        for (int i = 0; i < n; ++i) {
                            // Between 1 byte and 3 MiB. The actual size is what gets recorded, so
                            // an overlap in the rounded-up part counts too.
                            p[i] = ggml_cuda_pool_acquire(dev, 1 + rng() % (3 * MiB), &a[i]);
                            take(p[i], a[i]);
                        }
                        for (int i = n - 1; i >= 0; --i) {
                            // Must come before the release: once released, the block may go to
                            // another thread at once, and a late erase would report a false
                            // overlap or remove the new holder's entry.
                            give(p[i]);
                            ggml_cuda_pool_release(dev, p[i], a[i]);
                        }
                    }
                });
            }
            for (std::thread & th : threads) th.join();
            fprintf(stderr, "overlaps=%d vmm used=%zu,%zu faults=%zu\n", overlaps.load(), g_cuda_pool_used[1],
                    g_cuda_pool_used[2], lectern_emu_faults().size());
        }),
        header_and({device("L", 7, 5, 8, false), device("V1", 8, 6, 8, true), device("V2", 8, 9, 8, true)}) +
            "overlaps=0 vmm used=0,0 faults=0\n");
}
