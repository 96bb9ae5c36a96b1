/*
 * Reads and writes with raw system calls, so that a failure keeps its errno. Input lines are cut
 * from a block buffer that carries over from one call to the next; output collects in a buffer
 * that drain() empties when it is full, flushed or destroyed. The graph goes through open() and
 * then commit(), and the destructor removes a temporary file that was not renamed.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runner.h"

namespace pavo_run {

namespace {

std::string reason(int error_number)
{
    return strerror(error_number); // NOLINT(concurrency-mt-unsafe): one thread
}

} // namespace

LineReader::Got LineReader::next(std::string &line, int &error_number)
{
    line.clear();
    // Tells a last line without a newline from the end of input: "a\nb" gives "a", then "b", then
    // Got::end.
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
        // Checked before the append, so `line` never grows past the limit. The newline does not
        // count: with a limit of 4, "abcd\n" passes and "abcde\n" does not.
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

DescriptorBuffer::~DescriptorBuffer()
{
    drain();
}

// write() may take only part of the bytes, so the loop goes on from where it stopped; a write of 0
// counts as a full device. The first error sticks: later calls write nothing, empty the buffer and
// return false.
bool DescriptorBuffer::drain()
{
    const char *next = pbase();
    while (error_ == 0 && next < pptr()) {
        ssize_t wrote = write(fd_, next, static_cast<size_t>(pptr() - next));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error_ = wrote < 0 ? errno : ENOSPC;
            break;
        }
        next += wrote;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    // An eof argument asks only for the flush, and not_eof() turns it into a value that means
    // success.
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

DotTarget::~DotTarget()
{
    if (fd_ >= 0)
        close(fd_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
}

bool DotTarget::open(const std::string &path, std::string &error)
{
    path_ = path;
    struct stat info = {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            error = "cannot write '" + path + "': " + reason(EISDIR);
            return false;
        }
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error = "cannot write '" + path + "': " + reason(errno);
            return false;
        }
        return true;
    }
    std::vector<char> name(path.begin(), path.end());
    const char suffix[] = ".pavo-run-XXXXXX";
    // sizeof counts the '\0' too, which mkostemp() needs at the end of the name.
    name.insert(name.end(), suffix, suffix + sizeof(suffix));
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot write '" + path + "': " + reason(errno);
        return false;
    }
    temporary_ = name.data();
    // As a file made by open() would be, not mkstemp's 0600.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0666 & ~022 = 0644.
    umask(mask);
    constexpr mode_t kFileMode = 0666;
    fchmod(fd_, kFileMode & ~mask);
    return true;
}

bool DotTarget::commit(const std::string &text, std::string &error)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            error = "cannot write '" + path_ + "': " + reason(wrote < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    int fd = fd_;
    // Given up before close(), so that the destructor does not close the number again even when
    // close() reports an error.
    fd_ = -1;
    if (close(fd) != 0) {
        error = "cannot write '" + path_ + "': " + reason(errno);
        return false;
    }
    if (!temporary_.empty()) {
        if (rename(temporary_.c_str(), path_.c_str()) != 0) {
            error = "cannot write '" + path_ + "': " + reason(errno);
            return false;
        }
        // After the rename the temporary name no longer exists, and an empty string keeps the
        // destructor from unlinking it.
        temporary_.clear();
    }
    return true;
}

} // namespace pavo_run
