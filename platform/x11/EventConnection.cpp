/*
 * Feeds the events of one X connection into GLib's default main loop. A custom source watches the
 * connection's socket and Xlib's queue, and when either has something, dispatch calls drain, which
 * hands each event to the handlers and then runs the batch-end callbacks once.
 */
#include "platform/x11/EventConnection.h"

#include <glib.h>

#include <vector>

#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

// Events may already sit in the library's queue when the socket is quiet (read with a reply),
// so the source asks the queue as well as the socket, as the toolkit's own source does.
struct XSource {
  // Must stay first: GLib allocates the whole struct and passes it back as a GSource pointer,
  // which the casts rely on.
  GSource source;
  GPollFD poll;
  EventConnection* connection;
};

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* s = reinterpret_cast<XSource*>(source);
  // Flushes too, so requests still in the output buffer reach the server before the loop goes to
  // sleep.
  return XEventsQueued(s->connection->display(), QueuedAfterFlush) > 0;
}

gboolean check(GSource* source) {
  auto* s = reinterpret_cast<XSource*>(source);
  if (s->poll.revents & G_IO_IN) return TRUE;
  return XEventsQueued(s->connection->display(), QueuedAlready) > 0;
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<XSource*>(source)->connection->drain();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs gFuncs{prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

EventConnection* EventConnection::shared() {
  // Runs once, so a failed opening is remembered as well: later calls keep returning null.
  static EventConnection* connection = []() -> EventConnection* {
    DisplayPtr display = openDisplay();
    if (!display) return nullptr;
    return new EventConnection(display.release());
  }();
  return connection;
}

EventConnection::EventConnection(Display* display) : display_(display) {
  auto* source = reinterpret_cast<XSource*>(g_source_new(&gFuncs, sizeof(XSource)));
  source->connection = this;
  source->poll.fd = ConnectionNumber(display_);
  source->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
  g_source_add_poll(&source->source, &source->poll);
  g_source_attach(&source->source, nullptr);
  // The main context holds its own reference, which keeps the source alive.
  g_source_unref(&source->source);
}

void EventConnection::addHandler(std::function<void(XEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

void EventConnection::addBatchEnd(std::function<void()> handler) { batchEnds_.push_back(std::move(handler)); }

void EventConnection::drain() {
  // Without events the batch-end callbacks don't run either.
  if (XPending(display_) == 0) return;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    // The extra data of a generic event is valid only until it is freed below, so handlers must
    // copy what they keep.
    bool cookie = event.type == GenericEvent && XGetEventData(display_, &event.xcookie);
    for (auto& handler : handlers_) handler(event);
    if (cookie) XFreeEventData(display_, &event.xcookie);
  }
  for (auto& handler : batchEnds_) handler();
}

}  // namespace platform::x11
