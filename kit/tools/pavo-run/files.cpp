#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "runner.h"
#include "text.h"

namespace pavo_run {

namespace {

std::string reason(int error_number)
{
    return strerror(error_number); // NOLINT(concurrency-mt-unsafe): one thread
}

} // namespace

// Gives lines without their newline. A last line without one still counts, which `any` is for:
// "a\nb" gives "a", then "b", then the end, and an empty input gives the end at once.
LineReader::Got LineReader::next(std::string &line, int &error_number)
{
    line.clear();
    bool any = false;
    for (;;) {
        if (pos_ == len_) {
            if (eof_)
                return any ? Got::line : Got::end;
            ssize_t got = read(fd_, buffer_.data(), buffer_.size());
            if (got < 0) {
                // SIGINT while waiting on a terminal ends the reading.
                if (errno == EINTR && !interrupted())
                    continue;
                error_number = errno;
                return Got::error;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(got);
            eof_ = got == 0;
            continue;
        }
        any = true;
        const char *start = buffer_.data() + pos_;
        const auto *newline = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
        size_t take = newline != nullptr ? static_cast<size_t>(newline - start) : len_ - pos_;
        // Checked before the text is added, so `line` does not outgrow the limit. With a limit of
        // 5, "abcde" passes and "abcdef" does not.
        if (line.size() + take > limit_)
            return Got::too_long;
        line.append(start, take);
        pos_ += take;
        if (newline != nullptr) {
            ++pos_;
            return Got::line;
        }
    }
}

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd)
{
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// An error here reaches nobody; a caller that must know flushes first.
DescriptorBuffer::~DescriptorBuffer()
{
    drain();
}

// Writes what is buffered, however many writes it takes. The first error stays: later calls write
// nothing and return false.
bool DescriptorBuffer::drain()
{
    const char *next = pbase();
    while (error_ == 0 && next < pptr()) {
        ssize_t wrote = write(fd_, next, static_cast<size_t>(pptr() - next));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno, and trying again might loop without end, so it is
            // treated as a full device.
            error_ = wrote < 0 ? errno : ENOSPC;
            break;
        }
        next += wrote;
    }
    // The buffer is emptied after an error too; the unwritten text is dropped.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
}

// Called when the buffer is full. Once drained it has room for `c`; an eof asks for a flush alone
// and gets a value that means success.
DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int DescriptorBuffer::sync()
{
    return drain() ? 0 : -1;
}

namespace {

// The temporary files that exist, for the handler of the signals that end
// the process. One thread makes and drops them, with those signals blocked.
struct Temporary {
    volatile sig_atomic_t folder = -1; // -1: none
    // Holds the names make_temporary() builds: 10 characters of prefix, 8 random ones and the
    // closing zero, 19 in all.
    char name[32] = {};
};
constexpr size_t kTemporaries = 2; // the graph and the trace
constexpr mode_t kModeBits = 07777;
constexpr size_t kCopySize = 65536;
Temporary g_temporaries[kTemporaries];
size_t g_temporary_count = 0;
// In a child process: the temporary files are its parent's to put in place or drop.
bool g_forgotten = false;

// Every signal whose default ends the process, but SIGINT, which asks the
// run to stop; the real-time ones are added at run time.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
constexpr int kEndingSignals[] = {
    SIGTERM,
    SIGHUP,
    SIGQUIT,
    SIGPIPE,
    SIGALRM,
    SIGUSR1,
    SIGUSR2,
    SIGXCPU,
    SIGXFSZ,
    SIGVTALRM,
    SIGPROF,
    SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
constexpr int kMostSignals = 65;
struct sigaction g_previous[kMostSignals];
bool g_replaced[kMostSignals] = {};
// The handler's stack, for a fault that is a stack overflow.
constexpr size_t kHandlerStackSize = 65536;
alignas(16) char g_handler_stack[kHandlerStackSize];

template <typename Fn> void each_ending_signal(Fn &&fn, bool faults = true)
{
    if (faults)
        for (int signal : kFaults)
            fn(signal);
    for (int signal : kEndingSignals)
        fn(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && signal < kMostSignals; ++signal)
        fn(signal);
}

struct SignalEnding {
    volatile sig_atomic_t fd = -1;
    const char *volatile text = nullptr;
    volatile size_t length = 0;
};
SignalEnding g_ending;
bool g_handlers_installed = false;
void update_handlers();
void restore_signals();

void on_ending_signal(int signal)
{
    if (g_ending.fd >= 0) {
        ssize_t ignored = ::write(g_ending.fd, g_ending.text, g_ending.length);
        (void)ignored;
        g_ending.fd = -1;
    }
    for (Temporary &temporary : g_temporaries)
        if (temporary.folder >= 0)
            unlinkat(temporary.folder, temporary.name, 0);
    // Then as the signal would have ended the process without us: raised
    // again once this returns (a fault strikes again).
    if (signal > 0 && signal < kMostSignals)
        sigaction(signal, &g_previous[signal], nullptr);
    raise(signal);
}

// Holds back the asynchronous ending signals while the list changes.
class BlockEndingSignals
{
public:
    BlockEndingSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        each_ending_signal([&](int signal) { sigaddset(&set, signal); }, false);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockEndingSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockEndingSignals(const BlockEndingSignals &) = delete;
    BlockEndingSignals &operator=(const BlockEndingSignals &) = delete;

private:
    sigset_t previous_{};
};

// Makes a file of a name of our own in `folder`, as open(2) would make it
// (mode 0666 less the umask). Short, so that any target name that the folder
// takes leaves room for it. Called with the ending signals blocked.
int make_temporary(int folder, std::string &name)
{
    constexpr int kAttempts = 100;
    constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t kRandomLetters = 8;
    constexpr mode_t kFileMode = 0666;
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Time and process id together, so that processes started at about the same time are likely to
    // try different names.
    uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30)
        ^ (static_cast<uint64_t>(getpid()) << 20);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        name = ".pavo-run-";
        for (size_t i = 0; i < kRandomLetters; ++i) {
            // splitmix64's steps: any mixing that spreads the bits does.
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t mixed = (seed ^ (seed >> 30)) * 0xbf58476d1ce4e5b9ULL;
            name += kLetters[(mixed >> 32) % (sizeof(kLetters) - 1)];
        }
        // O_EXCL refuses a name that exists, even as a symbolic link, and the loop tries another.
        // Any other error goes back to the caller in errno.
        int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

void keep_temporary(int folder, const std::string &name)
{
    for (Temporary &temporary : g_temporaries) {
        if (temporary.folder >= 0)
            continue;
        snprintf(temporary.name, sizeof(temporary.name), "%s", name.c_str());
        temporary.folder = folder;
        break;
    }
    ++g_temporary_count;
    update_handlers();
}

// The handlers stand while there is a temporary file or an ending to write.
void update_handlers()
{
    bool wanted = g_temporary_count > 0 || g_ending.fd >= 0;
    if (wanted == g_handlers_installed)
        return;
    g_handlers_installed = wanted;
    if (!wanted) {
        restore_signals();
        return;
    }
    stack_t stack = {};
    stack.ss_sp = g_handler_stack;
    stack.ss_size = sizeof(g_handler_stack);
    sigaltstack(&stack, nullptr);
    each_ending_signal([](int signal) {
        struct sigaction action = {};
        action.sa_handler = on_ending_signal;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signal, nullptr, &g_previous[signal]);
        // A signal the caller ignores (nohup's SIGHUP) stays ignored.
        g_replaced[signal] = g_previous[signal].sa_handler != SIG_IGN;
        if (g_replaced[signal])
            sigaction(signal, &action, nullptr);
    });
}

void restore_signals()
{
    g_handlers_installed = false;
    each_ending_signal([](int signal) {
        if (g_replaced[signal])
            sigaction(signal, &g_previous[signal], nullptr);
        g_replaced[signal] = false;
    });
}

void drop_temporary(int folder, const std::string &name)
{
    for (Temporary &temporary : g_temporaries)
        if (temporary.folder == folder && name == temporary.name)
            temporary.folder = -1;
    --g_temporary_count;
    update_handlers();
}

// The file `path` names, through any symbolic links; false with errno.
bool follow_links(std::string &path)
{
    constexpr int kMostLinks = 40; // as the kernel allows
    for (int links = 0;; ++links) {
        struct stat info = {};
        if (lstat(path.c_str(), &info) != 0)
            return errno == ENOENT; // a new file, or no such folder (said later)
        if (!S_ISLNK(info.st_mode))
            return true;
        if (links == kMostLinks) {
            errno = ELOOP;
            return false;
        }
        std::vector<char> value(PATH_MAX);
        ssize_t size = readlink(path.c_str(), value.data(), value.size());
        if (size < 0)
            return false;
        // readlink cuts a long value without saying so; a full buffer may hold a cut one.
        if (static_cast<size_t>(size) == value.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string target(value.data(), static_cast<size_t>(size));
        size_t slash = path.rfind('/');
        // A relative link starts from the folder of the link: "out/log" leading to "a/b" becomes
        // "out/a/b".
        if (target[0] != '/' && slash != std::string::npos)
            target.insert(0, path, 0, slash + 1);
        path = target;
    }
}

} // namespace

void set_signal_ending(int fd, const char *text, size_t length)
{
    g_ending.fd = -1;
    g_ending.text = text;
    g_ending.length = length;
    g_ending.fd = text != nullptr ? fd : -1;
    update_handlers();
}

void forget_temporaries()
{
    BlockEndingSignals block;
    for (Temporary &temporary : g_temporaries)
        temporary.folder = -1;
    g_temporary_count = 0;
    g_ending.fd = -1;
    update_handlers();
    g_forgotten = true;
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temporary_.empty() && !g_forgotten) {
        BlockEndingSignals block;
        unlinkat(folder_, temporary_.c_str(), 0);
        drop_temporary(folder_, temporary_);
    }
    if (folder_ >= 0)
        close(folder_);
}

bool OutputFile::fail(int error_number, std::string &error) const
{
    error = "cannot write '" + escaped(path_) + "': " + reason(error_number);
    return false;
}

bool OutputFile::open(const std::string &path, std::string &error)
{
    path_ = path;
    // What the path names, through any link, the kernel's own links to a
    // descriptor (/dev/stdout, /dev/fd/N) included: decided by what the file
    // is, never by a link's text.
    struct stat info = {};
    bool exists = stat(path.c_str(), &info) == 0;
    if (!exists && errno != ENOENT)
        return fail(errno, error);
    if (exists) {
        if (S_ISDIR(info.st_mode))
            return fail(EISDIR, error);
        device_ = info.st_dev;
        inode_ = info.st_ino;
        known_ = true;
    }
    if (exists && !S_ISREG(info.st_mode)) {
        // A pipe, FIFO, terminal or device takes what is written as it comes.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0)
            return fail(errno, error);
        struct stat opened = {};
        if (fstat(fd_, &opened) != 0 || opened.st_dev != device_ || opened.st_ino != inode_)
            return fail(ENOENT, error);
        return true;
    }
    if (exists) {
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat own = {};
            if (fstat(stream, &own) == 0 && own.st_dev == device_ && own.st_ino == inode_) {
                error = "'" + escaped(path_) + "' is this run's own standard "
                    + (stream == STDOUT_FILENO ? "output" : "error")
                    + ", a file: the run's lines and this would be mixed; give another file, "
                      "or a pipe";
                return false;
            }
        }
    }
    std::string target = path;
    if (!follow_links(target))
        return fail(errno, error);
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    name_ = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name_.empty())
        return fail(EISDIR, error);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        return fail(errno, error);
    // A name the folder cannot take fails here, before the run.
    struct stat there = {};
    bool found = fstatat(folder_, name_.c_str(), &there, 0) == 0;
    if (!found && errno != ENOENT)
        return fail(errno, error);
    // The name the links lead to holds another file (one deleted, or moved
    // meanwhile): replacing it would not write the file named.
    if (exists && (!found || there.st_dev != device_ || there.st_ino != inode_)) {
        error = "cannot write '" + escaped(path_) + "': the file it names is not at '"
            + escaped(target) + "'";
        return false;
    }
    links_ = exists ? info.st_nlink : 1;
    BlockEndingSignals block;
    std::string temporary;
    fd_ = make_temporary(folder_, temporary);
    if (fd_ < 0)
        return fail(errno, error);
    temporary_ = temporary;
    keep_temporary(folder_, temporary_);
    // The file keeps its mode (and, where allowed, its owner) when replaced.
    if (exists) {
        fchmod(fd_, info.st_mode & kModeBits);
        if (fchown(fd_, info.st_uid, info.st_gid) != 0)
            errno = 0;
    }
    return true;
}

