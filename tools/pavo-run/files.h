// The files pavo-run reads and writes: the script, read a bounded line at a
// time from a descriptor, and the --dot graph, written beside its target and
// renamed over it only once the run is done.
//
// Thread model: one thread; each object is used by the thread that made it.
#pragma once

#include <array>
#include <string>

namespace pavo_run {

// Reads lines of at most `limit` bytes from a descriptor it does not own.
class LineReader
{
public:
    LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) { }

    enum class Got {
        line, // `line` holds the next line, without its newline
        end,
        too_long, // the next line is longer than the limit; nothing more is read
        error, // `error_number` says why
    };
    Got next(std::string &line, int &error_number);

private:
    static constexpr size_t kBufferSize = 65536;

    int fd_;
    size_t limit_;
    std::array<char, kBufferSize> buffer_{};
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
};

// The --dot target. A regular file (or a new one) is written to a temporary
// file in its directory and renamed over it at commit, so a run that never
// gets there leaves it alone; anything else (a device, a pipe) is opened and
// written in place. Owns its descriptor and its temporary file.
class DotTarget
{
public:
    DotTarget() = default;
    ~DotTarget();
    DotTarget(const DotTarget &) = delete;
    DotTarget &operator=(const DotTarget &) = delete;

    // Makes sure the target can be written; `error` says why not.
    bool open(const std::string &path, std::string &error);
    // Writes `text` and puts it in place.
    bool commit(const std::string &text, std::string &error);

private:
    std::string path_;
    std::string temporary_; // empty when writing in place
    int fd_ = -1;
};

} // namespace pavo_run
