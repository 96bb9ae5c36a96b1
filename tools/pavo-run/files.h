// The files pavo-run reads and writes: the script, read a bounded line at a
// time from a descriptor; standard output and error, whose every write error
// is kept; and the --dot graph, written beside its target and renamed over it
// only once the run is done.
//
// Thread model: one thread; each object is used by the thread that made it.
#pragma once

#include <array>
#include <streambuf>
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

// A stream buffer over a descriptor it does not own, written with write(2)
// so that the first failure and its reason stay known (stdio and iostreams
// forget the reason). After a failure it takes nothing more, which puts its
// stream in a failed state.
class DescriptorBuffer : public std::streambuf
{
public:
    explicit DescriptorBuffer(int fd);
    ~DescriptorBuffer() override;
    DescriptorBuffer(const DescriptorBuffer &) = delete;
    DescriptorBuffer &operator=(const DescriptorBuffer &) = delete;

    // The errno of the first write that failed, or 0.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    static constexpr size_t kBufferSize = 8192;

    bool drain();

    int fd_;
    int error_ = 0;
    std::array<char, kBufferSize> buffer_{};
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
