// pavo-run's script reader and runner under libFuzzer: the input's first
// byte picks the row (the stage's test build, the benchmark's stub stage,
// or both) and the options, the rest is the script, read from a descriptor
// as "-" is. Whatever the script, the run must end with a verdict (0 held,
// 1 failed, 2 refused), leave nothing behind (the sanitizers), and show no
// byte of it raw: everything it prints is printable ASCII and newlines.
//
// Input layout: byte 0 bits 0-1 the row (0 the stage, 1 the stub, 2 the
// stage then the stub, 3 the stub then the stage), bit 2 --log, bit 3
// --frames 3, bit 4 --dot and --trace to /dev/null; then the script.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "script.h"

namespace pavo_run {

// A pavo-run built for no stage: every library comes from --lib.
const char *const kBuiltinScenario = nullptr;
const StageDefaults kStageDefaults = {nullptr, nullptr, nullptr};

} // namespace pavo_run

namespace {

// Repetitions past this make an input slow, not interesting.
constexpr uint32_t kMostRepetitions = 64;

bool printable(const std::string &text)
{
    for (char byte : text)
        if (byte != '\n' && (byte < 0x20 || byte >= 0x7f))
            return false;
    return true;
}

std::vector<std::string> arguments(uint8_t config)
{
    const std::string stage = std::string("template_40=") + PAVO_RUN_FUZZ_STAGE;
    const std::string stub = std::string("bench=") + PAVO_RUN_FUZZ_STUB;
    std::vector<std::string> args;
    switch (config & 3U) {
    case 0:
        args = {"--lib", stage};
        break;
    case 1:
        args = {"--lib", stub};
        break;
    case 2:
        args = {"--lib", stage, "--lib", stub};
        break;
    default:
        args = {"--lib", stub, "--lib", stage};
        break;
    }
    if ((config & 4U) != 0)
        args.emplace_back("--log");
    if ((config & 8U) != 0)
        args.insert(args.end(), {"--frames", "3"});
    if ((config & 16U) != 0)
        args.insert(args.end(), {"--dot", "/dev/null", "--trace", "/dev/null"});
    args.emplace_back("-");
    return args;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/)
{
    // Loaded for good: each run's dlclose would unmap the coverage counters
    // of an instrumented library under the fuzzer's feet.
    for (const char *library : {PAVO_RUN_FUZZ_STAGE, PAVO_RUN_FUZZ_STUB})
        if (dlopen(library, RTLD_NOW | RTLD_NODELETE) == nullptr) {
            fprintf(stderr, "cannot load %s: %s\n", library, dlerror());
            abort();
        }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view script(reinterpret_cast<const char *>(data) + 1, size - 1);
    pavo_run::Script parsed;
    std::string error;
    if (pavo_run::parse_script(script, "<stdin>", parsed, error))
        for (const pavo_run::Step &step : parsed.steps)
            if (step.count > kMostRepetitions)
                return -1;
    int fd = memfd_create("script", MFD_CLOEXEC);
    if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())
        || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    std::ostringstream out;
    std::ostringstream err;
    int status = pavo_run::pavo_run_main(arguments(data[0]), fd, out, err);
    close(fd);
    if (status < 0 || status > 2 || !printable(out.str()) || !printable(err.str())) {
        fprintf(stderr, "pavo-run: exit status %d\n--- out\n%s\n--- err\n%s\n", status,
            out.str().c_str(), err.str().c_str());
        abort();
    }
    return 0;
}
