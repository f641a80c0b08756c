// Replacing a file: the new content reaches the path only complete, a failure leaves the old
// file and no temporary behind, links are followed, and devices are written in place.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ggml/file_replace.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

// Drives lectern::files::replacement through its sequence of open, writing to the stream, and
// commit or discard, then looks at the directory from outside. read_text shows which content a
// reader would get, and strays shows whether a temporary file was left over. put runs the whole
// sequence and is used for ordinary files, links, devices and parallel writers alike.
std::string read_text(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::string & path, const std::string & text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Names in dir other than the ones expected.
std::vector<std::string> strays(const std::string & dir, const std::vector<std::string> & expected) {
    std::vector<std::string> out;
    for (const auto & e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        bool known = false;
        for (const auto & x : expected) known = known || x == name;
        if (!known) out.push_back(name);
    }
    return out;
}

// An early return destroys r without a commit, which abandons the new content.
bool put(const std::string & path, const std::string & text) {
    lectern::files::replacement r;
    if (!r.open(path.c_str())) return false;
    if (fwrite(text.data(), 1, text.size(), r.stream()) != text.size()) return false;
    return r.commit();
}

}  // namespace

TEST(FileReplace, NewAndExistingFilesGetTheWholeContent) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/a.bin";
    ASSERT_TRUE(put(path, "first"));
    EXPECT_EQ(read_text(path), "first");
    ASSERT_TRUE(put(path, "second, longer"));
    EXPECT_EQ(read_text(path), "second, longer");
    EXPECT_TRUE(strays(dir, {"a.bin"}).empty());
}

TEST(FileReplace, AbandonedOrFailedContentLeavesTheOldFile) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/keep.bin", fresh = dir + "/fresh.bin";
    write_text(path, "old content");
    {
        lectern::files::replacement r;
        ASSERT_TRUE(r.open(path.c_str()));
        fputs("half of the new", r.stream());
        // Pushes the text out of the stdio buffer; without this the next check would pass merely
        // because nothing had been written yet.
        fflush(r.stream());
        // This block ends with neither commit nor discard, so the destructor has to clean up; the
        // next one discards explicitly.
        EXPECT_EQ(read_text(path), "old content");  // nothing visible before the commit
    }
    {
        lectern::files::replacement r;
        ASSERT_TRUE(r.open(fresh.c_str()));
        fputs("never finished", r.stream());
        r.discard();
    }
    EXPECT_EQ(read_text(path), "old content");
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_TRUE(strays(dir, {"keep.bin"}).empty());

    // A write the file-size limit stops: the commit reports it and the old file stays.
    auto child = [&] {
        // The default action of this signal kills the process. When it is ignored, the write
        // beyond the limit fails with an error that put can report.
        signal(SIGXFSZ, SIG_IGN);
        // 10000 bytes cannot fit under 4096. The limit holds for the whole process, so it is set
        // in the child that EXPECT_EXIT creates and not in the test itself.
        rlimit lim = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        exit(put(path, std::string(10000, 'x')) ? 0 : 3);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_text(path), "old content");
    EXPECT_TRUE(strays(dir, {"keep.bin"}).empty());

    lectern::files::replacement r;
    EXPECT_FALSE(r.open((dir + "/no/such/dir/x").c_str()));
    // The cause must still be in errno after open has returned.
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileReplace, LinksAreFollowedAndTheModeIsKept) {
    const std::string dir = lectern_test::temp_dir();
    const std::string real = dir + "/real.bin", link = dir + "/link.bin";
    write_text(real, "old");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The target is relative, so it has to be resolved against the link's directory and not the
    // working directory.
    ASSERT_EQ(symlink("real.bin", link.c_str()), 0);
    ASSERT_TRUE(put(link, "through the link"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(real), "through the link");
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The old file's permissions must carry over to the new content, whatever mode a newly created
    // file would get.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(strays(dir, {"real.bin", "link.bin"}).empty());
}

TEST(FileReplace, DevicesAreWrittenInPlace) {
    struct stat before;
    ASSERT_EQ(stat("/dev/null", &before), 0);
    EXPECT_TRUE(put("/dev/null", "discarded"));
    struct stat after;
    ASSERT_EQ(stat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    // Renaming a finished file over the path would put a new inode there; the same number and type
    // show that the device node survived.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Not every system has this device, so the check is skipped where it cannot be opened.
    if (FILE * f = fopen("/dev/full", "wb")) {
        fclose(f);
        // Writes to this device fail for lack of space. Seven bytes normally fit in the stdio
        // buffer, so the error may first appear when commit flushes them.
        EXPECT_FALSE(put("/dev/full", "no room"));
    }
}

TEST(FileReplace, WritersOfOneTargetAtOnceDoNotMeet) {
    const std::string dir = lectern_test::temp_dir();
    const std::string path = dir + "/shared.bin";
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes its own letter and length, so mixed content would be visible, and
            // counts successes in its own element, so the counters need no lock.
            for (int k = 0; k < 20; ++k) ok[t] += put(path, std::string(1000 + t, char('a' + t)));
        });
    }
    for (auto & th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 20);
    const std::string last = read_text(path);
    ASSERT_GE(last.size(), 1000u);
    // Which writer comes last is open, so the content is compared with its own first letter.
    EXPECT_EQ(last, std::string(last.size(), last[0]));  // one writer's whole content
    EXPECT_TRUE(strays(dir, {"shared.bin"}).empty());
}
