/*
 * Loads stage libraries, runs them as a row between two neighbour modules, and reads back their
 * state as the run goes on. StageLibrary checks a library's entry table before a hook in it is
 * called, and load_row makes row entries of the opened libraries for Pipeline::build. While the
 * tap is set, deliveries pass through Pipeline::deliver, which marks the stages and sessions they
 * reach; take_reached hands the marks over, and refresh reads again what they name. Marks are kept
 * under a mutex, as deliveries may come on several threads. The libraries must outlive the
 * pipeline, which calls into them until teardown.
 */
#include "pipeline.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <ostream>
#include <string_view>

#include "pavo_test.h"
#include "row.h"
#include "runner.h"
#include "text.h"
#include "trace.h"

namespace pavo_run {

namespace {

// A loaded segment (PT_LOAD) and the object it belongs to.
struct Segment {
    bool found = false;
    uintptr_t object = 0; // the object's load bias, which tells objects apart
    std::string name; // the object's file, escaped(); empty for the program
    uintptr_t start = 0;
    uintptr_t end = 0; // one past its last byte
    bool code = false;
    bool readable = false;
};

// Goes through dl_iterate_phdr's untyped pointer: the address in, the segment out. The segment
// keeps found false when no object holds the address.
struct SegmentSearch {
    uintptr_t address;
    Segment segment;
};

// Called once for each loaded object; returning 1 ends the walk at the segment found, 0 moves on
// to the next object.
int find_segment(dl_phdr_info *info, size_t /*size*/, void *data)
{
    auto *search = static_cast<SegmentSearch *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        // Compares the distance from the start with the size, so that no sum can wrap at the top
        // of the address space. With start 0x1000 and size 0x200, 0x11ff is inside and 0x1200 is
        // not.
        if (header.p_type != PT_LOAD || search->address < start
            || search->address - start >= header.p_memsz)
            continue;
        Segment &found = search->segment;
        found.found = true;
        found.object = info->dlpi_addr;
        found.name = escaped(info->dlpi_name != nullptr ? info->dlpi_name : "");
        found.start = start;
        found.end = start + header.p_memsz;
        found.code = (header.p_flags & PF_X) != 0;
        found.readable = (header.p_flags & PF_R) != 0;
        return 1;
    }
    return 0;
}

// The segment that holds `address`, of whichever object; reads nothing at
// `address`, so that an address anywhere is safe to ask about.
Segment segment_of(const void *address)
{
    SegmentSearch search{reinterpret_cast<uintptr_t>(address), {}};
    dl_iterate_phdr(find_segment, &search);
    return search.segment;
}

// The parts of a library that hold code, by its section headers. A linker
// may map read-only data into the same executable segment as code (GNU ld
// does on ARM), so a segment's flags alone take a constant for a function.
class CodeSections
{
public:
    // Reads `file`'s section headers, its object loaded at `bias`. Without
    // them (a file stripped of them, or unreadable) nothing is known.
    void read(const std::string &file, uintptr_t bias)
    {
        std::ifstream in(file, std::ios::binary);
        ElfW(Ehdr) header{};
        // Section entries of another size belong to another ELF class and could not be read into
        // this build's struct. A count of 0 means no table, or one too long for the field; either
        // way the sections stay unknown.
        if (!in.read(reinterpret_cast<char *>(&header), sizeof(header))
            || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
            || header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0
            || !in.seekg(static_cast<std::streamoff>(header.e_shoff)))
            return;
        std::vector<ElfW(Shdr)> sections(header.e_shnum);
        if (!in.read(reinterpret_cast<char *>(sections.data()),
                static_cast<std::streamsize>(sections.size() * sizeof(ElfW(Shdr)))))
            return;
        for (const ElfW(Shdr) & section : sections) {
            constexpr auto kLoadedCode = static_cast<ElfW(Xword)>(SHF_ALLOC | SHF_EXECINSTR);
            // Comparing with the whole mask asks for both flags, so that code which is never
            // mapped does not count. The bias turns the section's address in the file into the one
            // it has in this process.
            if ((section.sh_flags & kLoadedCode) == kLoadedCode && section.sh_type == SHT_PROGBITS)
                code_.emplace_back(bias + section.sh_addr, section.sh_size);
        }
        // Set only after the whole table was read, and even when no section qualified: may_hold
        // then answers false for every address.
        known_ = true;
    }

    // Whether `address` may be code: in a code section, or anywhere when
    // the sections are not known (the segments then decide alone).
    bool may_hold(const void *address) const
    {
        auto at = reinterpret_cast<uintptr_t>(address);
        return !known_ || std::any_of(code_.begin(), code_.end(), [at](const auto &section) {
            return at >= section.first && at - section.first < section.second;
        });
    }

private:
    std::vector<std::pair<uintptr_t, uintptr_t>> code_; // start, size
    bool known_ = false;
};

std::string address_text(const void *address)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", address);
    return text;
}

// "0x1000, in no loaded object", "0x7f..., in /lib/x86_64-linux-gnu/libc.so.6".
std::string whereabouts(const void *address)
{
    Segment segment = segment_of(address);
    if (!segment.found)
        return address_text(address) + ", in no loaded object";
    return address_text(address) + ", in "
        + (segment.name.empty() ? std::string("the program") : segment.name);
}

// Meant for a mode that has already failed S_ISREG, since whatever the tests do not name ends as
// "not a regular file".
const char *file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// Counts what the steps reached was taken, in every pipeline, so that a
// delivery seen before (t_delivery_seen) is told from one not yet marked.
std::atomic<uint64_t> g_reach_generation{1};

