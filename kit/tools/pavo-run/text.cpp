/*
 * Makes arbitrary bytes fit for a terminal, Graphviz or JSON by copying printable ASCII and
 * turning other bytes into hex escapes, one byte at a time; the Graphviz form is built on the
 * terminal form.
 */
#include "text.h"

#include <cstdio>

namespace pavo_run {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

bool printable(unsigned char c)
{
    return c >= kFirstPrintable && c < kDelete;
}

} // namespace

std::string escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char byte : text) {
        // Left as a signed char, byte 0xc3 would widen to a negative int and print as ffffffc3.
        auto c = static_cast<unsigned char>(byte);
        if (printable(c)) {
            out += byte;
            continue;
        }
        char hex[8];
        snprintf(hex, sizeof(hex), "\\x%02x", c);
        out += hex;
    }
    return out;
}

std::string dot_string(std::string_view text)
{
    std::string out = "\"";
    // A newline comes out of escaped() as \x0a and leaves here as \\x0a.
    for (char byte : escaped(text)) {
        if (byte == '"' || byte == '\\')
            out += '\\';
        out += byte;
    }
    return out + "\"";
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char byte : text) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += byte;
        } else if (!printable(c)) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\u%04x", c);
            out += hex;
        } else {
            out += byte;
        }
    }
    return out + "\"";
}

} // namespace pavo_run
