// A plain window titled "cover" that takes the focus as it maps, as the user's other
// application would, and stays until it is ended.

#include <gtk/gtk.h>

int main() {
    g_set_prgname("qel-test-cover");
    if (!gtk_init_check()) {
        return 1;
    }
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, "cover");
    gtk_window_set_default_size(window, 1200, 800);
    gtk_window_present(window);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}
