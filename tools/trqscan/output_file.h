// The output image, written through a temporary file in the same directory and
// renamed into place only when complete, so no half-written image is left.
// An existing device or FIFO (/dev/null, a pipe) is written in place, a
// replaced file keeps its permissions, and a symbolic link is written through
// to its target (a link to nothing is refused).
#pragma once

#include <cstdio>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside path, or takes standard output when
    // path is empty. false with a message when it cannot be created.
    bool Open(const std::string& path, std::string& error);
    std::FILE* Stream() const { return file_; }
    // Flushes, closes and renames the temporary file to the final name.
    bool Commit(std::string& error);
    // Closes and deletes the temporary file (does nothing after Commit).
    void Discard();

    const std::string& TemporaryPath() const { return tempPath_; }

private:
    std::FILE* file_ = nullptr;
    std::string name_;  // as the user gave it, for messages
    std::string path_;  // the file written: a symbolic link's target
    std::string tempPath_;
    bool toStdout_ = false;
    bool direct_ = false;  // a device or FIFO, written in place
};

// Deletes the temporary file of the open output from a signal handler.
void OutputFile_RemoveFromSignal();

// Points the standard output at the null device. The library prints a line
// of its own there at every scan set-up, which must not end up in an image
// on the standard output nor between the progress bar's updates.
bool SilenceStandardOutput();
