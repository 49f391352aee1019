/*
 * Gives the text name of each command mode, argument kind and error form.
 */
#include "runtime/command_row.h"

namespace tavro {

std::string_view to_string(CommandMode mode) {
    switch (mode) {
        case CommandMode::Sync:
            return "sync";
        case CommandMode::Async:
            return "async";
    }
    // Each switch covers every enumerator, so "?" comes back only for a value outside the
    // enumeration, such as one cast from a stray integer.
    return "?";
}

std::string_view to_string(ArgKind kind) {
    switch (kind) {
        case ArgKind::Text:
            return "text";
        case ArgKind::Flag:
            return "flag";
        case ArgKind::Count:
            return "count";
        case ArgKind::OptionalFlag:
            return "optional flag";
        case ArgKind::Record:
            return "record";
        case ArgKind::RecordList:
            return "list of records";
        case ArgKind::AnyJson:
            return "any JSON value";
    }
    return "?";
}

std::string_view to_string(ErrorForm form) {
    switch (form) {
        case ErrorForm::None:
            return "none";
        case ErrorForm::Message:
            return "message";
        case ErrorForm::PushError:
            // Error forms that name a type come back in backticks, while None and Message stay
            // plain words.
            return "`PushError`";
        case ErrorForm::DeviceKeyError:
            return "`DeviceKeyError`";
        case ErrorForm::PasskeyError:
            return "`PasskeyError`";
    }
    return "?";
}

}  // namespace tavro