// The last delivery a thread marked, and when.
struct DeliverySeen {
    const pavo_port *from = nullptr;
    const pavo_port *to = nullptr;
    uint32_t identity = 0;
    // The global counter starts at 1, so 0 matches no generation and a thread's first delivery is
    // marked.
    uint64_t generation = 0;
};
// One for each thread, so that deliver can compare without a lock. It outlives a pipeline, which
// is why build moves the generation on as well.
thread_local DeliverySeen t_delivery_seen;

// Far more sessions than a stage's heap holds: an inspector counting more
// is broken, and its records are not read.
constexpr uint32_t kMaxSessions = 1U << 20;

// The port's own fields, all 0 for a port without the stage's record.
FieldValues port_fields(const pavo_port *port, const pavo_run_fields *fields)
{
    FieldValues values{};
    // The count is tested first because port_values may be null when there are no fields. Values
    // are cleared after a refusal, in case the inspector had written some of them.
    if (fields != nullptr && fields->port_count > 0
        && fields->port_values(port, values.data()) == 0)
        values.fill(0);
    return values;
}
} // namespace

// Closes in the reverse order of opening. The table, inspector and lookup handed out by this
// object lie in these libraries, so modules must be gone and row entries out of use before it is
// destroyed.
StageLibrary::~StageLibrary()
{
    if (inspector_handle_ != nullptr)
        dlclose(inspector_handle_);
    if (handle_ != nullptr)
        dlclose(handle_);
}

namespace {

// Every stage's table has this layout under a type of its own, which
// clang's -fsanitize=function (the sanitized builds) takes for a wrong one.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
const EntryTable *
call_module_open(void *entry)
{
    using OpenFn = const EntryTable *(*)();
    return reinterpret_cast<OpenFn>(entry)();
}

// libNAME.inspect.so for libNAME.so and for libNAME.so.1.2.
std::string inspector_beside(const std::string &library)
{
    constexpr std::string_view kSuffix = ".so";
    size_t at = library.rfind(kSuffix);
    std::string stem = library;
    // The suffix counts only with a name before it and nothing but dots and digits after it:
    // libx.so.1.2 gives libx.inspect.so, but libx.so.old gives libx.so.old.inspect.so. In a name
    // without a slash, rfind returns npos, and adding 1 wraps it to 0, the start of the name.
    if (at != std::string::npos && at > library.rfind('/') + 1
        && library.find_first_not_of(".0123456789", at + kSuffix.size()) == std::string::npos)
        stem.resize(at);
    return stem + ".inspect.so";
}

} // namespace

