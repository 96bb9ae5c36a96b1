/*
 * Checks the field names an inspector describes and copies them into lists that later lookups and
 * messages use. take_fields tests the version, then passes the session half and the port half
 * through the same checks, each with its own reserved words. The first fault stops the work and
 * leaves its text in `error`. A name's place in its list is its index, which field_index gives
 * back. Nothing is shared between calls.
 */
#include "fields.h"

#include <algorithm>
#include <iterator>

namespace pavo_run {

namespace {

constexpr const char *kSessionWords[] = {"count", "state", "mask", "streams", "absent"};
constexpr const char *kPortWords[] = {"ref_count", "peer", "paired", "bound"};

template <size_t N> bool among(const char *const (&words)[N], const std::string &name)
{
    return std::any_of(
        std::begin(words), std::end(words), [&name](const char *word) { return name == word; });
}

// ASCII ranges rather than isalpha, so the locale cannot change which names are accepted.
bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What is wrong with `name` as a field's name ("that is ..."), or empty.
std::string bad_name(const std::string &name, bool (*own)(const std::string &))
{
    if (!is_field_name(name))
        return "that is no word of 1 to " + std::to_string(PAVO_RUN_FIELD_NAME_MAX)
            + " letters, digits and '_' starting with a letter";
    if (own(name))
        return "that is one of pavo-run's own";
    return "";
}

// One kind's names into `out`; false with `error`.
bool take_names(const char *kind, uint32_t count, const char *const *names, bool has_reader,
    bool (*own)(const std::string &), std::vector<std::string> &out, std::string &error)
{
    // Comes before any name is read: FieldValues has PAVO_RUN_FIELDS_MAX slots, so a larger count
    // would have no place for its values.
    if (count > PAVO_RUN_FIELDS_MAX) {
        error = "describes " + std::to_string(count) + " " + kind + " fields (at most "
            + std::to_string(PAVO_RUN_FIELDS_MAX) + ")";
        return false;
    }
    // With a count of 0, null names and a missing reader are both fine.
    if (count > 0 && (names == nullptr || !has_reader)) {
        error = std::string("describes ") + kind + " fields without "
            + (names == nullptr ? "their names" : "a function that reads them");
        return false;
    }
    // The refusals above leave `out` as it was; one in the loop leaves the names accepted so far.
    out.clear();
    for (uint32_t k = 0; k < count; ++k) {
        // Must precede bad_name, whose std::string parameter cannot be built from a null pointer.
        if (names[k] == nullptr) {
            error = std::string("describes a ") + kind + " field without a name";
            return false;
        }
        std::string wrong = bad_name(names[k], own);
        // `out` holds only the earlier names, so for a, b, a the third is found at index 0 and
        // refused. The test is whether an index exists, not its value.
        if (wrong.empty() && field_index(out, names[k]))
            wrong = "given twice";
        if (!wrong.empty()) {
            error = std::string("describes a ") + kind + " field '" + names[k] + "' " + wrong;
            return false;
        }
        out.emplace_back(names[k]);
    }
    return true;
}

} // namespace

bool is_field_name(const std::string &name)
{
    return !name.empty() && name.size() <= PAVO_RUN_FIELD_NAME_MAX && is_letter(name[0])
        && std::all_of(name.begin(), name.end(),
            [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

bool own_session_word(const std::string &name)
{
    return among(kSessionWords, name);
}

bool own_port_word(const std::string &name)
{
    return among(kPortWords, name);
}

bool take_fields(const pavo_run_fields &fields, FieldNames &names, std::string &error)
{
    if (fields.version != PAVO_RUN_FIELDS_VERSION) {
        error = "describes fields of version " + std::to_string(fields.version) + ", not "
            + std::to_string(PAVO_RUN_FIELDS_VERSION);
        return false;
    }
    // A session fault skips the ports, so `error` keeps the first message. The lists are checked
    // apart: one name may stand in both, and "peer" is refused only for a port.
    return take_names("session", fields.session_count, fields.session_names,
               fields.session_values != nullptr, own_session_word, names.session, error)
        && take_names("port", fields.port_count, fields.port_names, fields.port_values != nullptr,
            own_port_word, names.port, error);
}

std::optional<size_t> field_index(const std::vector<std::string> &names, const std::string &name)
{
    auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end())
        return std::nullopt;
    return static_cast<size_t>(found - names.begin());
}

std::string field_choices(const char *builtin, const std::vector<std::string> &names)
{
    std::string text = builtin;
    if (names.empty())
        return text + "; the stage has no fields of its own";
    text += ", or the stage's own: ";
    for (size_t k = 0; k < names.size(); ++k)
        text += (k > 0 ? ", " : "") + names[k];
    return text;
}

} // namespace pavo_run
