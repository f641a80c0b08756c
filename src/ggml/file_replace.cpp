// Replacing a file through a temporary one beside it (POSIX).
#include "ggml/file_replace.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lectern::files {

namespace {

// Temporary names: the target's name, the process and a number unique within the process, so
// that writers in several threads or processes never open each other's file.
std::string temp_name(const std::string & target, unsigned long serial) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Leave room for the suffix within the longest name a folder entry may have.
    constexpr size_t keep = 200;
    if (base.size() > keep) base.resize(keep);
    return dir + base + ".tmp" + std::to_string((long) getpid()) + "-" + std::to_string(serial);
}

std::atomic<unsigned long> g_serial{0};

}  // namespace

replacement::~replacement() { discard(); }

bool replacement::open(const char * path) {
    discard();
    target_ = path;
    temp_.clear();

    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // The content belongs to the file the link names; the link itself stays.
        char * real = realpath(path, nullptr);
        if (real == nullptr) {
            // A link to nothing: writing through it creates the file it names.
            fp_ = fopen(path, "wb");
            return fp_ != nullptr;
        }
        target_ = real;
        free(real);
        exists = stat(target_.c_str(), &st) == 0;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        fp_ = fopen(target_.c_str(), "wb");
        return fp_ != nullptr;
    }

    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = temp_name(target_, g_serial.fetch_add(1));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A replaced file keeps who may read it; a new one gets the usual mode (umask applied).
        if (exists) (void) fchmod(fd, st.st_mode & 07777);
        fp_ = fdopen(fd, "wb");
        if (fp_ == nullptr) {
            const int err = errno;
            close(fd);
            unlink(name.c_str());
            errno = err;
            return false;
        }
        temp_ = name;
        return true;
    }
    errno = EEXIST;
    return false;
}

bool replacement::commit() {
    if (fp_ == nullptr) {
        errno = EBADF;
        return false;
    }
    errno = 0;
    bool ok = fflush(fp_) == 0;
    int err = errno;
    if (fclose(fp_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    fp_ = nullptr;
    if (ok && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok && !temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
    if (!ok) errno = err ? err : EIO;
    return ok;
}

void replacement::discard() {
    if (fp_ != nullptr) {
        fclose(fp_);
        fp_ = nullptr;
    }
    if (!temp_.empty()) {
        const int err = errno;
        unlink(temp_.c_str());
        errno = err;
        temp_.clear();
    }
}

}  // namespace lectern::files
