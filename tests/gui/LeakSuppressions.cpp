// The leak checker's suppressions, one list for every GUI test program. Each entry matches any
// frame of a leak's stack, so each is as narrow as what it is for: process-long caches of the
// desktop libraries that are never freed by design. The GTK, GDK, GIO, gdk-pixbuf and WebKit
// libraries as a whole are deliberately not listed: a widget, pixbuf or view that our code
// leaks is allocated through them, and the tests are there to catch that.
//
// - libfontconfig.so: font configuration's caches.
// - libjavascriptcoregtk: the script engine's own allocator and atom strings; every such block
//   is allocated inside it, while the GTK calls of our command handlers do not run on its frames.
// - _dl_init: what a library's constructor allocated (GLib gives up its first block of quarks
//   once a process has made more than 2048).
// - g_content_type_guess: the content-type guesser's cache, filled when the folder picker's
//   image loaders look at icons.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk\n"
           "leak:_dl_init\n"
           "leak:g_content_type_guess\n";
}
