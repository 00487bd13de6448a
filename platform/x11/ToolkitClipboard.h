#pragma once
// When a copy in one of this process's own GTK windows owns a selection, only the main loop can
// answer for it, so a read through the X server from the main thread would wait for itself.
// There the toolkit answers at once, without the server.
#include <optional>
#include <string>

namespace platform::x11 {

// True on the main thread while our own toolkit owns the selection ("CLIPBOARD", "PRIMARY").
bool toolkitOwnsSelection(const std::string& selection);
// Its content under an X target (UTF8_STRING, text/html, ...). Main thread.
std::optional<std::string> readToolkitSelection(const std::string& selection, const std::string& target);

}  // namespace platform::x11
