"""A GTK window with two text entries and a multi-line text view, for the focused-field
reader's test. Prints "ready" and the window's X id once the window is shown; ends when
its window is closed or it is terminated."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)

window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "field test")
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
first = Gtk.Entry()
second = Gtk.Entry()
view = Gtk.TextView()
view.set_size_request(300, 80)
box.pack_start(first, False, False, 0)
box.pack_start(second, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)


def shown(*_):
    print("ready", window.get_window().get_xid(), flush=True)
    return False


window.connect("map-event", lambda *_: GLib.idle_add(shown))
window.show_all()
first.grab_focus()
Gtk.main()
