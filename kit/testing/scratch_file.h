// A file under /tmp with a name of its own, for a run to write into (the
// graph of pavo-run's --dot, say) and the test to read back; removed when
// the object goes, whichever way the test ends.
//
// Thread-bound: made and dropped on the test's thread.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace orlo_test {

// What the file at `path` holds; empty when it cannot be read.
inline std::string file_text(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ScratchFile
{
public:
    // `prefix` begins the file's name; made() says whether it was made.
    explicit ScratchFile(const std::string &prefix) : path_("/tmp/" + prefix + "_XXXXXX")
    {
        int fd = mkstemp(path_.data());
        made_ = fd >= 0;
        if (made_)
            close(fd);
    }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    ~ScratchFile()
    {
        if (made_)
            remove(path_.c_str());
    }

    bool made() const { return made_; }
    const std::string &path() const { return path_; }
    std::string text() const { return file_text(path_); }

private:
    std::string path_;
    bool made_ = false;
};

} // namespace orlo_test