// Finding no file in either place is no error: the result is true and inspector_ stays unset.
// inspector_path_ then still holds the last place tried, so the path does not tell whether there
// is an inspector.
bool StageLibrary::open_inspector(const std::string &named, std::string &error)
{
    // Beside the file as named (a link, say) or else beside the file it is.
    struct stat info = {};
    inspector_path_ = inspector_beside(named);
    if (stat(inspector_path_.c_str(), &info) != 0) {
        inspector_path_ = inspector_beside(path_);
        if (stat(inspector_path_.c_str(), &info) != 0)
            return true;
    }
    // Kept in the member at once, so that the destructor closes the library even when a check
    // below refuses it.
    inspector_handle_ = dlopen(inspector_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (inspector_handle_ == nullptr) {
        const char *why = dlerror(); // NOLINT(concurrency-mt-unsafe): one thread
        error = "cannot load the inspector '" + escaped(inspector_path_)
            + "': " + escaped(why ? why : "unknown");
        return false;
    }
    using InspectFn = const pavo_run_inspector *(*)();
    void *entry = dlsym(inspector_handle_, "pavo_run_inspect");
    const pavo_run_inspector *inspector
        = entry != nullptr ? reinterpret_cast<InspectFn>(entry)() : nullptr;
    // The version is compared before the function pointers are read, because the layout behind it
    // is known only for this version. A missing export and a null result end in the same message.
    if (inspector == nullptr || inspector->version != PAVO_RUN_INSPECTOR_VERSION
        || inspector->port == nullptr || inspector->sessions == nullptr) {
        error = "'" + escaped(inspector_path_) + "' is no inspector of version "
            + std::to_string(PAVO_RUN_INSPECTOR_VERSION);
        return false;
    }
    inspector_ = inspector;
    // Optional: without it a session is found by reading them all.
    lookup_ = reinterpret_cast<SessionLookup>(dlsym(inspector_handle_, "pavo_run_inspect_session"));
    return open_fields(error);
}

// A library without the export, or one whose export returns null, simply has no fields of its own,
// which is a success.
bool StageLibrary::open_fields(std::string &error)
{
    using FieldsFn = const pavo_run_fields *(*)();
    void *entry = dlsym(inspector_handle_, "pavo_run_inspect_fields");
    const pavo_run_fields *fields
        = entry != nullptr ? reinterpret_cast<FieldsFn>(entry)() : nullptr;
    if (fields == nullptr)
        return true;
    // take_fields gives only the reason; the library's path is put in front of it here.
    if (!take_fields(*fields, field_names_, error)) {
        error = "'" + escaped(inspector_path_) + "' " + error;
        return false;
    }
    // Set only once the names and counts were accepted, since port_fields and read_session_fields
    // size their reads by them.
    fields_ = fields;
    return true;
}

// Each check makes the next one possible: the file's kind before dlopen, the entry's place before
// it is called, the table's place before its members are read, the hooks' places before anyone
// calls them. table_ is set after these, and the inspector is looked for last. On failure error
// holds the reason, and an open handle is left to the destructor.
StageLibrary::Opened StageLibrary::open(const std::string &name, std::string &error)
{
    const std::string shown = escaped(name);
    std::string file = name;
    struct stat info = {};
    // A name that stat does not find is still tried, as dlopen may find it on its search path.
    bool exists = stat(name.c_str(), &info) == 0;
    // The loader would wait on a FIFO for ever, or read a device as a library.
    if (exists && !S_ISREG(info.st_mode)) {
        error = "cannot load '" + shown + "': " + file_kind(info.st_mode) + ", not a library";
        return Opened::not_loaded;
    }
    // Without a slash dlopen searches, and finds another file than the one named.
    if (exists && name.find('/') == std::string::npos)
        file = "./" + name;
    // RTLD_NOW makes an unresolved function fail here with a message and not in the middle of a
    // run. RTLD_LOCAL keeps one stage's exports from satisfying another's references, though
    // stages export the same names.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror(); // NOLINT(concurrency-mt-unsafe): one thread
        error = "cannot load '" + shown + "': " + escaped(why ? why : "unknown");
        return Opened::not_loaded;
    }
    void *entry = dlsym(handle_, "module_open");
    if (entry == nullptr) {
        error = "'" + shown + "' has no module_open";
        return Opened::no_entry;
    }
    // The file module_open came from, which names the library loaded.
    Dl_info where{};
    // dlsym also searches the libraries this one depends on, so the entry may lie in another file
    // than the one opened; dladdr tells which. The name as opened stays when it cannot tell, and
    // the loader's own spelling when realpath fails.
    path_ = file;
    if (dladdr(entry, &where) != 0 && where.dli_fname != nullptr) {
        char resolved[PATH_MAX];
        path_ = realpath(where.dli_fname, resolved) != nullptr ? resolved : where.dli_fname;
    }
    const std::string library = escaped(path_);
    // A data symbol of that name would be called as code.
    Segment home = segment_of(entry);
    CodeSections code_sections;
    if (home.found)
        code_sections.read(path_, home.object);
    if (!home.found || !home.code || !code_sections.may_hold(entry)) {
        error = "the module_open of '" + library + "' at " + address_text(entry)
            + " is data, not a function";
        return Opened::no_entry;
    }
    // From here on "the library" means the object that holds module_open; the table and both hooks
    // are held against it.
    object_ = home.object;
    const EntryTable *table = call_module_open(entry);
    if (table == nullptr) {
        error = "module_open of '" + library + "' returned no entry table";
        return Opened::no_table;
    }
    // The table is static in the library: anywhere else it may be no table at all.
    Segment held = segment_of(table);
    // Only the object is compared, not the segment, so a table in constant data and one in
    // writable data both pass.
    if (!held.found || held.object != object_) {
        error = "module_open of '" + library + "' returned " + whereabouts(table)
            + ", outside the library";
        return Opened::outside;
    }
    if (!held.readable) {
        error = "module_open of '" + library + "' returned " + address_text(table)
            + ", in a part of the library that cannot be read";
        return Opened::outside;
    }
    // The subtraction cannot wrap, as segment_of found the table below held.end. A table starting
    // 4 bytes before that end is turned down, for its two hook pointers alone need more.
    if (held.end - reinterpret_cast<uintptr_t>(table) < sizeof(*table)) {
        error = "module_open of '" + library + "' returned " + address_text(table)
            + ", in the library, but a table there would run past the end of what it maps";
        return Opened::outside;
    }
    if (table->init == nullptr || table->deinit == nullptr) {
        const char *missing = table->init == nullptr
            ? (table->deinit == nullptr ? "init and deinit" : "init")
            : "deinit";
        error = "the entry table of '" + library + "' has no " + missing;
        return Opened::incomplete_table;
    }
    // The hooks pass the same tests as module_open, so that the calls Pipeline makes through the
    // table land in this library's code. Null was ruled out above.
    for (const auto &[what, hook] : {std::pair{"init", reinterpret_cast<const void *>(table->init)},
             std::pair{"deinit", reinterpret_cast<const void *>(table->deinit)}}) {
        Segment code = segment_of(hook);
        if (!code.found || code.object != object_) {
            error = "the entry table of '" + library + "' has its " + what + " at "
                + whereabouts(hook) + ", outside the library";
            return Opened::outside;
        }
        if (!code.code || !code_sections.may_hold(hook)) {
            error = "the entry table of '" + library + "' has its " + what + " at "
                + address_text(hook) + ", in the library's data, not its code";
            return Opened::outside;
        }
    }
    table_ = table;
    // Takes file and not name, so that a bare name has its "./" here too. For a library that
    // dlopen found by searching, it is path_ that leads to the right directory.
    if (!open_inspector(file, error))
        return Opened::bad_inspector;
    return Opened::ok;
}

// Returns -1 when every stage was loaded, else the exit code for the first that failed, with the
// reason written to err. The failed library stays in libraries without an entry in row. Entries
// borrow from their library, so libraries must live as long as row is used.
int load_row(const std::vector<StageOption> &stages,
    std::vector<std::unique_ptr<StageLibrary>> &libraries, std::vector<StageEntry> &row,
    std::ostream &err, RunObserver *observer)
{
    std::string error;
    for (const StageOption &stage : stages) {
        // Told before the load, so that the observer already has the library's name should its
        // code hang or crash.
        if (observer != nullptr)
            observer->entering("dlopen and module_open of " + escaped(stage.library));
        auto &library = libraries.emplace_back(std::make_unique<StageLibrary>());
        StageLibrary::Opened opened = library->open(stage.library, error);
        if (opened != StageLibrary::Opened::ok) {
            err << "pavo-run: " << error << "\n";
            // The two outcomes left over, no_table and incomplete_table, come from a library that
            // loaded and answered, and give kExitFailed.
            return opened == StageLibrary::Opened::not_loaded
                    || opened == StageLibrary::Opened::no_entry
                    || opened == StageLibrary::Opened::outside
                    || opened == StageLibrary::Opened::bad_inspector
                ? kExitBadInput
                : kExitFailed;
        }
        // The address of field_names() stays good while libraries grows, because each library sits
        // behind its own unique_ptr.
        row.push_back({library->table(), library->inspector(), stage.module_name,
            escaped(library->path()), escaped(library->inspector_path()), library->fields(),
            library->inspector() != nullptr ? &library->field_names() : nullptr,
            library->lookup()});
    }
    return -1;
}

