// GLib and libnice synchronise their threads with primitives ThreadSanitizer does not see (futexes),
// so what they read and write themselves is not ours to report; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libnice.so.10\n";
}
