// tessaly-event-flood: a program on the accessibility bus (AT_SPI_BUS_ADDRESS) that tells of
// changes to many objects of its own, as a busy application does, for the headless event tests.
// It says "ready" on standard output; each "ping" line on standard input then makes it tell of a
// text change of .../warmup (so a listener can tell it is heard), and "go" makes it send
//   - FLOOD bounds changes, each from an object of its own, and property and state changes
//     nobody reads, and among them
//   - GROUPS runs of three field events, each run from the object .../field<k>: a text change,
//     a caret move, the focused state set;
// says "sent" once all of it is on its way and ends when standard input closes.
//
//   tessaly-event-flood FLOOD GROUPS
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kObjectEvents = "org.a11y.atspi.Event.Object";

void emit(GDBusConnection* c, const std::string& path, const char* member, const char* detail, int detail1,
          GVariant* value) {
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_emit_signal(c, nullptr, path.c_str(), kObjectEvents, member,
                                g_variant_new("(siiva{sv})", detail, detail1, 0, value, &none), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tessaly-event-flood FLOOD GROUPS\n");
    return 2;
  }
  long flood = std::atol(argv[1]);
  long groups = std::atol(argv[2]);
  const char* address = getenv("AT_SPI_BUS_ADDRESS");
  if (!address || flood < 0 || groups < 1) return 2;
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) {
    fprintf(stderr, "tessaly-event-flood: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  printf("ready %s\n", g_dbus_connection_get_unique_name(c));
  fflush(stdout);
  const std::string base = "/org/a11y/atspi/accessible/";
  char line[64];
  while (fgets(line, sizeof line, stdin) && std::string(line) != "go\n") {
    emit(c, base + "warmup", "TextChanged", "insert", 0, g_variant_new_string("a"));
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  if (feof(stdin)) return 1;

  long every = flood / groups + 1;
  long group = 0;
  for (long i = 0; i < flood || group < groups; ++i) {
    if (i < flood) {
      std::string object = base + "flood" + std::to_string(i);
      emit(c, object, "BoundsChanged", "", 0,
           g_variant_new("(iiii)", static_cast<int>(i % 1000), static_cast<int>(i / 1000), 10, 10));
      emit(c, object, "PropertyChange", "accessible-name", 0, g_variant_new_string("x"));
      emit(c, object, "StateChanged", "showing", 1, g_variant_new_int32(0));
    }
    if (group < groups && (i % every == every / 2 || i >= flood)) {
      std::string field = base + "field" + std::to_string(group);
      emit(c, field, "TextChanged", "insert", static_cast<int>(group), g_variant_new_string("a"));
      emit(c, field, "TextCaretMoved", "", static_cast<int>(group), g_variant_new_int32(0));
      emit(c, field, "StateChanged", "focused", 1, g_variant_new_int32(0));
      ++group;
    }
    if (i % 2000 == 1999) g_dbus_connection_flush_sync(c, nullptr, nullptr);
  }
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
  printf("sent\n");
  fflush(stdout);
  while (fgets(line, sizeof line, stdin)) {
  }
  g_object_unref(c);
  return 0;
}