// on_event gets this object back from the port's port_private, so a neighbour must not move;
// Pipeline holds both by unique_ptr.
NeighbourModule::NeighbourModule(const char *name, int32_t direction, const char *port_name) :
    host_(name, direction, this, on_event, port_name)
{ }

// An absent type or sub_type matches every value, so a call with neither sums all of by_type_.
// Events taken in frame mode are not in that map and not in the sum.
uint64_t NeighbourModule::received(
    std::optional<uint32_t> type, std::optional<uint32_t> sub_type) const
{
    uint64_t total = 0;
    for (const auto &[key, count] : by_type_)
        if ((!type || key.first == *type) && (!sub_type || key.second == *sub_type))
            total += count;
    return total;
}

// Returns 1 for an event taken and 0 for one refused. A refused event costs no budget and is
// neither compared nor tallied by type or direction, so the other counters speak of accepted
// events alone.
int32_t NeighbourModule::on_event(pavo_port *port, pavo_event *event) noexcept
{
    auto *self = static_cast<NeighbourModule *>(port->port_private);
    // The number is taken before any refusal, so refused events use up numbers too: with arrivals_
    // at 4, this event is looked up as 4 and the next as 5.
    uint64_t arrival = self->arrivals_++;
    // Erasing the number as it is found makes each entry refuse a single arrival.
    bool once = !self->refuse_at_.empty() && self->refuse_at_.erase(arrival) > 0;
    // A budget of 0 refuses, a positive one falls with each event taken, and a negative one never
    // runs out: 2 takes two events and refuses the third.
    if (self->budget_ == 0 || once) {
        ++self->refused_;
        return 0;
    }
    if (self->budget_ > 0)
        --self->budget_;
    // Passed on by reference and unchanged, or the stage got it wrong.
    if (event != self->sent_
        || (self->sent_ != nullptr && memcmp(event, self->sent_, sizeof(*event)) != 0))
        ++self->altered_;
    if (event->direction < 2)
        ++self->delivered_[event->direction];
    // Frames are only counted, which spares a long stream the map lookup and its possible
    // allocation.
    if (self->frame_mode_) {
        ++self->frames_;
        return 1;
    }
    ++self->received_;
    // No exception may cross the stage's frames; the runner throws it on.
    try {
        ++self->by_type_[{event->type, event->sub_type}];
    } catch (const std::bad_alloc &) {
        // The event still counts as taken and only its tally by type is lost; check_memory later
        // throws for the flag.
        self->out_of_memory_ = true;
    }
    return 1;
}

