#include "PelorinMedia/Reading/MediaLibraries.h"

#include "PelorinCore/Foundation/Error.h"

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

extern "C" {
#include <libavutil/log.h>
}

#include <mutex>

namespace pelorin::reading {

namespace {

// Recursive, like the critical section exiv2's own example hands the toolkit:
// a parse that meets an unknown namespace registers it, under this lock again.
std::recursive_mutex& xmpToolkitMutex() {
    static std::recursive_mutex m;
    return m;
}

void lockXmpToolkit(void*, bool lock) {
    if (lock)
        xmpToolkitMutex().lock();
    else
        xmpToolkitMutex().unlock();
}

void dropGLibMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// vips_init records where libvips is installed in the environment (VIPSHOME,
// through setenv) when that is unset. It runs on whichever thread first reads
// a photo, while other threads read the environment (Qt at every repaint),
// and setenv beside getenv can crash the reader. The same guess made while
// the program loads, with one thread, leaves vips_init nothing to set.
const bool vipsHomeSetWhileLoading = [] { return vips_guess_prefix("pelorin", "VIPSHOME") != nullptr; }();

} // namespace

const MediaLibraries& mediaLibraries() {
    static std::once_flag once;
    static MediaLibraries libs;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(lockXmpToolkit, nullptr);
        Exiv2::enableBMFF(true);
        av_log_set_level(AV_LOG_QUIET);
        heif_init(nullptr);
        libs.vipsReady = vips_init("pelorin") == 0;
        if (libs.vipsReady) {
            // Results must follow the file as it is now, and reads of many
            // files must not pile up decoded images: no operation cache.
            vips_cache_set_max(0);
            vips_cache_set_max_mem(0);
            vips_cache_set_max_files(0);
        }
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          dropGLibMessage, nullptr);
    });
    return libs;
}

XmpToolkitHold::XmpToolkitHold() : lock_((mediaLibraries(), xmpToolkitMutex())) {}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

} // namespace pelorin::reading
