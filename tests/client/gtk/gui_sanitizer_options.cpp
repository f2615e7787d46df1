// Sanitizer settings of the window tests.
//
// Leak reports: the toolkit's libraries keep caches, type data and display connections to
// the process's end by design. Only they are named; a leak in our own code still fails.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libepoxy.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libgallium\n"
         "leak:swrast_dri.so\n";
}

// JavaScriptCore is built without type information, and its release of a shared pointer's
// control block binds to this program's own instrumented copy of that libstdc++ routine:
// the check of the virtual call there cannot see JavaScriptCore's types and reports a
// mismatch that is none. Only that header's checks are left out (the file below).
extern "C" const char* __ubsan_default_options() {
  return "suppressions=" QELT_GUI_UBSAN_SUPPRESSIONS;
}