namespace {

// A count that a stage which destroys too much takes below zero.
std::string signed_count(int32_t count, const char *noun)
{
    // Only exactly 1 goes without the s, so -1 reads "-1 modules".
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Takes the first port of that direction from either list and passes over nodes without data. Null
// means the stage has none, which build reports through missing_port.
pavo_port *find_port(const pavo_module *module, int32_t direction)
{
    for (pavo_list *list : {module->port_list_a, module->port_list_b})
        for (pavo_list *node = list; node != nullptr; node = node->next) {
            auto *port = static_cast<pavo_port *>(node->data);
            if (port != nullptr && port->direction == direction)
                return port;
        }
    return nullptr;
}

} // namespace

// Notes the host's counts before anything is built, so that teardown charges this pipeline only
// with the difference: 2 modules alive now and 3 at the end make one left behind.
Pipeline::Pipeline() :
    modules_(pavo_test_live_modules()), ports_(pavo_test_live_ports()),
    nodes_(pavo_test_live_list_nodes()), dead_ports_written_(pavo_test_dead_ports_written())
{ }

// Does nothing after a teardown, which leaves the tap unset and no stages. Otherwise the tap goes
// first, so that an event sent from a deinit does not enter a pipeline being destroyed; the
// neighbours, being members, still exist at that point.
Pipeline::~Pipeline()
{
    if (tapped_)
        pavo_test_delivery_tap(nullptr, nullptr);
    // Also on the way out of a std::bad_alloc: nothing here allocates.
    for (Stage &each : stages_)
        if (each.module != nullptr)
            each.table->deinit(each.module);
    stages_.clear();
}

// Makes the neighbours first, then the stages in row order. A refused init ends the build with its
// place in refused, and the stages before it stay for teardown to deinit. A missing port is only
// noted, and the build goes on.
Pipeline::Built Pipeline::build(
    const std::vector<StageEntry> &row, bool &missing_port, size_t &refused)
{
    missing_port = false;
    const NeighbourNames &given = neighbour_names_;
    // Returns a pointer into neighbour_names_ or to the fallback, never to a temporary. A port
    // without a name takes its module's, and a module without one the fixed name.
    auto name = [](const std::string &text, const char *otherwise) {
        return text.empty() ? otherwise : text.c_str();
    };
    upstream_ = std::make_unique<NeighbourModule>(name(given.module[0], kUpstreamName),
        PAVO_PORT_DIR_SOURCE, name(given.port[0], name(given.module[0], kUpstreamName)));
    downstream_ = std::make_unique<NeighbourModule>(name(given.module[1], kDownstreamName),
        PAVO_PORT_DIR_SINK, name(given.port[1], name(given.module[1], kDownstreamName)));
    if (upstream_->port() == nullptr || downstream_->port() == nullptr)
        return Built::no_neighbours;
    // Links and messages use the fixed names, whatever names the modules themselves were given.
    port_names_[upstream_->port()] = kUpstreamName;
    port_names_[downstream_->port()] = kDownstreamName;
    // Without this, a port made at the address of an earlier pipeline's port could pass for one a
    // thread has already marked.
    g_reach_generation.fetch_add(1, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(reach_mutex_);
        reach_.resize(row.size());
        for (size_t place = 0; place < row.size(); ++place)
            reach_[place].place = place;
    }
    // Set before the first init, so that events sent from inside an init are seen too. The ports
    // of a stage not yet entered in port_places_ leave no mark.
    pavo_test_delivery_tap(deliver, this);
    tapped_ = true;
    std::vector<std::string> names;
    names.reserve(row.size());
    for (const StageEntry &entry : row)
        names.push_back(entry.name);
    RowNames labels(names);
    for (size_t place = 0; place < row.size(); ++place) {
        Stage stage;
        stage.table = row[place].table;
        stage.inspector = row[place].inspector;
        stage.name = row[place].name;
        stage.fields = row[place].fields;
        stage.field_names = row[place].field_names;
        stage.lookup = row[place].lookup;
        if (row.size() > 1)
            stage.label = labels.label(place);
        uint64_t start = trace_ != nullptr ? trace_->enter() : 0;
        stage.module = stage.table->init(stage.name.c_str());
        if (trace_ != nullptr) {
            TraceCall call;
            call.name = "init";
            call.category = "entry";
            call.stage = stage.label.empty() ? stage.name : stage.label;
            call.result = stage.module != nullptr ? 1 : 0;
            trace_->add(call, start, trace_->now());
        }
        // Returns before the stage is added, so stages_ holds only stages whose init gave a
        // module.
        if (stage.module == nullptr) {
            refused = place;
            return Built::init_refused;
        }
        stage.sink = find_port(stage.module, PAVO_PORT_DIR_SINK);
        stage.source = find_port(stage.module, PAVO_PORT_DIR_SOURCE);
        missing_port = missing_port || stage.sink == nullptr || stage.source == nullptr;
        // A lone stage has no label and its ports are sink and source; in a longer row a stage
        // labelled b has b.sink and b.source.
        std::string prefix = stage.label.empty() ? "" : stage.label + ".";
        if (stage.sink != nullptr)
            port_names_[stage.sink] = prefix + "sink";
        if (stage.source != nullptr)
            port_names_[stage.source] = prefix + "source";
        {
            // The tap is already on, so reach_port may be reading the map on another thread.
            std::lock_guard<std::mutex> lock(reach_mutex_);
            for (const pavo_port *port : {stage.sink, stage.source})
                if (port != nullptr)
                    port_places_[port] = place;
        }
        stages_.push_back(stage);
    }
    return Built::ok;
}

// Throws on the caller's side what the callbacks could only flag, so it must be called with no
// stage's frame on the stack. The neighbours are null before build and after teardown.
void Pipeline::check_memory() const
{
    if (trace_out_of_memory_ || (upstream_ != nullptr && upstream_->out_of_memory())
        || (downstream_ != nullptr && downstream_->out_of_memory()))
        throw std::bad_alloc();
}

// Needs a stage that still has its module. The slot stays in stages_, so the places of the other
// stages, which port_places_ and reach_ hold as indexes, remain right.
void Pipeline::deinit_stage(size_t place)
{
    Stage &stage = stages_[place];
    uint64_t start = trace_ != nullptr ? trace_->enter() : 0;
    // No port is made after the build, so a freed one's address is not
    // taken again: a peer still naming it shows as what it was.
    for (const pavo_port *port : {stage.sink, stage.source})
        if (port != nullptr) {
            // The port a.sink becomes "a.sink (freed)", which is what port_state then shows for a
            // peer that still points to it. The address serves only as a key afterwards.
            port_names_[port] += " (freed)";
            freed_.insert(port);
        }
    stage.table->deinit(stage.module);
    if (trace_ != nullptr) {
        TraceCall call;
        call.name = "deinit";
        call.category = "entry";
        call.stage = trace_name(place);
        trace_->add(call, start, trace_->now());
    }
    // Null makes teardown, the destructor and link_into pass over this stage, so it is not given
    // to deinit twice.
    stage.module = nullptr;
    stage.sink = nullptr;
    stage.source = nullptr;
}

void Pipeline::follow(Trace *trace)
{
    trace_ = trace;
}

// Stands between the sender and the receiver's event_func. Whether the call is traced, dropped
// from the trace or not traced at all, event_func is called exactly once and its result goes back
// unchanged.
int32_t Pipeline::deliver(pavo_port *from, pavo_port *to, pavo_event *event, void *user) noexcept
{
    auto *self = static_cast<Pipeline *>(user);
    // Read before the delivery, which may change it.
    uint32_t identity = event->identity;
    // A stream of frames delivers the same event between the same ports
    // again and again: what it reaches is marked once a step.
    uint64_t generation = g_reach_generation.load(std::memory_order_acquire);
    DeliverySeen &seen = t_delivery_seen;
    if (seen.generation != generation || seen.from != from || seen.to != to
        || seen.identity != identity) {
        // Sender and receiver are both marked, since a delivery may change the session on either
        // side. A neighbour's port leaves no mark.
        self->reach_port(from, identity);
        self->reach_port(to, identity);
        // Stores the generation read before marking. If take_reached ran in between, that number
        // is already old and the next delivery marks again, so no step misses its mark.
        seen = {from, to, identity, generation};
    }
    Trace *trace = self->trace_;
    if (trace == nullptr)
        return to->event_func(to, event);
    if (!trace->room()) {
        trace->drop();
        return to->event_func(to, event);
    }
    uint64_t start = trace->enter();
    int32_t result = to->event_func(to, event);
    uint64_t end = trace->now();
    // No exception may cross the stage's frames; the runner throws it on.
    try {
        TraceCall call;
        call.name = "event_func";
        call.category = "delivery";
        self->describe(to, call.stage, call.port);
        call.from = self->name_of(from);
        call.identity = event->identity;
        call.result = result;
        trace->add(call, start, end);
    } catch (const std::bad_alloc &) {
        // The receiver has already run, so its result is still returned; only the trace entry is
        // lost, and check_memory throws for it later.
        trace->leave();
        self->trace_out_of_memory_ = true;
    }
    return result;
}

// Returns an empty text when no other live stage links to this one. Ask before deinit_stage, which
// clears the two ports compared here.
std::string Pipeline::link_into(size_t place) const
{
    // The neighbours' ports take no peer: only the stages' ports can.
    const Stage &gone = stages_[place];
    auto into = [&gone](const pavo_port *port) {
        const pavo_port *peer = __atomic_load_n(&port->peer, __ATOMIC_ACQUIRE);
        // Null is ruled out first, because the sink or source of the stage may be null as well and
        // would match an unlinked port.
        return peer != nullptr && (peer == gone.sink || peer == gone.source);
    };
    for (size_t other = 0; other < stages_.size(); ++other) {
        const Stage &stage = stages_[other];
        if (other == place || stage.module == nullptr)
            continue;
        for (const pavo_port *port : {stage.sink, stage.source}) {
            if (port == nullptr || !into(port))
                continue;
            std::string peer = name_of(__atomic_load_n(&port->peer, __ATOMIC_ACQUIRE));
            // For b.sink linked to a.source this reads "b.sink still links to a.source; undo it
            // first: 'stage b', then 'unlink sink a.source identity ID' as often as it was
            // linked".
            std::string text = name_of(port);
            text += " still links to " + peer;
            text += "; undo it first: 'stage " + stage.label + "', then 'unlink ";
            text += port == stage.sink ? "sink " : "source ";
            text += peer + " identity ID' as often as it was linked";
            return text;
        }
    }
    return "";
}

// Leaves in leaks what the host still counts beyond the constructor's figures, or nothing. A
// second call finds nothing built and clears the text, so the first answer has to be kept by the
// caller.
void Pipeline::teardown(std::string &leaks)
{
    leaks.clear();
    // Trace and tap both go before the first deinit, so events sent from there are neither traced
    // nor marked.
    follow(nullptr);
    if (tapped_) {
        pavo_test_delivery_tap(nullptr, nullptr);
        tapped_ = false;
    }
    if (upstream_ == nullptr && downstream_ == nullptr && stages_.empty())
        return;
    for (Stage &each : stages_)
        if (each.module != nullptr)
            each.table->deinit(each.module);
    stages_.clear();
    port_names_.clear();
    freed_.clear();
    // The neighbours outlive the stages, whose deinit may still touch a link to them, and go
    // before the counting, so that they are not taken for leaks.
    upstream_.reset();
    downstream_.reset();
    int32_t modules = pavo_test_live_modules() - modules_;
    int32_t ports = pavo_test_live_ports() - ports_;
    int32_t nodes = pavo_test_live_list_nodes() - nodes_;
    if (modules != 0 || ports != 0 || nodes != 0)
        leaks = "left behind on the host: " + signed_count(modules, "module") + ", "
            + signed_count(ports, "port") + ", " + signed_count(nodes, "list node");
    // The host keeps the last destroyed ports a while to see this; asking
    // also lets them go.
    uint32_t written = pavo_test_dead_ports_written() - dead_ports_written_;
    if (written != 0)
        leaks += (leaks.empty() ? "" : "; ")
            + std::string("ports written after their destruction: ") + std::to_string(written);
}

// Does not read through the pointer, so it can be asked about a freed port or an unknown address,
// which is shown as it is.
std::string Pipeline::name_of(const pavo_port *port) const
{
    if (port == nullptr)
        return "none";
    auto named = port_names_.find(port);
    if (named != port_names_.end())
        return named->second;
    char text[32];
    snprintf(text, sizeof(text), "%p", static_cast<const void *>(port));
    return text;
}

std::string Pipeline::trace_name(size_t place) const
{
    const Stage &stage = stages_[place];
    return stage.label.empty() ? stage.name : stage.label;
}

// Reads both neighbours without a test, so it may run only between build and teardown.
void Pipeline::describe(const pavo_port *port, std::string &stage, std::string &name) const
{
    if (port == upstream_->port()) {
        stage = kUpstreamName;
        name = "source";
        return;
    }
    if (port == downstream_->port()) {
        stage = kDownstreamName;
        name = "sink";
        return;
    }
    auto found = port_places_.find(port);
    // build enters a port's place shortly before it adds the stage, so a place may not be in
    // stages_ yet; such a port is described with "?" as its stage.
    if (found != port_places_.end() && found->second < stages_.size()) {
        size_t place = found->second;
        stage = trace_name(place);
        name = port == stages_[place].sink ? "sink" : "source";
        return;
    }
    stage = "?";
    name = name_of(port);
}

// Fills as much as can be known: defaults for a missing port, the host's view without an
// inspector, and the stage's record with one. The paired text keeps the cases apart: "?" without
// an inspector, "no record" for a port it does not know, "none" for a port not paired.
PortState Pipeline::port_state(const pavo_port *port, const Stage &stage) const
{
    const pavo_run_inspector *inspector = stage.inspector;
    PortState state;
    if (port == nullptr)
        return state;
    state.present = true;
    const char *name = pavo_test_port_name(port);
    state.name = name != nullptr ? name : "";
    // Loaded once, so that the address, the freed mark and the name below speak of the same peer.
    state.peer_port = __atomic_load_n(&port->peer, __ATOMIC_ACQUIRE);
    state.peer_freed = freed_.count(state.peer_port) != 0;
    state.peer = name_of(state.peer_port);
    // Says that there is an inspector to ask; has_data says that it knew this port.
    state.records = inspector != nullptr;
    if (inspector == nullptr) {
        state.paired = "?";
        return state;
    }
    pavo_run_port_record record = {};
    if (inspector->port(port, &record) == 0) {
        state.paired = "no record";
        return state;
    }
    state.has_data = true;
    state.is_reserved = record.is_reserved;
    state.session_id = record.session_id;
    state.ref_count = record.ref_count;
    state.paired_port = record.paired;
    state.paired_freed = freed_.count(state.paired_port) != 0;
    state.paired = name_of(state.paired_port);
    state.own = port_fields(port, stage.fields);
    return state;
}

void Pipeline::count(Snapshot &shot) const
{
    shot.received[0] = upstream_->received();
    shot.received[1] = downstream_->received();
    shot.refused[0] = upstream_->refused();
    shot.refused[1] = downstream_->refused();
}

// Stages already gone through deinit_stage are included, so an index into the snapshot's stages is
// also a place.
Snapshot Pipeline::snapshot() const
{
    Snapshot shot;
    count(shot);
    for (const Stage &stage : stages_)
        shot.stages.push_back(stage_snapshot(stage));
    return shot;
}

// Gives nothing when the inspector's count cannot be believed, and leaves the reason in
// inspector_fault_, where the first one is kept.
std::optional<uint32_t> Pipeline::session_count(const Stage &stage) const
{
    // A capacity of 0 asks for the count alone; one element is kept so that the pointer passed is
    // never that of an empty vector.
    records_.resize(std::max<size_t>(records_.size(), 1));
    uint32_t count = stage.inspector->sessions(stage.module, records_.data(), 0);
    // The limit itself is allowed: 1048576 sessions pass and 1048577 are a fault.
    if (count <= kMaxSessions)
        return count;
    if (inspector_fault_.empty())
        inspector_fault_ = "the inspector of "
            + (stage.label.empty() ? stage.name : "stage " + stage.label) + " reports "
            + std::to_string(count) + " sessions, more than a stage can hold ("
            + std::to_string(kMaxSessions) + "): a bad inspector; the run stops here";
    return std::nullopt;
}

// Expects the records that sessions() has just filled: values come in the same order, and the
// index alone ties a row of them to its session id.
void Pipeline::read_session_fields(const Stage &stage, const pavo_run_session_record *records,
    uint32_t count, std::map<uint32_t, SessionState> &sessions) const
{
    const pavo_run_fields *fields = stage.fields;
    if (fields == nullptr || fields->session_count == 0 || count == 0)
        return;
    size_t width = fields->session_count;
    std::vector<int64_t> values(count * width);
    // The return value is how many sessions the module holds, which may be more than were asked
    // for.
    uint32_t filled = std::min(count, fields->session_values(stage.module, values.data(), count));
    // With two fields to a session, those of session index 3 are values 6 and 7.
    for (uint32_t i = 0; i < filled; ++i)
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * width), width,
            sessions[records[i].session_id].own.begin());
}

