// The text a failed createContext or createUpscaler rejects with.
#pragma once

#include <string>

#include "denoro.h"

// "Context creation failed: <the library's last error>", and the first error of
// the call when it differs (the cause: a missing file, a damaged tensor) after
// it. Callers match the fixed text at the start.
inline std::string creationFailedMessage() {
    std::string message = "Context creation failed";
    const std::string last  = dn_last_error();
    const std::string first = dn_first_error();
    if (!last.empty()) {
        message += ": " + last;
        if (!first.empty() && first != last) {
            message += " (first error: " + first + ")";
        }
    }
    return message;
}
