#include "platform/desktop/gtk/display_watch.h"

#include "common/log.h"
#include "common/os_error.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

#include <poll.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace tavolin::platform {
namespace {

constexpr std::string_view kLogTarget = "tavolin_epos_lib::platform::gtk";

// Ahead of GDK's event source (GDK_PRIORITY_EVENTS): a step in which this
// source is ready neither prepares, checks nor dispatches GDK's, so GDK never
// meets the broken connection, which it would answer by ending the process.
constexpr int kWatchPriority = G_PRIORITY_HIGH;

struct DisplayWatch {
  GSource source;
  GPollFD fd;
  std::function<void()>* lost;
  bool reported;
#ifdef GDK_WINDOWING_WAYLAND
  wl_display* wayland;
#endif
};

// Set by Xlib's handlers, on whichever thread a call of the toolkit
// found the connection broken.
std::atomic<bool> g_x11_broken = false;
// Set once by `watch_display`, before the handlers can run.
std::function<void()>* g_x11_broken_hook = nullptr;

bool found_gone(DisplayWatch& watch) {
  if (g_x11_broken) return true;
#ifdef GDK_WINDOWING_WAYLAND
  if (watch.wayland) {
    if (wl_display_get_error(watch.wayland) != 0) return true;
    // Asked before GDK's source prepares, which flushes what it has to send:
    // a flush to a compositor that has gone would end the process there.
    pollfd hung{watch.fd.fd, 0, 0};
    if (::poll(&hung, 1, 0) > 0 && (hung.revents & (POLLHUP | POLLERR)) != 0) return true;
  }
#else
  (void)watch;
#endif
  return false;
}

gboolean prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return found_gone(*reinterpret_cast<DisplayWatch*>(source));
}

gboolean check(GSource* source) {
  auto& watch = *reinterpret_cast<DisplayWatch*>(source);
  return (watch.fd.revents & (G_IO_HUP | G_IO_ERR)) != 0 || found_gone(watch);
}

gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
  auto& watch = *reinterpret_cast<DisplayWatch*>(source);
  if (!watch.reported) {
    watch.reported = true;
    const char* name = gdk_display_get_name(gdk_display_get_default());
    log_warn(kLogTarget, "The connection to the display {} was lost", name ? name : "");
  }
  (*watch.lost)();
  // Kept, and ready at every later step: once gone, the display stays gone.
  return G_SOURCE_CONTINUE;
}

void finalize(GSource* source) { delete reinterpret_cast<DisplayWatch*>(source)->lost; }

GSourceFuncs kWatchFuncs = {prepare, check, dispatch, finalize, nullptr, nullptr};

#ifdef GDK_WINDOWING_X11
// Xlib calls this when a call meets the broken connection; GDK's own
// handler would end the process here. Once only: a stop under way that makes
// a call of Xlib again (nothing should) finds the process ending.
int on_x11_io_error(Display* display) {
  if (g_x11_broken.exchange(true)) return 0;
  const int error = errno;
  log_warn(kLogTarget, "Fatal error on the X display {}: {}", DisplayString(display), os_error_text(error));
  if (g_x11_broken_hook) (*g_x11_broken_hook)();
  std::fflush(nullptr);
  std::_Exit(1);
}

// Called by Xlib after the handler above, which does not return; Xlib's own
// would end the process with its exit handlers under the till's threads.
void on_x11_io_error_exit(Display*, void*) {
  std::fflush(nullptr);
  std::_Exit(1);
}
#endif

}  // namespace

void watch_display(std::function<void()> lost, std::function<void()> broken) {
  GdkDisplay* display = gdk_display_get_default();
  int fd = -1;
#ifdef GDK_WINDOWING_WAYLAND
  wl_display* wayland = nullptr;
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    wayland = gdk_wayland_display_get_wl_display(display);
    fd = wl_display_get_fd(wayland);
  }
#endif
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x11 = gdk_x11_display_get_xdisplay(display);
    g_x11_broken_hook = new std::function<void()>(std::move(broken));  // for the process's life
    XSetIOErrorHandler(on_x11_io_error);
    XSetIOErrorExitHandler(x11, on_x11_io_error_exit, nullptr);
    fd = ConnectionNumber(x11);
  }
#endif
  if (fd < 0) {
    log_debug(kLogTarget, "The display's backend is not watched for its end");
    return;
  }
  GSource* source = g_source_new(&kWatchFuncs, sizeof(DisplayWatch));
  auto& watch = *reinterpret_cast<DisplayWatch*>(source);
  watch.fd = GPollFD{fd, static_cast<gushort>(G_IO_HUP | G_IO_ERR), 0};
  watch.lost = new std::function<void()>(std::move(lost));
  watch.reported = false;
#ifdef GDK_WINDOWING_WAYLAND
  watch.wayland = wayland;
#endif
  g_source_add_poll(source, &watch.fd);
  g_source_set_priority(source, kWatchPriority);
  g_source_set_name(source, "tavolin display watch");
  g_source_attach(source, nullptr);
  g_source_unref(source);  // the default context holds it for the process's life
}

}  // namespace tavolin::platform
