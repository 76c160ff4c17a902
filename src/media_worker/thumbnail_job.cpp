// thumbnail: a small picture of a media file, its longest side at most params.size pixels,
// never enlarged. params.source says what the file is: "image", "video" or "audio" (the cover
// art inside it). JPEG, or WebP when the picture has transparency.

#include "media_worker/av_input.hpp"
#include "media_worker/jobs.hpp"

#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace tarvelin::media_worker {
namespace {

using media::JobFailureCode;

// Pictures past these sizes are refused before decoding: a JPEG shrinks by up to 8 while it
// loads, other formats are decoded whole.
constexpr double MAX_PIXELS = 100e6;
// At the full shrink of 8 on each side, a billion pixels load as about 15.6 million.
constexpr double MAX_JPEG_PIXELS = 1000e6;

// VipsImage and VipsSource are both GObjects, so one deleter serves both. Each Image or Source
// below owns exactly one reference.
struct Unref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
using Image = std::unique_ptr<VipsImage, Unref>;
using Source = std::unique_ptr<VipsSource, Unref>;

// Copies libvips' error text before clearing it. That buffer is shared by the whole process and is
// appended to, so without the clearing a later failure would repeat this message.
[[noreturn]] void vips_failed(JobFailureCode code, const std::string& what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    throw JobError(code, detail.empty() ? what : what + ": " + detail);
}

// True when the picture has an alpha band that makes some pixel see-through (a GIF always has
// the band, most never use it).
bool uses_transparency(VipsImage* picture) {
    if (!vips_image_hasalpha(picture)) return false;
    VipsImage* alpha = nullptr;
    // Alpha is the last band. If it can't be extracted or measured, the answer is true, so the
    // picture keeps its alpha and goes out as WebP.
    if (vips_extract_band(picture, &alpha, picture->Bands - 1, nullptr)) return true;
    Image owned(alpha);
    double least = 0;
    if (vips_min(alpha, &least, nullptr)) return true;
    // Full opacity is 65535 in 16-bit pictures and 255 otherwise. One 8-bit pixel at 254 is enough
    // to count as transparency; a minimum of 255 means the band does nothing.
    return least < (picture->BandFmt == VIPS_FORMAT_USHORT ? 65535.0 : 255.0);
}

// The common end of all thumbnail paths. It doesn't take ownership of `picture`: the callers keep
// their reference, and the images made here are released on return or on an exception.
void send_picture(VipsImage* picture, ReplyWriter& out) {
    // Rendered once into memory (it is small): the file behind it is read sequentially and
    // can't be read twice.
    Image rendered(vips_image_copy_memory(picture));
    if (!rendered) vips_failed(JobFailureCode::bad_input, "the picture could not be decoded");
    picture = rendered.get();
    void* buffer = nullptr;
    size_t length = 0;
    const bool alpha = uses_transparency(picture);
    Image opaque;
    // JPEG can't hold an alpha band, so one that is opaque throughout is flattened away first.
    if (!alpha && vips_image_hasalpha(picture)) {
        VipsImage* flat = nullptr;
        if (vips_flatten(picture, &flat, nullptr)) {
            vips_failed(JobFailureCode::failed, "the picture could not be flattened");
        }
        // `opaque` owns the flattened image until after encoding; `picture` only points to it.
        opaque.reset(flat);
        picture = flat;
    }
    const int failed =
        alpha ? vips_webpsave_buffer(picture, &buffer, &length, "Q", 80, "strip", TRUE, nullptr)
              : vips_jpegsave_buffer(picture, &buffer, &length, "Q", 80, "strip", TRUE,
                                     "optimize_coding", TRUE, nullptr);
    if (failed) vips_failed(JobFailureCode::bad_input, "the picture could not be encoded");
    // libvips allocates the buffer with GLib, so g_free has to release it, even if writing the
    // reply throws.
    std::unique_ptr<void, decltype(&g_free)> owned(buffer, &g_free);
    out.head(alpha ? "image/webp" : "image/jpeg");
    out.write(std::string_view(static_cast<const char*>(buffer), length));
}

void image_thumbnail(int fd, int size, ReplyWriter& out) {
    Source source(vips_source_new_from_descriptor(fd));
    if (!source) vips_failed(JobFailureCode::failed, "the file could not be read");
    // Looks at the first bytes to find a loader. The name it returns also decides which pixel
    // limit applies below.
    const char* loader = vips_foreign_find_load_source(source.get());
    if (!loader) vips_failed(JobFailureCode::bad_input, "not a picture");
    {
        // Opening an image reads only its header, so the size is known before any pixels are
        // decoded. The block ends this image's life before the same source is used for the
        // thumbnail.
        Image header(vips_image_new_from_source(source.get(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                nullptr));
        if (!header) vips_failed(JobFailureCode::bad_input, "not a picture");
        // Multiplied as doubles: 70000 × 70000 would overflow an int.
        const double pixels = double(header->Xsize) * double(header->Ysize);
        const bool jpeg = std::string_view(loader).find("Jpeg") != std::string_view::npos;
        if (pixels > (jpeg ? MAX_JPEG_PIXELS : MAX_PIXELS)) {
            throw JobError(JobFailureCode::bad_input, "the picture is too large (" +
                                                          std::to_string(header->Xsize) + "×" +
                                                          std::to_string(header->Ysize) + ")");
        }
    }
    VipsImage* thumbnail = nullptr;
    // Width and height are both `size`, which makes a bounding square, and VIPS_SIZE_DOWN leaves
    // smaller pictures as they are. With fail_on=truncated a file cut short is an error and not a
    // partly filled picture.
    if (vips_thumbnail_source(source.get(), &thumbnail, size, "height", size, "size",
                              VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr)) {
        vips_failed(JobFailureCode::bad_input, "the picture could not be decoded");
    }
    Image owned(thumbnail);
    send_picture(thumbnail, out);
}

// Serves cover art, which is a complete encoded image inside one packet. `data` isn't copied here
// and must stay valid until the call returns, because libvips may decode from it as late as
// send_picture.
void buffer_thumbnail(const std::uint8_t* data, std::size_t length, int size, ReplyWriter& out) {
    VipsImage* thumbnail = nullptr;
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(data), length, &thumbnail, size, "height",
                              size, "size", VIPS_SIZE_DOWN, nullptr)) {
        vips_failed(JobFailureCode::bad_input, "the cover could not be decoded");
    }
    Image owned(thumbnail);
    send_picture(thumbnail, out);
}

