// The anchor of the window benchmarks: a WebKitGTK window and nothing else, showing a static page
// (or an empty one with --empty, or a local file with --page, which may read the files beside it),
// driven through WebKitWebDriver as kestrune-agent is.
// usage: bare-window [--empty | --page FILE] [--automation]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

constexpr const char* STATIC_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Bare window</title>
<style>body { font: 14px system-ui, sans-serif; margin: 16px 20px; }</style></head>
<body><h1>Bare window</h1><p>A static page, shown by WebKitGTK alone.</p></body></html>)";
constexpr const char* EMPTY_PAGE = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

WebKitWebView* g_view = nullptr;

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "bare-window");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

} // namespace

int main(int argc, char** argv) {
    bool empty = false, automation = false;
    const char* page = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--empty") == 0) empty = true;
        else if (std::strcmp(argv[i], "--automation") == 0) automation = true;
        else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) page = argv[++i];
        else return 2;
    }
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    WebKitWebContext* context = webkit_web_context_new();
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (page) {
        // The page reads its script and its data from files beside it.
        webkit_settings_set_allow_file_access_from_file_urls(webkit_web_view_get_settings(g_view), TRUE);
        gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
        if (!uri) return 2;
        webkit_web_view_load_uri(g_view, uri);
        g_free(uri);
    } else {
        webkit_web_view_load_html(g_view, empty ? EMPTY_PAGE : STATIC_PAGE, "about:blank");
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
