// What a failed call on the accessibility bus means to callers of the Accessibility layer.
#include <gtest/gtest.h>

#include "platform/atspi/Bus.h"

namespace {

using namespace platform::ax;
using platform::atspi::Asking;
using platform::atspi::errorFor;

struct Case {
  GQuark domain;
  int code;
  Asking asking;
  AXError expected;
};

TEST(BusErrors, MapOntoTheCodesCallersHandle) {
  const Case cases[] = {
      // A hung or vanished peer: the caller may ask again later.
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, Asking::attribute, kAXErrorCannotComplete},
      {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, Asking::attribute, kAXErrorCannotComplete},
      {G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT, Asking::action, kAXErrorCannotComplete},
      {G_IO_ERROR, G_IO_ERROR_CLOSED, Asking::other, kAXErrorCannotComplete},
      // The application or the object is gone.
      {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, Asking::attribute, kAXErrorInvalidUIElement},
      {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, Asking::action, kAXErrorInvalidUIElement},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, Asking::parameterized, kAXErrorInvalidUIElement},
      // The object lacks what was asked: unsupported, in the words of what was asked.
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, Asking::attribute, kAXErrorAttributeUnsupported},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE, Asking::parameterized,
       kAXErrorParameterizedAttributeUnsupported},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, Asking::action, kAXErrorActionUnsupported},
      {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, Asking::other, kAXErrorFailure},
      // A refused argument, a refused peer, anything else.
      {G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, Asking::parameterized, kAXErrorIllegalArgument},
      {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, Asking::attribute, kAXErrorAPIDisabled},
      {G_DBUS_ERROR, G_DBUS_ERROR_FAILED, Asking::attribute, kAXErrorFailure},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, Asking::attribute, kAXErrorFailure},
  };
  for (auto& c : cases) {
    GError* e = g_error_new_literal(c.domain, c.code, "x");
    EXPECT_EQ(errorFor(e, c.asking), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(e);
  }
  EXPECT_EQ(errorFor(nullptr, Asking::attribute), kAXErrorFailure);
}

TEST(BusErrors, ARemoteErrorNameIsRecognised) {
  // Errors from a peer arrive as names; GDBus turns the standard ones into codes.
  GError* e = g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  EXPECT_EQ(errorFor(e, Asking::attribute), kAXErrorAttributeUnsupported);
  g_error_free(e);
}

}  // namespace