// The first attached picture with any data, or null. The packet belongs to the format context, so
// the input must stay open while it is used.
const AVPacket* cover_of(AVFormatContext* format) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.size > 0) {
            return &stream->attached_pic;
        }
    }
    return nullptr;
}

// This and the two structs below free their FFmpeg object on every way out, exceptions included.
// The free functions accept a null object, so a failed allocation needs no special case.
struct CodecContext {
    AVCodecContext* context = nullptr;
    ~CodecContext() { avcodec_free_context(&context); }
};
struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};
struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

// Decodes the first frame at or after `target` (in the stream's time base), reading at most a
// bounded number of packets; the last frame decoded when the file ends first.
bool decode_frame_at(AVFormatContext* format, int index, AVCodecContext* decoder,
                     std::int64_t target, AVFrame* frame) {
    // `frame` holds the latest decoded picture at any moment, which is how the last one is still
    // there when the target is never reached. The result is false only if nothing was decoded at
    // all.
    Packet packet;
    Frame candidate;
    bool have = false;
    constexpr int MAX_PACKETS = 1500;
    for (int packets = 0; packets < MAX_PACKETS;) {
        const int read = av_read_frame(format, packet.packet);
        if (read < 0) {
            // A null packet puts the decoder in draining mode, so it hands out the frames it was
            // still holding. It takes no further packets until it is flushed, which go_to_target
            // does before a second pass.
            avcodec_send_packet(decoder, nullptr);
        } else if (packet.packet->stream_index != index) {
            av_packet_unref(packet.packet);
            continue;
        } else {
            // Only packets of the chosen stream count towards the limit; those of other streams
            // are dropped above without counting.
            ++packets;
            avcodec_send_packet(decoder, packet.packet);
            av_packet_unref(packet.packet);
        }
        // One packet may give no frame or several, so frames are taken until the decoder reports
        // that it needs more input, has ended or has failed.
        for (;;) {
            const int received = avcodec_receive_frame(decoder, candidate.frame);
            if (received < 0) break;
            // av_frame_move_ref overwrites its destination without releasing it, so the earlier
            // picture has to be let go first.
            av_frame_unref(frame);
            av_frame_move_ref(frame, candidate.frame);
            have = true;
            const std::int64_t time = frame->best_effort_timestamp;
            // A frame without a timestamp can't be compared with the target, so it is accepted at
            // once.
            if (time == AV_NOPTS_VALUE || time >= target) return true;
        }
        if (read < 0) return have;
    }
    return have;
}

