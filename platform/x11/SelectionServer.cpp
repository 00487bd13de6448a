/*
 * Answers selection requests by writing the data into a property on the requestor's window and
 * then sending it a SelectionNotify, which goes out for refusals too. Content too large for one
 * request is parked in transfers_ instead. From then on the requestor sets the pace: each deletion
 * of the property that the caller passes to continueTransfer releases one piece. The caller also
 * has to run expireTransfers regularly, or the content meant for a requestor that went silent
 * stays in memory.
 */
#include "platform/x11/SelectionServer.h"

#include <X11/Xatom.h>
#include <glib.h>

#include <algorithm>

#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// How long a requestor has to ask for the next piece.
constexpr auto kPieceTime = std::chrono::seconds(2);
// Content above this goes in pieces (INCR), as requests have a size bound.
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

const std::vector<std::string>& textTargets() {
  static const std::vector<std::string> names = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain",
                                                 "TEXT", "STRING"};
  return names;
}

// Wider than textTargets: COMPOUND_TEXT and text/plain with other parameters are recognised here
// though not offered there.
bool isTextTarget(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

std::string convertCharset(const std::string& data, const char* to, const char* from) {
  gsize written = 0;
  gchar* out = g_convert_with_fallback(data.data(), static_cast<gssize>(data.size()), to, from, "?", nullptr,
                                       &written, nullptr);
  // Null means the conversion failed, for instance on bytes that are not valid in `from`; the
  // caller then gets an empty string, the same as for empty input.
  if (!out) return {};
  std::string s(out, written);
  g_free(out);
  return s;
}

SelectionServer::SelectionServer(Display* display, Atom selection)
    : display_(display),
      selection_(selection),
      targets_(atom(display, "TARGETS")),
      timestamp_(atom(display, "TIMESTAMP")),
      incr_(atom(display, "INCR")) {}

void SelectionServer::serve(const XSelectionRequestEvent& request, bool owned, Time ownedAt,
                            const Targets& targets, const Content& content) {
  Display* d = display_;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Old-style requestors leave the property None, and the convention is to answer in a property
  // named after the target.
  Atom property = request.property == None ? request.target : request.property;
  if (request.selection == selection_ && owned) {
    if (request.target == targets_) {
      auto list = targets();
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (request.target == timestamp_) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the time is
      // passed as a long.
      long time = static_cast<long>(ownedAt);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      reply.property = property;
    } else if (auto given = content(request.target)) {
      auto& [type, data] = *given;
      if (data.size() > kChunk) {
        // In pieces: the requestor deletes each one to ask for the next.
        XSelectInput(d, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(d, request.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        // No content is sent yet: the property holds only the size, and its deletion brings the
        // first piece.
        transfers_.push_back(
            {request.requestor, property, type, std::move(data), 0, Clock::now() + kPieceTime});
      } else {
        XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

void SelectionServer::continueTransfer(Window requestor, Atom property) {
  Display* d = display_;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != requestor || it->property != property) continue;
    // For 150000 bytes the pieces are 65536, 65536 and 18928, and the deletion after those gives n
    // = 0.
    std::size_t n = std::min(kChunk, it->data.size() - it->sent);
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->sent), static_cast<int>(n));
    it->sent += n;
    it->deadline = Clock::now() + kPieceTime;
    // The empty piece after the last ends the transfer.
    if (n == 0) {
      XSelectInput(d, requestor, NoEventMask);
      transfers_.erase(it);
    }
    XFlush(d);
    return;
  }
}

void SelectionServer::expireTransfers() {
  auto now = Clock::now();
  // Each piece renews its deadline, so a slow requestor is kept as long as no single pause exceeds
  // kPieceTime.
  std::erase_if(transfers_, [&](const Transfer& t) { return t.deadline < now; });
}

}  // namespace platform::x11
