// Writing a file so that a failure never costs the file that was there: the new content goes to a
// temporary file beside the target and takes the target's name only once it is complete. A
// reader that still has the old file open or mapped keeps seeing the old content.
#pragma once

#include <cstdio>
#include <string>

namespace lectern::files {

class replacement {
  public:
    replacement() = default;
    ~replacement();  // discards content that was not committed
    replacement(const replacement &) = delete;
    replacement & operator=(const replacement &) = delete;

    // Starts the new content of path. A regular file, or a name not yet taken, gets a temporary
    // file in the same folder (an existing file's permission bits are carried over); a symbolic
    // link is followed to the file it names. Anything else (a device, a pipe) has no content to
    // keep and is written in place. False, with errno set, when nothing could be opened.
    bool open(const char * path);

    // The stream the new content is written to (binary), or null before open.
    FILE * stream() const { return fp_; }

    // Flushes and closes the stream and puts the new content in place of the old. False, with
    // errno set, when any of it fails; the temporary file is then removed and the target is as
    // it was.
    bool commit();

    // Closes the stream and removes the temporary file; the target is as it was.
    void discard();

  private:
    FILE * fp_ = nullptr;
    std::string target_;  // the name the content gets
    std::string temp_;    // where it is written; empty when written in place
};

}  // namespace lectern::files
