// The files pavo-run reads and writes: the script, read a bounded line at a
// time from a descriptor; standard output and error, whose every write error
// is kept; and the --dot graph, written beside its target and renamed over it
// only once the run is done.
//
// Thread model: one thread; each object is used by the thread that made it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <streambuf>
#include <string>
#include <string_view>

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

// For a child process that writes into its parent's output files: it
// leaves their temporary files alone, on any exit.
void forget_temporaries();

// What the handler of the signals that end the process writes to `fd`
// before it does (the end of a trace written in place); -1: nothing. The
// text must live until it is replaced.
void set_signal_ending(int fd, const char *text, size_t length);

// A file the run writes whole or not at all: the --dot graph, the --trace
// timeline. A regular file (or a new one) is written to a temporary file in
// the folder of its target (a symbolic link is followed to the file it
// names, and stays a link) and renamed over it at commit, keeping its mode,
// so a run that never gets there leaves it alone; a file of more than one
// name is copied over in place at commit instead, so that its names stay
// one file. Anything else (a device, a pipe, a FIFO, a terminal: also as
// /dev/stdout) is opened and written in place as the run goes. The run's own
// standard output or error as a regular file is refused. Owns its
// descriptors and its temporary file, which goes on any exit: on
// destruction, and on every signal whose default ends the process while it
// exists (on a stack of its own, for a stack overflow). Only SIGKILL leaves
// it.
class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Makes sure the target can be written; `error` says why not.
    bool open(const std::string &path, std::string &error);
    // True when the target is the file `info` describes (its device and inode).
    bool is(const struct stat &info) const;
    // True when both write the same file, by whatever paths.
    bool same_target(const OutputFile &other) const;
    // Appends `text`; a failure is kept for commit.
    void write(std::string_view text);
    // Puts what was written in place.
    bool commit(std::string &error);
    // Where it is written, while open.
    int descriptor() const { return fd_; }
    // Written in place as the run goes (no temporary file to put in place).
    bool in_place() const { return fd_ >= 0 && temporary_.empty(); }
    // A child's: writes into `fd` (a pipe to its parent) instead.
    void write_into(int fd) { fd_ = fd; }
    // The errno of the first write that failed, or 0; a child's, given here.
    int write_error() const { return error_; }
    void set_write_error(int error_number) { error_ = error_number; }

private:
    bool fail(int error_number, std::string &error) const;
    bool copy_into_target(std::string &error) const;

    std::string path_; // as given, for messages
    int folder_ = -1; // of the target, while replacing it
    std::string name_; // of the target in folder_
    std::string temporary_; // in folder_; empty when writing in place
    int fd_ = -1;
    int error_ = 0; // the first write's failure
    // The file the path named when opened, if there was one.
    bool known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    nlink_t links_ = 1; // its names: more than one, it is written over in place
};

} // namespace pavo_run
