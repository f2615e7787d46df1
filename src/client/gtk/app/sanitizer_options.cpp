// Sanitizer settings of the program in a sanitized build: the toolkit's libraries keep
// caches, type data and display connections to the process's end by design, so only they
// are named; a leak in our own code is still reported.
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

// JavaScriptCore has no type information; its release of a shared pointer's control block
// binds to this program's instrumented copy of that libstdc++ routine, whose virtual-call
// check then reports a mismatch that is none.
extern "C" const char* __ubsan_default_options() { return "suppressions=" QELT_UBSAN_SUPPRESSIONS; }

// GTK's style-sheet parser skips blanks with strspn from where it stands to the end of the
// theme's text, and an AddressSanitizer run with strict_string_checks checks that whole
// rest at every call: over the theme's hundreds of kilobytes, about a second and a quarter
// of CPU at each start of a GTK process. This program's own code calls neither strspn nor
// strcspn, so only the toolkit's calls of those two go unchecked; every other string
// routine keeps the strict check. A setting in ASAN_OPTIONS still wins.
extern "C" const char* __asan_default_options() { return "intercept_strspn=0"; }
