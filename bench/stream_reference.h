// The machine's plain read bandwidth on n threads, as the reference for memory-bound kernels.
//
// The threads are started once and kept, so a measurement holds no thread start-up, and they take
// 256 KiB pieces of the buffer from a shared counter, so one processor that the host runs slowly
// for a moment (common on a virtual machine) costs the pieces it is late with rather than a fixed
// slice: the figure is what the memory system delivers, which is also what the engine's kernels,
// which hand out their work the same way, can hope for.
#pragma once

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace lectern_bench {

class stream_reader {
public:
    explicit stream_reader(int n_threads) : n_(n_threads > 0 ? n_threads : 1), sink_(size_t(n_) * 16, 0.0f) {
        for (int t = 1; t < n_; ++t) threads_.emplace_back([this, t] { worker(t); });
    }
    ~stream_reader() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_.store(true);
            ++round_;
        }
        cv_.notify_all();
        for (auto & th : threads_) th.join();
    }
    stream_reader(const stream_reader &) = delete;
    stream_reader & operator=(const stream_reader &) = delete;

    // Seconds to read [p, p + n) once on all threads.
    double read(const void * p, size_t n) {
        base_ = static_cast<const uint8_t *>(p);
        len_ = n;
        next_.store(0);
        done_.store(0);
        ready_.store(0);
        go_.store(false);
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++round_;
        }
        cv_.notify_all();
        // The clock starts once every thread is awake and waiting at the line.
        while (ready_.load() < n_ - 1) _mm_pause();
        const auto t0 = std::chrono::steady_clock::now();
        go_.store(true);
        body(0);
        while (done_.load() < n_) _mm_pause();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    static constexpr size_t kPiece = size_t(256) << 10;

    void worker(int t) {
        int seen = 0;
        for (;;) {
            {
                // Asleep between measurements, so as not to take processors from what runs then.
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return round_ != seen; });
                seen = round_;
            }
            if (quit_.load()) return;
            ready_.fetch_add(1);
            while (!go_.load()) _mm_pause();
            body(t);
        }
    }

    void body(int t) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (;;) {
            const size_t start = next_.fetch_add(1) * kPiece;
            if (start >= len_) break;
            const size_t end = start + kPiece < len_ ? start + kPiece : len_;
            const uint8_t * q = base_;
            size_t i = start;
            for (; i + 128 <= end; i += 128) {
                a0 = _mm256_add_ps(a0, _mm256_loadu_ps(reinterpret_cast<const float *>(q + i)));
                a1 = _mm256_add_ps(a1, _mm256_loadu_ps(reinterpret_cast<const float *>(q + i + 32)));
                a2 = _mm256_add_ps(a2, _mm256_loadu_ps(reinterpret_cast<const float *>(q + i + 64)));
                a3 = _mm256_add_ps(a3, _mm256_loadu_ps(reinterpret_cast<const float *>(q + i + 96)));
            }
        }
        _mm256_storeu_ps(&sink_[size_t(t) * 16], _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
        done_.fetch_add(1);
    }

    const int n_;
    std::vector<float> sink_;
    std::vector<std::thread> threads_;
    const uint8_t * base_ = nullptr;
    size_t len_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    int round_ = 0;
    std::atomic<bool> quit_{false};
    alignas(64) std::atomic<int> ready_{0};
    std::atomic<bool> go_{false};
    alignas(64) std::atomic<size_t> next_{0};
    alignas(64) std::atomic<int> done_{0};
};

}  // namespace lectern_bench
