/* A window to drag files from, as a file manager would: it offers the URIs given on its
   command line as text/uri-list. Built by the drag-and-drop test. It says on standard
   output how each drag goes, a line a step: "begin", "over <window>" (each X window the
   drag is over, 0 for none), "accepted" (the window under the pointer takes the drop),
   "data" (the files were handed over), "failed <how>" (a drag that ended without a
   drop), "end". */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>

static gchar **uris;

static void say(const char *step) {
  printf("%s\n", step);
  fflush(stdout);
}

static void on_get(GtkWidget *w, GdkDragContext *c, GtkSelectionData *data, guint info, guint time,
                   gpointer user) {
  gtk_selection_data_set_uris(data, uris);
  say("data");
}

static void on_action(GdkDragContext *c, GdkDragAction action, gpointer user) {
  if (action) say("accepted");
}

static GdkDragContext *current;
static gulong last_over = (gulong)-1;

// Says which window the drag is over whenever that changes.
static gboolean watch_over(gpointer user) {
  if (!current) return G_SOURCE_CONTINUE;
  GdkWindow *dest = gdk_drag_context_get_dest_window(current);
  gulong over = dest ? (gulong)gdk_x11_window_get_xid(dest) : 0;
  if (over != last_over) {
    last_over = over;
    char line[64];
    snprintf(line, sizeof line, "over 0x%lx", over);
    say(line);
  }
  return G_SOURCE_CONTINUE;
}

static void on_begin(GtkWidget *w, GdkDragContext *c, gpointer user) {
  g_signal_connect(c, "action-changed", G_CALLBACK(on_action), NULL);
  current = c;
  last_over = (gulong)-1;
  say("begin");
}

static gboolean on_failed(GtkWidget *w, GdkDragContext *c, GtkDragResult result, gpointer user) {
  static const char *how[] = {"success", "no-target", "user-cancelled", "timeout-expired",
                              "grab-broken", "error"};
  char line[64];
  snprintf(line, sizeof line, "failed %s", result < G_N_ELEMENTS(how) ? how[result] : "?");
  say(line);
  return FALSE;
}

static void on_end(GtkWidget *w, GdkDragContext *c, gpointer user) {
  current = NULL;
  say("end");
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  uris = g_new0(gchar *, argc);
  for (int i = 1; i < argc; i++) uris[i - 1] = g_filename_to_uri(argv[i], NULL, NULL);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "e2e-drag-source");
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 100);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget *box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry target = {"text/uri-list", 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_get), NULL);
  g_signal_connect(box, "drag-begin", G_CALLBACK(on_begin), NULL);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), NULL);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), NULL);
  g_timeout_add(100, watch_over, NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
