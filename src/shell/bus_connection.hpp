#pragma once
// A message-bus connection of our own rather than GIO's shared one, so that closing it is
// ours to decide and a bus that goes away never ends the program.
#include <gio/gio.h>

#include <string>

namespace corv::shell {

// Connects to the bus at the address (nullptr: the session bus). On failure returns nullptr
// and, when error is given, puts GIO's message there.
GDBusConnection* open_bus_connection(const char* address, std::string* error = nullptr);

}  // namespace corv::shell
