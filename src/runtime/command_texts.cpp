/*
 * Builds the plain messages the command road answers to the page, each by handing fixed words and
 * its arguments to one local join that concatenates them into a single string.
 */
#include "runtime/command_texts.h"

namespace tavro::command_texts {
namespace {

// Sums the part sizes first so that the reserve allocates once before appending; for "Command ",
// "x", " not found" it reserves 8 + 1 + 10 = 19 characters.
std::string join(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out.append(part);
    return out;
}

}  // namespace

std::string not_allowed(std::string_view command) {
    return join({"Command ", command, " not allowed by ACL"});
}

std::string not_found(std::string_view command) {
    return join({"Command ", command, " not found"});
}

std::string not_supported(std::string_view command) {
    // The command name leads this text, with no "Command" before it.
    return join({command, ": not supported on this platform"});
}

std::string dropped(std::string_view command) {
    return join({"command ", command, " ended without an answer"});
}

std::string cancelled(std::string_view command) {
    return join({"command ", command, " was cancelled"});
}

std::string body_failed(std::string_view command, std::string_view what) {
    return join({"command ", command, " failed: ", what});
}

// The key is the first parameter here, while missing_key and bytes_payload take the command first,
// so callers must mind the order.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return join({"invalid args `", key, "` for command `", command, "`: ", cause});
}

std::string missing_key(std::string_view command, std::string_view key) {
    return join({"command ", command, " missing required key ", key});
}

std::string bytes_payload(std::string_view command, std::string_view key) {
    return join({"command ", command, " expected a value for key ", key,
                 " but the IPC call used a bytes payload"});
}

std::string state_not_managed(std::string_view field, std::string_view command) {
    return join({"state not managed for field `", field, "` on command `", command,
                 "`. You must call `.manage()` before using this command"});
}

}  // namespace tavro::command_texts
