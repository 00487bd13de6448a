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
// selection (XFixes selection notices). When the board goes (at exit) while it owns the
// selection, the desktop's clipboard manager, where one runs, is asked to keep the content.
#include <memory>

#include "platform/appkit/Pasteboard.h"

namespace platform::x11 {

// Null without an X server.
std::shared_ptr<appkit::Pasteboard> makeX11Pasteboard();

}  // namespace platform::x11
