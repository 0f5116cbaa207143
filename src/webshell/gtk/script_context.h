// The script context a reply's value must be made in. WebKit makes every value it hands
// the UI process (a script message, an evaluation's result) in one shared context of its
// own, and reads a reply's value in whatever shared context it holds when the reply is
// sent. It lets that context go after 10 s without use and makes a new one, with a new
// script engine, at the next use: a value made in a context seen before then is read by
// another engine than the one whose heap holds it, which JavaScriptCore does not allow.
// So a reply is made in a context WebKit has used lately, or in that of a small
// evaluation made just for it.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>

namespace webshell::gtk {

// How long after WebKit's last use its context is taken to be still its own: well
// below the 10 s after which WebKit lets it go.
inline constexpr std::chrono::seconds kFreshContext{4};

// UI thread. Notes the context of a value WebKit has just handed over.
void note_webkit_value(JSCValue* value);

// UI thread. Runs `use` with WebKit's current context: at once when one is fresh, else
// once a small evaluation in `view` has returned a value of WebKit's current context;
// with nullptr when none can be had (the page has gone). `use` runs on the UI thread
// and exactly once; the context is valid for that run only.
void with_webkit_context(WebKitWebView* view, std::function<void(JSCContext*)> use);

}  // namespace webshell::gtk
