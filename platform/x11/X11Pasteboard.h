#pragma once
// The general pasteboard on the real desktop: the X server's CLIPBOARD selection.
//
// What this application puts on it is served from a thread of its own, with its own
// connection, so another application's paste is answered even while the main thread waits for
// that paste to show in the other application's text. Reads of another owner's content go
// through the same thread, so they never run the main loop inside a call and never wait for
// it: any thread may call, the main thread included. Our own content is read from memory, and
// a copy in one of our own GTK windows from the toolkit (ToolkitClipboard.h).
//
// Types: plain text is UTF8_STRING (also text/plain;charset=utf-8, text/plain, TEXT and
// STRING for older programs), HTML is text/html, RTF text/rtf; other types are kept under their
// MIME names, so what the user had copied (an image) survives being saved and put back.
// The change count moves with each clearContents and each time another program takes the
// selection (XFixes selection notices).
//
// Saving another owner's content (savedItems) reads every target it offers on the board's
// thread, within the caller's time and at most 128 MiB in all; past either bound it gives up
// and gives nothing, rather than part. Content given back (restoreItems) is handed to a keeper
// process that serves it until another program takes the selection, so it survives our end. When
// the board goes (at exit) while it still owns the selection, the desktop's clipboard manager,
// where one runs, is asked to keep the content.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Pasteboard.h"

namespace platform::x11 {

// The board of one selection ("CLIPBOARD", "PRIMARY"); null without an X server. `keeper` is
// the program that serves restored content on (SelectionKeeper.h); by default the one beside
// our executable, and none when it is missing (the content is then served by us alone).
std::shared_ptr<appkit::Pasteboard> makeX11Pasteboard(
    const std::string& selection = "CLIPBOARD", std::optional<std::filesystem::path> keeper = std::nullopt);

}  // namespace platform::x11
