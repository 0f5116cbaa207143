// Downloads that the pages start (a link with a download name): stored in the user's
// download folder under a safe, unused name; the pages hear "download-finished" with
// the path once the file is written whole, or "download-failed".
#pragma once

#include <webkit2/webkit2.h>

namespace webshell::gtk {

class ShellApp;

void watch_downloads(WebKitWebContext* context, ShellApp& app);

}  // namespace webshell::gtk
