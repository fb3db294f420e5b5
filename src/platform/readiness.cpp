/*
 * Passes the store's state to systemd as sd_notify assignments, one to a line, with status text
 * flattened first so that it stays inside its own. The results are dropped, so a message that
 * cannot be sent changes nothing for the caller.
 */
#include "platform/readiness.h"

#include <cstdlib>
#include <string>

#include <systemd/sd-daemon.h>

namespace ostrel::platform {

namespace {

// A status line is one line: a line break would start another assignment.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

// A variable that is present but empty counts as not set.
bool set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void tell_ready(std::string_view status) {
    (void)::sd_notify(0, ("READY=1\nSTATUS=" + one_line(status)).c_str());
}

void tell_status(std::string_view status) { (void)::sd_notify(0, ("STATUS=" + one_line(status)).c_str()); }

void tell_stopping() { (void)::sd_notify(0, "STOPPING=1"); }

bool started_by_service_manager() { return set("INVOCATION_ID") || set("NOTIFY_SOCKET"); }

}  // namespace ostrel::platform
