/*
 * Exercises file reads and writes, partial unmapping of a mapped file, page-wise memory locking
 * and the warning path, against real files and real system calls. Input files are written to the
 * temporary directory first and then opened through the layer under test. The mapping test is one
 * sequence: each unmap starts from the fragment list the previous one left.
 */
#include "otherarch/llama-util/llama-file.h"
#include "otherarch/llama-util/llama-util.h"
#include "llama.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
std::string write_file(const std::string & name, const std::string & bytes) {
    std::string path = lectern_test::temp_dir() + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
}  // namespace

TEST(FileAccess, ExactReadsAndWrites) {
    // The explicit length 7 keeps the zero bytes, where a plain C string would end after the first
    // byte.
    std::string path = write_file("f.bin", std::string("\x01\x00\x00\x00" "abc", 7));
    llama_file f(path.c_str(), "rb");
    EXPECT_EQ(f.size, 7u);
    EXPECT_EQ(f.tell(), 0u);
    EXPECT_EQ(f.read_u32(), 1u);
    char buf[3];
    f.read_raw(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    f.read_raw(buf, 0);  // nothing to read at the end is fine
    try {
        f.read_raw(buf, 1);
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "unexpectedly reached end of file");
    }

    // The inner scope closes the writer before the file is reopened, so all 4 + 2 bytes are on
    // hand for the size check.
    std::string out = lectern_test::temp_dir() + "/w.bin";
    {
        llama_file w(out.c_str(), "wb");
        w.write_u32(0x6767736e);
        w.write_raw("xy", 2);
        w.write_raw(nullptr, 0);
    }
    llama_file r(out.c_str(), "rb");
    EXPECT_EQ(r.size, 6u);
    EXPECT_EQ(r.read_u32(), 0x6767736eu);
}

TEST(FileAccess, OpenFailureNamesPathAndReason) {
    try {
        llama_file f("/nonexistent/dir/model.gguf", "rb");
        FAIL();
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to open /nonexistent/dir/model.gguf: No such file or directory");
    }
}

TEST(LlamaMmap, UnmapsWholePagesAndSplitsFragments) {
    const size_t page = llama_mmap::page_size();
    std::string bytes(4 * page, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char) (i * 7);
    std::string path = write_file("m.bin", bytes);
    llama_file f(path.c_str(), "rb");
    llama_mmap map(&f, 0, false);
    ASSERT_NE(map.addr, nullptr);
    EXPECT_EQ(map.size, 4 * page);
    EXPECT_EQ(std::memcmp(map.addr, bytes.data(), bytes.size()), 0);
    using frags = std::vector<std::pair<size_t, size_t>>;
    // Fragments are pairs of byte offsets, start included and end excluded.
    EXPECT_EQ(map.mapped_fragments, (frags{{0, 4 * page}}));

    // The range shrinks inward to whole pages: 100 rounds up to page and page + 100 rounds down to
    // page, leaving nothing.
    map.unmap_fragment(100, page + 100);  // no whole page inside
    EXPECT_EQ(map.mapped_fragments, (frags{{0, 4 * page}}));

    // The end rounds down to 2 * page, so only the second page goes and the single fragment
    // becomes two.
    map.unmap_fragment(page, 2 * page + 1);  // the middle page
    EXPECT_EQ(map.mapped_fragments, (frags{{0, page}, {2 * page, 4 * page}}));
    // The released page is really gone; the others stay readable.
    unsigned char vec = 0;
    // mincore fails on an address range that is not mapped, so a nonzero result shows the page was
    // unmapped and not merely dropped from memory.
    EXPECT_NE(mincore((char *) map.addr + page, page, &vec), 0);
    EXPECT_EQ(((unsigned char *) map.addr)[2 * page + 5], (unsigned char) bytes[2 * page + 5]);

    map.unmap_fragment(0, page);
    EXPECT_EQ(map.mapped_fragments, (frags{{2 * page, 4 * page}}));
    map.unmap_fragment(3 * page, 4 * page);
    EXPECT_EQ(map.mapped_fragments, (frags{{2 * page, 3 * page}}));
}

TEST(LlamaMlock, GrowsInPagesAndStopsAfterFailure) {
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    void * mem = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    {
        // This scope ends the lock's lifetime while mem is still mapped; munmap comes after it.
        llama_mlock lock;
        lock.init(mem);
        lock.grow_to(1);
        if (lock.failed_already) {
            // No lockable memory here: a second request is a no-op.
            lock.grow_to(3 * page);
            EXPECT_EQ(lock.size, 0u);
        } else {
            EXPECT_EQ(lock.size, page);
            lock.grow_to(page);
            EXPECT_EQ(lock.size, page);
            // One byte past the locked page rounds up to a second page, while asking for exactly
            // page above changed nothing.
            lock.grow_to(page + 1);
            EXPECT_EQ(lock.size, 2 * page);
        }
    }
    munmap(mem, 4 * page);

    struct rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &lim), 0);
    EXPECT_EQ(llama_mlock::lock_failure_hint(EPERM, 1), "");
    // The ENOMEM hint is checked only where the soft limit already equals the hard one.
    if (lim.rlim_max == lim.rlim_cur) {
        EXPECT_EQ(llama_mlock::lock_failure_hint(ENOMEM, 1), "Try increasing RLIMIT_MLOCK ('ulimit -l' as root).\n");
    }
}

// The file layer sits below the runtime: its warnings reach the runtime's log callback, at warning
// level, as one formatted line.
TEST(LlamaFileLayer, WarningsGoThroughTheRuntimeLog) {
    struct Seen {
        std::vector<std::pair<llama_log_level, std::string>> lines;
    } seen;
    llama_log_set(
        [](llama_log_level level, const char * text, void * user) {
            static_cast<Seen *>(user)->lines.emplace_back(level, text);
        },
        &seen);
    llama_util_warn("warning: munmap failed: %s\n", "Invalid argument");
    // The callback holds a pointer to the local seen, so it is removed before the first ASSERT,
    // which could return early.
    llama_log_set(nullptr, nullptr);
    ASSERT_EQ(seen.lines.size(), 1u);
    EXPECT_EQ(seen.lines[0].first, LLAMA_LOG_LEVEL_WARN);
    EXPECT_EQ(seen.lines[0].second, "warning: munmap failed: Invalid argument\n");
}
