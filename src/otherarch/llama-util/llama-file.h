// Model file access: an open file with exact reads and writes, a read-only mapping released in
// page-aligned pieces, and a locked memory range that grows in pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

struct llama_file {
    FILE * fp = nullptr;
    size_t size = 0;  // file length when it was opened

    llama_file(const char * fname, const char * mode);
    ~llama_file();
    llama_file(const llama_file &) = delete;
    llama_file & operator=(const llama_file &) = delete;

    size_t tell() const;
    void seek(size_t offset, int whence) const;

    // Exactly len bytes, or an exception ("read error: ...", "unexpectedly reached end of file").
    void read_raw(void * ptr, size_t len) const;
    uint32_t read_u32() const;
    void write_raw(const void * ptr, size_t len) const;
    void write_u32(uint32_t val) const;
};

struct llama_mmap {
    void * addr = nullptr;
    size_t size = 0;
    // Half-open byte ranges of the file that are still mapped.
    std::vector<std::pair<size_t, size_t>> mapped_fragments;

    static constexpr bool SUPPORTED = true;

    // prefetch: bytes to read ahead (0 none); numa turns prefetching off and read-ahead to random.
    llama_mmap(struct llama_file * file, size_t prefetch = (size_t) -1, bool numa = false);
    ~llama_mmap();
    llama_mmap(const llama_mmap &) = delete;
    llama_mmap & operator=(const llama_mmap &) = delete;

    // Releases the whole pages inside [first, last).
    void unmap_fragment(size_t first, size_t last);

    static size_t page_size();
};

struct llama_mlock {
    void * addr = nullptr;
    size_t size = 0;
    bool failed_already = false;

    static constexpr bool SUPPORTED = true;

    llama_mlock() = default;
    ~llama_mlock();
    llama_mlock(const llama_mlock &) = delete;
    llama_mlock & operator=(const llama_mlock &) = delete;
    llama_mlock(llama_mlock && other) noexcept;
    llama_mlock & operator=(llama_mlock && other) noexcept;

    void init(void * ptr);
    void grow_to(size_t target_size);

    // The hint printed after a failed lock, for testing: empty unless ENOMEM and the hard limit is
    // not above the soft limit plus the attempted size.
    static std::string lock_failure_hint(int err, size_t attempted);
};
