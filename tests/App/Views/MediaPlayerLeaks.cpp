// What the media player's libraries keep for good once a movie has played in
// this test program; none of it is ours to free. The leak checker records
// only the innermost frames of an allocation made in a library built without
// frame pointers, so each entry names the library that allocated the block.
//
// - Qt Multimedia's video window, drawing without a GPU (the offscreen
//   platform), never frees the backing store it paints into: the block Qt
//   Multimedia allocates holds the rest (the store, its image, its painter).
// - GStreamer's PulseAudio device monitor keeps its client context when no
//   sound server answers; PulseAudio's client library serves nothing else.

extern "C" const char* pelorinMediaPlayerLeaks();

extern "C" const char* pelorinMediaPlayerLeaks() {
    return "leak:libQt6Multimedia.so\nleak:libpulse.so\n";
}