// False means the count was refused, and sessions is then empty. Should an inspector give an id
// twice, its later record stands.
bool Pipeline::read_sessions(const Stage &stage, std::map<uint32_t, SessionState> &sessions) const
{
    sessions.clear();
    std::optional<uint32_t> count = session_count(stage);
    if (!count)
        return false;
    // A stage that grew between the two calls is read as far as it was counted.
    records_.resize(std::max<size_t>(*count, 1));
    // With 3 sessions counted, a module now holding 5 still gives 3 records, and one now holding 2
    // gives 2.
    uint32_t read
        = std::min(*count, stage.inspector->sessions(stage.module, records_.data(), *count));
    for (uint32_t i = 0; i < read; ++i) {
        const pavo_run_session_record &record = records_[i];
        sessions[record.session_id]
            = {record.state, record.stream_on_count, record.streaming_mode_mask, record.streams};
    }
    // Comes after the records, since assigning a record replaces the session's entry whole, its
    // own fields included.
    read_session_fields(stage, records_.data(), read, sessions);
    return true;
}

// Reads everything about a stage except its sessions. After deinit_stage only the label, the name
// and the field names are filled in.
StageSnapshot Pipeline::stage_header(const Stage &stage) const
{
    StageSnapshot shot;
    shot.label = stage.label;
    shot.module_name = stage.name;
    shot.fields = stage.field_names;
    if (stage.module == nullptr)
        return shot;
    shot.stage = true;
    shot.records = stage.inspector != nullptr;
    shot.sink = port_state(stage.sink, stage);
    shot.source = port_state(stage.source, stage);
    shot.module_type = pavo_test_module_type(stage.module, &shot.module_type_value);
    shot.module_type_calls = pavo_test_module_type_calls(stage.module);
    return shot;
}