bool OutputFile::is(const struct stat &info) const
{
    return known_ && device_ == info.st_dev && inode_ == info.st_ino;
}

bool OutputFile::same_target(const OutputFile &other) const
{
    if (known_ && other.known_)
        return device_ == other.device_ && inode_ == other.inode_;
    if (temporary_.empty() || other.temporary_.empty() || name_ != other.name_)
        return false;
    struct stat mine = {};
    struct stat theirs = {};
    return fstat(folder_, &mine) == 0 && fstat(other.folder_, &theirs) == 0
        && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

// Returns nothing: the first error is kept, later text is dropped, and commit() reports it.
void OutputFile::write(std::string_view text)
{
    size_t done = 0;
    while (error_ == 0 && done < text.size()) {
        ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            error_ = wrote < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(wrote);
    }
}

bool OutputFile::commit(std::string &error)
{
    if (error_ != 0)
        return fail(error_, error);
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0)
        return fail(errno, error);
    if (temporary_.empty())
        return true;
    BlockEndingSignals block;
    if (links_ > 1) {
        // Renamed over, a file of several names would be split from the others.
        if (!copy_into_target(error))
            return false;
        unlinkat(folder_, temporary_.c_str(), 0);
    } else if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
        return fail(errno, error);
    }
    drop_temporary(folder_, temporary_);
    temporary_.clear();
    return true;
}

bool OutputFile::copy_into_target(std::string &error) const
{
    int from = openat(folder_, temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return fail(errno, error);
    int to = openat(folder_, name_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (to < 0) {
        int saved = errno;
        close(from);
        return fail(saved, error);
    }
    std::array<char, kCopySize> chunk{};
    int failure = 0;
    for (;;) {
        ssize_t got = read(from, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && failure == 0;) {
            ssize_t wrote = ::write(to, chunk.data() + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                failure = wrote < 0 ? errno : ENOSPC;
            else
                done += wrote;
        }
        if (failure != 0)
            break;
    }
    close(from);
    if (close(to) != 0 && failure == 0)
        failure = errno;
    return failure == 0 || fail(failure, error);
}

} // namespace pavo_run
