// File names the shell makes from what the page and the network suggest: percent-decoding of a
// suggested name, the one sanitiser that turns any text into a safe file name, the reading of
// save_file's "x-tavro-file-name" header, and the pieces of the free-name search in a folder.
//
// Every name here comes from outside (a URL, a download's suggested name, the "x-tavro-file-name"
// header), so every function takes any bytes and gives a result that is never empty where it is a
// name: one path component, well-formed UTF-8, without '/', without NUL or other controls, without
// leading dots (so never "." or ".."), and short enough for the file system to take it with the
// longest suffix the free-name search adds.
//
// Pure functions: any thread, no I/O except `choose_free_path`, which only reads metadata.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::shell {

// The name given to anything that leaves nothing usable.
inline constexpr std::string_view kFallbackFileName = "file";
// A name keeps at most this many characters (Unicode scalar values)...
inline constexpr std::size_t kMaxFileNameChars = 180;
// ...and at most this many bytes: a Linux file name holds 255 bytes, and the free-name search may
// add a reserved-name "_" and " (" + a 36-character UUID + ")" to it.
inline constexpr std::size_t kMaxFileNameBytes = 215;
// How many numbered names (" (1)" to " (999)") the free-name search tries before a random one.
inline constexpr int kMaxNumberedNames = 999;

// Decodes each "%XY" (two hexadecimal digits) to its byte and keeps every other byte, a '%' that
// starts no valid escape included; '+' stays '+'. The bytes are then read as UTF-8, each ill-formed
// sequence becoming one U+FFFD.
[[nodiscard]] std::string percent_decode_name(std::string_view text);

// Appends each character of well-formed UTF-8 `chars` to `out`, with C0 controls, DEL and the C1
// controls, and the characters " * : < > ? | each replaced by '_'.
void replace_reserved_file_name_chars(std::string_view chars, std::string& out);

// Turns any suggested name into one safe, never empty file name, in this order:
// 1. keep the text after the last '/' or '\';
// 2. replace reserved characters (replace_reserved_file_name_chars);
// 3. trim Unicode white space from both ends;
// 4. remove every leading '.';
// 5. remove trailing '.' and ' ';
// 6. keep the first kMaxFileNameChars characters, then at most kMaxFileNameBytes bytes (never
//    cutting a character);
// 7. an empty result becomes "file";
// 8. a name whose stem (the text before its first '.') is a reserved device name of Windows (CON,
//    PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, ASCII case ignored) gets a leading '_', so that the file
//    can still be copied to a Windows share or a FAT stick.
// Ill-formed UTF-8 in `name` is read as U+FFFD first.
[[nodiscard]] std::string sanitize_file_name(std::string_view name);

// The request header of save_file that suggests the file's name.
inline constexpr std::string_view kFileNameHeader = "x-tavro-file-name";

// The name that seeds the Save dialog, from the "x-tavro-file-name" header's value: "file" when the
// header is absent or its value holds a byte other than a tab or printable ASCII (the name travels
// percent-encoded UTF-8), else sanitize_file_name of percent_decode_name of the value.
[[nodiscard]] std::string suggested_save_name(std::optional<std::string_view> header_value);

// A name split at its last '.', when that '.' is not the first character: "archive.tar.gz" gives
// "archive.tar" and ".gz"; "README" and ".env" have no extension.
struct FileNameParts {
    std::string stem;
    std::string extension;
};
[[nodiscard]] FileNameParts split_file_extension(std::string_view name);

// "{stem} ({number}){extension}".
[[nodiscard]] std::string numbered_file_name(const FileNameParts& parts, std::string_view number);

// A path in `folder` for `name` that no file takes yet, the first of:
// 1. the name itself, when free;
// 2. "{stem} ({i}){extension}" for i = 1 to 999 (split_file_extension), the first free one;
// 3. "{stem} ({random UUID v4, lower case}){extension}", taken without a test.
// A candidate is free when reading its metadata (links followed) fails. Blocking file-system
// reads; the caller creates the file, and one made by someone else in between is not noticed here.
[[nodiscard]] std::filesystem::path choose_free_path(const std::filesystem::path& folder,
                                                     std::string_view name);

}  // namespace tavro::shell