StageSnapshot Pipeline::stage_snapshot(const Stage &stage) const
{
    StageSnapshot shot = stage_header(stage);
    if (shot.stage && stage.inspector != nullptr)
        read_sessions(stage, shot.sessions);
    return shot;
}

// Marks a stage as touched and, when given, the session as well. Callable from any thread, as the
// tap does.
void Pipeline::reach(size_t place, std::optional<uint32_t> session)
{
    // Past this many sessions named in one step, reading them all is as cheap.
    constexpr size_t kMostNamed = 64;
    std::lock_guard<std::mutex> lock(reach_mutex_);
    if (place >= reach_.size())
        return;
    Reach &reach = reach_[place];
    // The flag lets a place enter reached_ once, however often it is marked in a step.
    if (!reach.reached) {
        reach.reached = true;
        reached_.push_back(place);
    }
    if (!session || reach.every_session
        || std::find(reach.sessions.begin(), reach.sessions.end(), *session)
            != reach.sessions.end())
        return;
    // The 65th different session in a step drops the list and asks for every session, which also
    // bounds the search above.
    if (reach.sessions.size() < kMostNamed) {
        reach.sessions.push_back(*session);
        return;
    }
    reach.every_session = true;
    reach.sessions.clear();
}

void Pipeline::reach_port(const pavo_port *port, uint32_t identity)
{
    size_t place = 0;
    {
        std::lock_guard<std::mutex> lock(reach_mutex_);
        auto found = port_places_.find(port);
        if (found == port_places_.end())
            return;
        // The lock ends with this block because reach takes the same mutex, and a std::mutex
        // locked twice by one thread would not return.
        place = found->second;
    }
    reach(place, identity >> kSessionShift);
}

