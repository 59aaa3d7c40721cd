// Leaks of system libraries that the leak checker reports at the end of a
// widget test run and that are not ours to free.

extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
    // fontconfig keeps the pattern of a font fallback (looked up when Qt
    // draws a glyph its first font lacks) for the life of the process; the
    // media player's GStreamer and PulseAudio set-up keep theirs as well.
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libpulse.so\n";
}