void video_thumbnail(int fd, int size, ReplyWriter& out) {
    AvInput input(fd);
    AVFormatContext* format = input.format();
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    // Either there is no video stream or FFmpeg has no decoder for it. Embedded cover art is tried
    // before giving up.
    if (index < 0 || !codec) {
        if (const AVPacket* cover = cover_of(format)) {
            return buffer_thumbnail(cover->data, cover->size, size, out);
        }
        throw JobError(JobFailureCode::no_result, "no video stream");
    }
    AVStream* stream = format->streams[index];
    // The best video stream can itself be a cover, a single still with nothing to seek in, so its
    // packet goes straight to libvips.
    if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) {
        return buffer_thumbnail(stream->attached_pic.data, stream->attached_pic.size, size, out);
    }
    CodecContext decoder{avcodec_alloc_context3(codec)};
    if (!decoder.context || avcodec_parameters_to_context(decoder.context, stream->codecpar) < 0) {
        throw JobError(JobFailureCode::failed, "the decoder could not be set up");
    }
    // Has to be set before avcodec_open2, which is where the decoder sets up its threading.
    decoder.context->thread_count = 1;
    if (avcodec_open2(decoder.context, codec, nullptr) < 0) {
        throw JobError(JobFailureCode::unsupported, "the video codec can't be decoded");
    }

    // About a tenth of the way in: past titles and fades, and still cheap to reach.
    std::int64_t target = 0;
    if (format->duration > 0) {
        // Converts microseconds to stream ticks. For a 600 second film a tenth is 60000000, which
        // at 1/90000 is 5400000. The start time is added because timestamps need not begin at
        // zero.
        target = av_rescale_q(format->duration / 10, AV_TIME_BASE_Q, stream->time_base);
        if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
    }
    auto go_to_target = [&] {
        // Seeks to the keyframe at or before the target. With no known duration, or if that seek
        // fails, it goes back to the beginning instead.
        if (format->duration <= 0 ||
            av_seek_frame(format, index, target, AVSEEK_FLAG_BACKWARD) < 0) {
            av_seek_frame(format, index, 0, AVSEEK_FLAG_BACKWARD);
        }
        // After a seek, the frames and references the decoder still holds belong to the old
        // position; flushing also ends the draining state.
        avcodec_flush_buffers(decoder.context);
    };
    // Keyframes only first: a poster needn't be the exact frame, and decoding the frames between
    // a keyframe and the target costs a 1080p film most of a second. Streams whose pictures
    // aren't marked as keyframes (some broadcast recordings) are decoded in full instead.
    Frame frame;
    go_to_target();
    decoder.context->skip_frame = AVDISCARD_NONKEY;
    bool decoded = decode_frame_at(format, index, decoder.context, target, frame.frame);
    // The second pass runs only when the first gave no picture whatsoever. A keyframe from before
    // the target is good enough.
    if (!decoded) {
        decoder.context->skip_frame = AVDISCARD_DEFAULT;
        go_to_target();
        decoded = decode_frame_at(format, index, decoder.context, target, frame.frame);
    }
    if (!decoded || frame.frame->width <= 0 || frame.frame->height <= 0) {
        throw JobError(JobFailureCode::bad_input, "no frame could be decoded");
    }

    // The picture as shown: sample aspect ratio applied, fitted in size × size, never enlarged.
    double shown_width = frame.frame->width;
    const AVRational aspect = av_guess_sample_aspect_ratio(format, stream, frame.frame);
    // Pixels may not be square. A 720×576 frame with aspect 16:15 is shown 768 wide; for size 256
    // the scale is 1/3 and the result 256×192.
    if (aspect.num > 0 && aspect.den > 0) shown_width *= av_q2d(aspect);
    const double scale =
        std::min(1.0, double(size) / std::max(shown_width, double(frame.frame->height)));
    // At least one pixel each way: a very long, thin frame could otherwise round to zero, which
    // neither the scaler nor libvips accepts.
    const int width = std::max(1, int(std::lround(shown_width * scale)));
    const int height = std::max(1, int(std::lround(frame.frame->height * scale)));

    SwsContext* scaler = sws_getContext(
        frame.frame->width, frame.frame->height, static_cast<AVPixelFormat>(frame.frame->format),
        width, height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
    if (!scaler) throw JobError(JobFailureCode::unsupported, "the frame's pixel format");
    std::string rgb(std::size_t(width) * height * 3, '\0');
    std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(rgb.data())};
    // Rows are packed at three bytes per pixel without padding, the layout
    // vips_image_new_from_memory_copy expects.
    const int strides[1] = {width * 3};
    sws_scale(scaler, frame.frame->data, frame.frame->linesize, 0, frame.frame->height, planes,
              strides);
    sws_freeContext(scaler);

    Image picture(vips_image_new_from_memory_copy(rgb.data(), rgb.size(), width, height, 3,
                                                  VIPS_FORMAT_UCHAR));
    if (!picture) vips_failed(JobFailureCode::failed, "the frame could not be stored");
    // Phone videos carry their rotation as a display matrix.
    if (const auto* matrix = reinterpret_cast<const std::int32_t*>(
            av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
        const double rotation = av_display_rotation_get(matrix);
        // FFmpeg gives the angle counterclockwise, so it is negated and counted in quarter turns
        // from 0 to 3. -90 gives 1, a clockwise quarter turn; 90 gives -1, which the added 4
        // brings to 3. Turning after scaling is fine, since the picture was fitted in a square.
        const int clockwise = ((-int(std::lround(rotation / 90)) % 4) + 4) % 4;
        if (clockwise != 0) {
            VipsImage* turned = nullptr;
            const VipsAngle angle = clockwise == 1   ? VIPS_ANGLE_D90
                                    : clockwise == 2 ? VIPS_ANGLE_D180
                                                     : VIPS_ANGLE_D270;
            if (vips_rot(picture.get(), &turned, angle, nullptr)) {
                vips_failed(JobFailureCode::failed, "the frame could not be turned");
            }
            picture.reset(turned);
        }
    }
    send_picture(picture.get(), out);
}

