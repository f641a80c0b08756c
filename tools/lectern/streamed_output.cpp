#include "tools/lectern/streamed_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "expose.h"

namespace lectern_tools {

namespace {

// Prints the streamed tokens from `shown` up to the stream's current count.
void print_stream(int & shown, FILE * out) {
    const int n = get_stream_count();
    for (; shown < n; ++shown) {
        const char * piece = new_token(shown);
        if (piece) fputs(piece, out);
    }
}

// Standard output moved onto a pipe for the length of a request, and the program's own handle
// on what standard output was before (a terminal, a file, a pipe), through which the poller
// prints both the text and what the library wrote.
struct CapturedStdout {
    int saved = -1;      // the original standard output
    int read_end = -1;   // what the library writes, as it arrives
    FILE * out = nullptr;

    bool begin() {
        fflush(stdout);
        int fds[2];
        saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (saved < 0) return false;
        if (pipe2(fds, O_CLOEXEC) != 0) {
            close(saved);
            saved = -1;
            return false;
        }
        const int out_fd = fcntl(saved, F_DUPFD_CLOEXEC, 0);
        out = out_fd < 0 ? nullptr : fdopen(out_fd, "w");
        if (!out || dup2(fds[1], STDOUT_FILENO) < 0) {
            if (out) fclose(out);
            else if (out_fd >= 0) close(out_fd);
            out = nullptr;
            close(fds[0]);
            close(fds[1]);
            close(saved);
            saved = -1;
            return false;
        }
        close(fds[1]);
        read_end = fds[0];
        return true;
    }

    // Points standard output back where it was. That closes the pipe's last write end, so the
    // reader sees the end of the library's output.
    void restore() {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        saved = -1;
    }
};

}  // namespace

void run_streamed(const std::function<void()> & generate_request) {
    CapturedStdout cap;
    if (!cap.begin()) {
        // Standard output cannot be captured: stream straight to it, as best as it goes.
        std::atomic<bool> done{false};
        std::thread poller([&]() {
            int shown = 0;
            while (true) {
                const bool finished = done.load() || has_finished();
                print_stream(shown, stdout);
                fflush(stdout);
                if (finished && shown >= get_stream_count()) break;
                usleep(5000);
            }
        });
        generate_request();
        done.store(true);
        poller.join();
        return;
    }

    std::thread poller([&]() {
        int shown = 0;
        char buf[4096];
        bool open = true;
        while (open) {
            pollfd pfd = {cap.read_end, POLLIN, 0};
            const int ready = poll(&pfd, 1, 5);
            print_stream(shown, cap.out);
            if (ready > 0) {
                const ssize_t n = read(cap.read_end, buf, sizeof buf);
                if (n > 0) {
                    // The stream count read after the library's bytes arrived covers every token
                    // streamed before the library wrote them.
                    print_stream(shown, cap.out);
                    fwrite(buf, 1, size_t(n), cap.out);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    open = false;
                }
            }
            fflush(cap.out);
        }
        print_stream(shown, cap.out);
        fflush(cap.out);
    });
    generate_request();
    cap.restore();
    poller.join();
    close(cap.read_end);
    fclose(cap.out);
}

}  // namespace lectern_tools
