// The smallest host of the same backend, for comparison: one GTK window with a web view; it
// starts `node <backend.mjs>` with piped input and output, loads the URL of its "QEL_READY "
// line, and at exit writes "quit" and ends it.   minimal_host <node> <backend.mjs>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

// Both are set in `on_activate` and kept global because the later callbacks get no user data.
static GSubprocess* backend;
static WebKitWebView* view;

// Handles one line, then queues the next read, so a single read is pending at a time and the main
// loop stays free for the window.
static void on_line(GObject* source, GAsyncResult* result, gpointer) {
    gsize length;
    char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                           &length, nullptr);
    // Null means end of output or a read error; returning without a new read ends the chain.
    if (line == nullptr) {
        return;
    }
    if (g_str_has_prefix(line, "QEL_READY ")) {
        // The prefix is 10 characters long, so the URL starts at `line + 10`. It points into
        // `line`, which must not be freed before this call.
        webkit_web_view_load_uri(view, g_strstrip(line + 10));
    }
    g_free(line);
    g_data_input_stream_read_line_async(G_DATA_INPUT_STREAM(source), G_PRIORITY_DEFAULT, nullptr,
                                        on_line, nullptr);
}

static void on_activate(GtkApplication* app, gpointer argv) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "QEL AI");
    gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
    char** args = static_cast<char**>(argv);
    // Standard error is not piped, so the backend inherits the host's.
    backend = g_subprocess_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE), nullptr,
        args[1], args[2], nullptr);
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(backend));
    g_data_input_stream_read_line_async(lines, G_PRIORITY_DEFAULT, nullptr, on_line, nullptr);
}

static void on_shutdown(GtkApplication*, gpointer) {
    // The 5 bytes include the line feed but not the terminating zero.
    g_output_stream_write_all(g_subprocess_get_stdin_pipe(backend), "quit\n", 5, nullptr, nullptr,
                              nullptr);
    // Gives the backend 400 ms to end by itself before it is killed.
    g_usleep(400 * 1000);
    g_subprocess_force_exit(backend);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    // Without uniqueness each start is its own instance, and does not hand over to one already
    // running.
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), argv);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
    // GLib runs this handler from the main loop, not in signal context, so it may quit the
    // application, which leads to `on_shutdown`. FALSE removes the handler.
    g_unix_signal_add(
        SIGTERM, [](gpointer a) -> gboolean { return g_application_quit(G_APPLICATION(a)), FALSE; },
        app);
    // An argument count of 1 keeps GTK from taking the two paths as files to open; `on_activate`
    // gets the full `argv` through its signal data.
    return g_application_run(G_APPLICATION(app), 1, argv);
}
