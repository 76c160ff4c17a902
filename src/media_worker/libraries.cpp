#include "media_worker/libraries.hpp"

#include "media_shared/charset.hpp"

#include <vips/vips.h>

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>

#include <stdexcept>

namespace tarvelin::media_worker {

void start_libraries() {
    if (VIPS_INIT("tarvelin-media-worker") != 0) {
        throw std::runtime_error("libvips did not start");
    }
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    av_log_set_level(AV_LOG_QUIET);
    // Decoder complaints about a damaged file are not the operator's business: the job's
    // error says what went wrong.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    // Subtitle text's converters are files iconv opens on first use: load them while files
    // can still be opened.
    media::subtitles::prepare_charsets();
}

void release_job_memory() {
    vips_error_clear();
    ::malloc_trim(0);
}

}  // namespace tarvelin::media_worker
