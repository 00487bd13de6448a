#pragma once
// What a page on the real WebKit computes, brought back through JSON: the value of a script
// expression, waited for on the main loop.
#include <optional>
#include <string>

#include "platform/foundation/Json.h"
#include "platform/foundation/MainLoop.h"
#include "platform/webkit/WKWebView.h"

namespace tessaly::testing {

inline std::optional<platform::foundation::Value> pageValue(platform::webkit::WKWebView& web,
                                                            const std::string& expression) {
  namespace pf = platform::foundation;
  std::optional<pf::Value> out;
  bool done = false;
  web.evaluateJavaScript("JSON.stringify(" + expression + ")",
                         [&](std::optional<pf::Value> result, std::optional<pf::Error>) {
                           if (result && result->asString()) out = pf::parseJSON(*result->asString());
                           done = true;
                         });
  pf::MainLoop::runUntil([&] { return done; }, 10);
  return out;
}

}  // namespace tessaly::testing
