#pragma once
// The order in which the process sets up its two users of the JavaScript engine.
//
// Web views and script contexts share the process's one JavaScript engine, and the web engine
// must be the one to set it up: a script context made before the web engine started leaves
// every later web view without a working page (its loads never begin). Code that makes a script
// context in a process that will also show web views calls prepareWebEngine() first.
namespace platform::webkit {

// Starts the web engine when this process can show web views (a display is there), so that a
// script context made afterwards finds the engine set up; without a display it does nothing,
// and no web view can be made anyway. Main thread; cheap after the first call.
void prepareWebEngine();

}  // namespace platform::webkit
