/*
 * Follows each download of a web context from start to end and tells the pages how it went.
 * on_started allocates one Watch per download and hands it to three signal handlers: one claims a
 * file as the destination, one reports a failure and removes that file, and on_finished emits the
 * success event unless a failure was reported, then frees the Watch. This relies on WebKit sending
 * "finished" last, after a failure too.
 */
#include "webshell/gtk/downloads.h"

#include <filesystem>
#include <string>

#include "common/json.h"
#include "config/user_folders.h"
#include "webshell/download_name.h"
#include "webshell/gtk/shell.h"

namespace webshell::gtk {

namespace {

struct Watch {
  ShellApp* app;
  std::string suggested;
  std::string path;  // the file claimed for this download
  bool failed = false;
};

void report_failure(Watch* w, const std::string& error) {
  // Cancelling in on_decide_destination makes WebKit emit "failed" as well. The first report wins,
  // so the pages hear of one failure, with its specific reason.
  if (w->failed) return;
  w->failed = true;
  std::error_code ec;
  // Only the empty or partial file this download claimed goes; nothing else is touched.
  if (!w->path.empty()) std::filesystem::remove(w->path, ec);
  (void)w->app->emit("download-failed", common::json{{"suggestedName", w->suggested}, {"error", error}});
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->suggested = suggested ? suggested : "";
  const auto folder = config::user_folder(config::UserFolder::Download);
  std::error_code ec;
  if (!folder || (!std::filesystem::is_directory(*folder, ec) && !std::filesystem::create_directories(*folder, ec))) {
    report_failure(w, "The download folder is not available");
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto path = claim_download_path(*folder, safe_download_name(w->suggested));
  if (!path) {
    report_failure(w, "No free file name in the download folder");
    webkit_download_cancel(download);
    return TRUE;
  }
  w->path = path->string();
  gchar* uri = g_filename_to_uri(w->path.c_str(), nullptr, nullptr);
  // The file was claimed empty just now, so replacing it overwrites nothing of the user's.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  report_failure(static_cast<Watch*>(data), error && error->message ? error->message : "The download failed");
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  if (!w->failed)
    (void)w->app->emit("download-finished", common::json{{"suggestedName", w->suggested}, {"path", w->path}});
  // The handlers go before the Watch they point to. The reference taken in on_started goes last,
  // as it may be what keeps the download alive.
  g_signal_handlers_disconnect_by_data(download, data);
  delete w;
  g_object_unref(download);
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  auto* w = new Watch{static_cast<ShellApp*>(self), {}, {}};
  g_object_ref(download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), w);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), w);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), w);
}

}  // namespace

void watch_downloads(WebKitWebContext* context, ShellApp& app) {
  // The app is passed as a bare pointer, so it must outlive the context's download signals.
  g_signal_connect(context, "download-started", G_CALLBACK(on_started), &app);
}

}  // namespace webshell::gtk
