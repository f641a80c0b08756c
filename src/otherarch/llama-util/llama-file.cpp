// File, mapping and lock records of model loading (POSIX).
#include "otherarch/llama-util/llama-file.h"

#include "otherarch/llama-util/llama-util.h"
#include "ggml.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// The file layer's invariants keep the GGUF runtime's source name and line numbers in their report.
#define FILE_ASSERT_AT(line, x)                                  \
    do {                                                         \
        if (!(x)) { ggml_assert_fail("llama", (line), #x); }     \
    } while (0)

llama_file::llama_file(const char * fname, const char * mode) {
    fp = std::fopen(fname, mode);
    if (fp == NULL) {
        throw std::runtime_error(llama_v3_format_string("failed to open %s: %s", fname, strerror(errno)));
    }
    // The length is the offset of the end; the second seek puts the position back at the start,
    // where reading then begins.
    seek(0, SEEK_END);
    size = tell();
    seek(0, SEEK_SET);
}

llama_file::~llama_file() {
    if (fp) {
        std::fclose(fp);
    }
}

size_t llama_file::tell() const {
    off_t ret = ftello(fp);
    // Checked before the cast, which would turn -1 into a huge offset.
    FILE_ASSERT_AT(857, ret != -1);
    return (size_t) ret;
}

void llama_file::seek(size_t offset, int whence) const {
    int ret = fseeko(fp, (off_t) offset, whence);
    FILE_ASSERT_AT(867, ret == 0);
}

void llama_file::read_raw(void * ptr, size_t len) const {
    // fread of zero bytes returns 0, which the test below would report as end of file.
    if (len == 0) {
        return;
    }
    errno = 0;
    std::size_t ret = std::fread(ptr, len, 1, fp);
    // One item of len bytes is asked for, so a partial read also returns 0; the stream's error
    // flag tells a failed read from a short file.
    if (ferror(fp)) {
        throw std::runtime_error(llama_v3_format_string("read error: %s", strerror(errno)));
    }
    if (ret != 1) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
}

uint32_t llama_file::read_u32() const {
    uint32_t ret;
    read_raw(&ret, sizeof(ret));
    return ret;
}

void llama_file::write_raw(const void * ptr, size_t len) const {
    if (len == 0) {
        return;
    }
    errno = 0;
    size_t ret = std::fwrite(ptr, len, 1, fp);
    if (ret != 1) {
        throw std::runtime_error(llama_v3_format_string("write error: %s", strerror(errno)));
    }
}

void llama_file::write_u32(uint32_t val) const {
    write_raw(&val, sizeof(val));
}

size_t llama_mmap::page_size() {
    return (size_t) sysconf(_SC_PAGESIZE);
}

llama_mmap::llama_mmap(struct llama_file * file, size_t prefetch, bool numa) {
    size = file->size;
    int fd = fileno(file->fp);
    int flags = MAP_SHARED;
    // Several NUMA nodes: no read-ahead, so pages land on the node that touches them first.
    if (numa) {
        prefetch = 0;
    }
    if (posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL)) {
        llama_util_warn("warning: posix_fadvise(.., POSIX_FADV_SEQUENTIAL) failed: %s\n", strerror(errno));
    }
    // Any nonzero prefetch asks the kernel to populate the whole mapping; the byte count limits
    // only the advice further down.
    if (prefetch) {
        flags |= MAP_POPULATE;
    }
    // An empty mapping is refused by the kernel; a model file is never empty, but keep the
    // record consistent for any file.
    if (size > 0) {
        addr = mmap(NULL, size, PROT_READ, flags, fd, 0);
        if (addr == MAP_FAILED) {
            addr = nullptr;
            throw std::runtime_error(llama_v3_format_string("mmap failed: %s", strerror(errno)));
        }
    }
    if (prefetch > 0 && size > 0) {
        if (posix_madvise(addr, std::min(size, prefetch), POSIX_MADV_WILLNEED)) {
            llama_util_warn("warning: posix_madvise(.., POSIX_MADV_WILLNEED) failed: %s\n", strerror(errno));
        }
    }
    if (numa && size > 0) {
        if (posix_madvise(addr, size, POSIX_MADV_RANDOM)) {
            llama_util_warn("warning: posix_madvise(.., POSIX_MADV_RANDOM) failed: %s\n", strerror(errno));
        }
    }
    // An empty file records (0, 0), which the destructor skips.
    mapped_fragments.emplace_back(0, size);
}

// Rounds the range inward so that a page shared with bytes outside it stays mapped, then takes the
// released part out of mapped_fragments, which keeps the destructor from unmapping it again.
void llama_mmap::unmap_fragment(size_t first, size_t last) {
    const size_t page = page_size();
    // Only whole pages can be released.
    first = (first + page - 1) & ~(page - 1);
    // With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, one page; 5000 to 8000 becomes
    // 8192 to 4096 and releases nothing. The masks need a power-of-two page size.
    last = last & ~(page - 1);
    if (first >= last || addr == nullptr) {
        return;
    }
    void * next_page_start = (uint8_t *) addr + first;
    if (munmap(next_page_start, last - first)) {
        llama_util_warn("warning: munmap failed: %s\n", strerror(errno));
    }
    std::vector<std::pair<size_t, size_t>> new_fragments;
    for (const auto & frag : mapped_fragments) {
        // Tested first, since a fragment reaching past both ends also meets the next condition:
        // releasing 8192 to 12288 from (0, 16384) leaves (0, 8192) and (12288, 16384).
        if (frag.first < first && frag.second > last) {
            new_fragments.emplace_back(frag.first, first);
            new_fragments.emplace_back(last, frag.second);
        } else if (frag.first < first && frag.second > first) {
            new_fragments.emplace_back(frag.first, first);
        } else if (frag.first < last && frag.second > last) {
            new_fragments.emplace_back(last, frag.second);
        } else if (frag.first >= first && frag.second <= last) {
            // fully released
        } else {
            new_fragments.push_back(frag);
        }
    }
    mapped_fragments = std::move(new_fragments);
}

llama_mmap::~llama_mmap() {
    for (const auto & frag : mapped_fragments) {
        if (frag.second <= frag.first || addr == nullptr) {
            continue;
        }
        if (munmap((char *) addr + frag.first, frag.second - frag.first)) {
            llama_util_warn("warning: munmap failed: %s\n", strerror(errno));
        }
    }
}

llama_mlock::~llama_mlock() {
    // size counts only the bytes locked successfully; the memory itself is unlocked here, not
    // freed.
    if (size) {
        if (munlock(addr, size)) {
            llama_util_warn("warning: failed to munlock buffer: %s\n", std::strerror(errno));
        }
    }
}

llama_mlock::llama_mlock(llama_mlock && other) noexcept
    : addr(other.addr), size(other.size), failed_already(other.failed_already) {
    // With size 0 the moved-from record's destructor unlocks nothing, so the lock has one owner.
    other.addr = nullptr;
    other.size = 0;
}

llama_mlock & llama_mlock::operator=(llama_mlock && other) noexcept {
    // A self-move would otherwise unlock the range and then clear the record.
    if (this != &other) {
        if (size && munlock(addr, size)) {
            llama_util_warn("warning: failed to munlock buffer: %s\n", std::strerror(errno));
        }
        addr = other.addr;
        size = other.size;
        failed_already = other.failed_already;
        other.addr = nullptr;
        other.size = 0;
    }
    return *this;
}

void llama_mlock::init(void * ptr) {
    FILE_ASSERT_AT(1134, addr == NULL && size == 0);
    addr = ptr;
}

std::string llama_mlock::lock_failure_hint(int err, size_t attempted) {
    struct rlimit lock_limit;
    if (err == ENOMEM && !getrlimit(RLIMIT_MEMLOCK, &lock_limit)) {
        // The first test keeps the unsigned subtraction from wrapping. With a soft limit of 64
        // KiB, a hard limit of 1024 KiB and 2048 KiB attempted, the room is 960 KiB, so the hint
        // is given.
        if (lock_limit.rlim_max <= lock_limit.rlim_cur ||
            lock_limit.rlim_max - lock_limit.rlim_cur <= attempted) {
            return "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n";
        }
    }
    return std::string();
}

void llama_mlock::grow_to(size_t target_size) {
    FILE_ASSERT_AT(1139, addr);
    if (failed_already) {
        return;
    }
    const size_t granularity = (size_t) sysconf(_SC_PAGESIZE);
    // With 4096-byte pages and 4096 bytes locked, a target of 5000 rounds up to 8192 and locks
    // just the 4096 bytes after the first page. A target that rounds to size or less changes
    // nothing.
    target_size = (target_size + granularity - 1) & ~(granularity - 1);
    if (target_size > size) {
        const size_t len = target_size - size;
        if (!mlock((uint8_t *) addr + size, len)) {
            size = target_size;
        } else {
            // Saved at once, because the getrlimit call in the hint can overwrite errno.
            int err = errno;
            std::string hint = lock_failure_hint(err, len);
            llama_util_warn("warning: failed to mlock %zu-byte buffer (after previously locking %zu bytes): %s\n%s",
                           len, size, std::strerror(err), hint.c_str());
            // Later calls return at once, without another attempt or warning; size still covers
            // the earlier locks, which the destructor releases.
            failed_already = true;
        }
    }
}
