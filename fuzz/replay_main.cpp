// Runs fuzzer inputs once each without libFuzzer, so that a build with any
// compiler (gcc --coverage in CI) can replay the corpus. Arguments are input
// files or directories of them.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Both entry points come from the fuzz target linked with this main and have C linkage, so the
// same target works under libFuzzer or here. The first must run once before any input reaches the
// second.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[4096];
    // Reads until fread returns 0, so an input may be longer than the buffer: 5000 bytes arrive as
    // 4096 and then 904.
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), file)) > 0;)
        data.insert(data.end(), buffer, buffer + got);
    fclose(file);
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat info {
        };
        if (stat(argv[i], &info) != 0) {
            fprintf(stderr, "%s: no such input\n", argv[i]);
            return 2;
        }
        if (!S_ISDIR(info.st_mode)) {
            if (!run_file(argv[i]))
                return 2;
            ++inputs;
            continue;
        }
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr)
            return 2;
        std::vector<std::string> names;
        while (const dirent *entry = readdir(dir)) {
            // Skips "." and "..", and with them hidden files.
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
        // The names were collected first, so the directory is already closed when an input aborts
        // or changes the process.
        for (const std::string &name : names) {
            if (!run_file(std::string(argv[i]) + "/" + name))
                return 2;
            ++inputs;
        }
    }
    printf("replayed %zu inputs\n", inputs);
    return 0;
}
