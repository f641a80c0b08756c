// How the model quantizers of every runtime spread a tensor over threads: the conversion to floats
// in one slice of whole blocks per thread, and the quantization in fixed chunks that the threads
// take from a shared counter. Element and block counts are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lectern::quantize_split {

// nthread threads (the caller only waits) each convert nblocks / nthread blocks, the last one also
// the spare nblocks % nthread; slice k starts where slice k - 1 ended. convert(first, count).
template <typename Convert>
void by_blocks(int64_t nblocks, int nthread, Convert && convert) {
    const int64_t per_thread = nblocks / nthread;
    const int64_t spare = nblocks - per_thread * nthread;
    std::vector<std::thread> workers;
    workers.reserve(size_t(nthread));
    int64_t first = 0;
    for (int t = 0; t < nthread; ++t) {
        const int64_t count = per_thread + (t == nthread - 1 ? spare : 0);
        workers.emplace_back(convert, first, count);
        first += count;
    }
    for (auto & w : workers) w.join();
}

// nthread_use threads, the caller one of them, take chunks [first, first + chunk) of n items from a
// shared counter. Each quantizes its chunks outside the lock into its own 16-bucket histogram and
// byte count and adds them to hist and size under the lock once the counter has run out.
// quantize(first, count, local_hist) returns the bytes it wrote.
template <typename Quantize>
void by_chunks(int64_t n, int64_t chunk, int64_t nthread_use, std::mutex & mutex, int64_t * hist, size_t & size,
               Quantize && quantize) {
    int64_t counter = 0;
    auto compute = [&]() {
        std::vector<int64_t> local_hist(16, 0);
        size_t local_size = 0;
        while (true) {
            int64_t first;
            {
                std::lock_guard<std::mutex> lock(mutex);
                first = counter;
                counter += chunk;
                if (first >= n) {
                    for (int j = 0; j < 16; ++j) hist[j] += local_hist[j];
                    size += local_size;
                    break;
                }
            }
            local_size += quantize(first, first + chunk < n ? chunk : n - first, local_hist.data());
        }
    };
    std::vector<std::thread> workers;
    try {
        for (int64_t t = 0; t < nthread_use - 1; ++t) workers.emplace_back(compute);
    } catch (...) {
        // A thread that cannot be started fails the run, but the ones already running share the
        // caller's counter and buffers: they are waited for before the failure leaves.
        for (auto & w : workers) w.join();
        throw;
    }
    compute();
    for (auto & w : workers) w.join();
}

}  // namespace lectern::quantize_split