// Hands over the marks in row order and starts a new round. The lock is held throughout, so a mark
// falls either into this batch or into the next.
std::vector<Reach> Pipeline::take_reached()
{
    std::vector<Reach> taken;
    std::lock_guard<std::mutex> lock(reach_mutex_);
    std::sort(reached_.begin(), reached_.end());
    taken.reserve(reached_.size());
    for (size_t place : reached_) {
        taken.push_back(std::move(reach_[place]));
        reach_[place] = Reach{};
        reach_[place].place = place;
    }
    reached_.clear();
    // Otherwise a delivery repeated in the next step would pass for one already marked, and its
    // stage would not be read again.
    g_reach_generation.fetch_add(1, std::memory_order_release);
    return taken;
}

namespace {

// The sessions that differ between `old` and `now`, as they were into
// `before` and as they are into `after`.
void diff_sessions(const std::map<uint32_t, SessionState> &old,
    const std::map<uint32_t, SessionState> &now, StageSnapshot &before, StageSnapshot &after)
{
    auto was = old.begin();
    auto is = now.begin();
    // Walks both maps in step by id. With old {1, 2} and now {2, 3}, and 2 unchanged, 1 goes to
    // before, 3 goes to after and 2 to neither.
    while (was != old.end() || is != now.end()) {
        if (is == now.end() || (was != old.end() && was->first < is->first)) {
            before.sessions.insert(*was++);
        } else if (was == old.end() || is->first < was->first) {
            after.sessions.insert(*is++);
        } else {
            if (!(was->second == is->second)) {
                before.sessions.insert(*was);
                after.sessions.insert(*is);
            }
            ++was;
            ++is;
        }
    }
}

bool same_header(const StageSnapshot &one, const StageSnapshot &other)
{
    return one.stage == other.stage && one.sink == other.sink && one.source == other.source
        && one.module_type_calls == other.module_type_calls;
}

} // namespace

// Brings kept up to date with one stage and returns whether anything changed. before and after get
// the full header but only the sessions that differ. kept must be the last state read of this same
// stage, since sessions not read again are taken from it.
bool Pipeline::refresh(
    const Reach &reach, StageSnapshot &kept, StageSnapshot &before, StageSnapshot &after) const
{
    const Stage &stage = stages_[reach.place];
    after = stage_header(stage);
    // All but the sessions, which may be many.
    std::map<uint32_t, SessionState> kept_sessions = std::move(kept.sessions);
    before = kept;
    kept.sessions = std::move(kept_sessions);
    bool changed = !same_header(before, after);
    // There are no sessions to read here. For a stage that is gone, kept loses its sessions
    // without their being listed in before.
    if (stage.inspector == nullptr || !after.stage) {
        kept = after;
        return changed;
    }
    // The stage's own fields of a session come only with every session's.
    bool whole = reach.every_session || stage.lookup == nullptr
        || (stage.fields != nullptr && stage.fields->session_count > 0);
    // The sessions named, looked up one by one; their count tells whether
    // any other moved, which only a stage at fault does.
    std::vector<std::pair<uint32_t, std::optional<SessionState>>> named;
    if (!whole) {
        std::optional<uint32_t> count = session_count(stage);
        // With a count that cannot be believed, kept stays as it was and inspector_fault_ holds
        // the reason.
        if (!count)
            return changed;
        // With 5 kept, one named session new and one gone, 5 are expected; a count of 6 means that
        // a session nobody named has moved, and all are read.
        int64_t expected = static_cast<int64_t>(kept.sessions.size());
        for (uint32_t id : reach.sessions) {
            pavo_run_session_record record = {};
            std::optional<SessionState> state;
            // The id in the record is compared too, so an answer about another session counts as
            // not found.
            if (stage.lookup(stage.module, id, &record) != 0 && record.session_id == id)
                state = SessionState{record.state, record.stream_on_count,
                    record.streaming_mode_mask, record.streams};
            bool had = kept.sessions.count(id) != 0;
            expected += (state ? 1 : 0) - (had ? 1 : 0);
            named.emplace_back(id, state);
        }
        whole = expected != static_cast<int64_t>(*count);
    }
    if (whole) {
        std::map<uint32_t, SessionState> now;
        read_sessions(stage, now);
        diff_sessions(kept.sessions, now, before, after);
        kept.sessions = std::move(now);
    } else {
        // Sorts the named sessions as diff_sessions would: a vanished one into before, a new one
        // into after, a changed one into both.
        for (const auto &[id, state] : named) {
            auto old = kept.sessions.find(id);
            bool had = old != kept.sessions.end();
            if (had && state && old->second == *state)
                continue;
            if (had) {
                before.sessions.insert(*old);
                // emplace leaves an existing key alone, so the old entry must go before the new
                // state can be stored.
                kept.sessions.erase(old);
            }
            if (state) {
                after.sessions.emplace(id, *state);
                kept.sessions.emplace(id, *state);
            }
        }
    }
    changed = changed || !before.sessions.empty() || !after.sessions.empty();
    // after holds only the sessions that changed, so the full map is set aside while kept takes
    // over the new header.
    std::map<uint32_t, SessionState> sessions = std::move(kept.sessions);
    kept = after;
    kept.sessions = std::move(sessions);
    return changed;
}

} // namespace pavo_run
