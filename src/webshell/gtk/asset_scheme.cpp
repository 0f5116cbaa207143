/*
 * Answers WebKit's requests under `kScheme` from the asset table in memory: registration hands
 * WebKit the callback with the table's address, and the callback finishes a request with either
 * the file's bytes or a not-found error.
 */
#include "webshell/gtk/asset_scheme.h"

#include <string>

#include "webshell/gtk/shell.h"

namespace webshell::gtk {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer table_ptr) {
  const auto& table = *static_cast<const config::AssetTable*>(table_ptr);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = config::serve_asset(table, path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes move to a heap string that the GBytes owns, because WebKit may read the stream after
  // this function has returned. The lambda deletes the string with the last reference.
  auto* owned = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const config::AssetTable& table) {
  // The table is passed by address and without a destroy function, so it must outlive the
  // context's use of the scheme.
  webkit_web_context_register_uri_scheme(context, kScheme, serve,
                                         const_cast<config::AssetTable*>(&table), nullptr);
}

}  // namespace webshell::gtk
