#include "overlays/CursorInBackground.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>

namespace tessaly {

namespace {

using ConnectionFunction = std::int32_t (*)();
// The setter takes the connection, the target connection, a key and a value; key and value are
// Core Foundation objects, made by the same library that provides the setter.
using MakeString = const void* (*)(const void*, const char*, std::uint32_t);
using SetProperty = std::int32_t (*)(std::int32_t, std::int32_t, const void*, const void*);

CursorInBackground evaluate() {
  void* connection = dlsym(RTLD_DEFAULT, "_CGSDefaultConnection");
  if (!connection) connection = dlsym(RTLD_DEFAULT, "CGSMainConnectionID");
  if (!connection) return CursorInBackground::noConnection;
  void* setter = dlsym(RTLD_DEFAULT, "CGSSetConnectionProperty");
  if (!setter) return CursorInBackground::noSetter;
  // The key and the value are Core Foundation objects; without that library nothing can be
  // handed to the setter, and the step is skipped like a missing setter.
  auto makeString = reinterpret_cast<MakeString>(dlsym(RTLD_DEFAULT, "CFStringCreateWithCString"));
  auto* trueValue = static_cast<const void* const*>(dlsym(RTLD_DEFAULT, "kCFBooleanTrue"));
  if (!makeString || !trueValue) return CursorInBackground::noSetter;
  constexpr std::uint32_t utf8 = 0x08000100;
  const void* key = makeString(nullptr, "SetsCursorInBackground", utf8);
  if (!key) return CursorInBackground::noSetter;
  std::int32_t id = reinterpret_cast<ConnectionFunction>(connection)();
  reinterpret_cast<SetProperty>(setter)(id, id, key, *trueValue);
  return CursorInBackground::set;
}

}  // namespace

CursorInBackground allowCursorInBackground() {
  static std::once_flag once;
  static CursorInBackground result = CursorInBackground::noConnection;
  std::call_once(once, [] { result = evaluate(); });
  return result;
}

}  // namespace tessaly