void audio_thumbnail(int fd, int size, ReplyWriter& out) {
    AvInput input(fd);
    const AVPacket* cover = cover_of(input.format());
    if (!cover) throw JobError(JobFailureCode::no_result, "no cover art");
    buffer_thumbnail(cover->data, cover->size, size, out);
}

}  // namespace

void thumbnail_job(Job& job, ReplyWriter& out) {
    const auto* size_value = job.params.if_contains("size");
    const auto* source_value = job.params.if_contains("source");
    if (!size_value || !size_value->is_int64() || !source_value || !source_value->is_string()) {
        throw JobError(JobFailureCode::failed, "thumbnail needs size and source");
    }
    // Sizes out of range are adjusted, not refused: 5 becomes 16 and 10000 becomes 4096. Clamping
    // in 64 bits first keeps the cast exact.
    const int size = static_cast<int>(std::clamp<std::int64_t>(size_value->as_int64(), 16, 4096));
    const std::string_view source = source_value->as_string();
    if (source == "image") return image_thumbnail(job.fd(), size, out);
    if (source == "video") return video_thumbnail(job.fd(), size, out);
    if (source == "audio") return audio_thumbnail(job.fd(), size, out);
    throw JobError(JobFailureCode::failed, "unknown thumbnail source");
}

}  // namespace tarvelin::media_worker
