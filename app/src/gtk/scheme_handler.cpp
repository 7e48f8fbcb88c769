// The app scheme: the page's files, from the front-end folder, from the files compiled into the
// program, or the built-in pages, and nothing outside them.
#include <cstring>

#include "gtk/shell_impl.hpp"

namespace app::gtk {

void Shell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
}

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
    auto refuse = [&](std::string why) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    };
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !std::string_view(uri).starts_with(page::ORIGIN)) return refuse("not an app address");
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // An escaped "/" or NUL gives nothing: no name of ours holds one.
    gchar* unescaped = g_uri_unescape_string(raw ? raw : "", "/");
    if (!unescaped) return refuse("not found");
    const auto relative = page::relative_path(take_gstring(unescaped));
    if (!relative) return refuse("not found");

    std::string body;
    std::string type = "text/html";
    if (options.selftest && *relative == "selftest.js") {
        body = page::selftest_script();
        type = "text/javascript";
    } else if (options.selftest || (!page_dir && options.bundle.empty())) {
        if (*relative != "index.html") return refuse("not found: " + *relative);
        body = options.selftest ? page::selftest_page() : page::placeholder_page();
    } else if (!page_dir) {
        auto found = page::find(options.bundle, *relative);
        if (!found) return refuse("not found: " + *relative);
        body = *found;
        type = page::mime_type(*relative);
    } else {
        auto read = page::read_beneath(page_dir.get(), *relative);
        if (!read) return refuse(*relative + ": " + std::strerror(read.error()));
        body = std::move(*read);
        type = page::mime_type(*relative);
    }
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace app::gtk
