/*
 * Builds the codec names used in the codecs parameter of a media type from FFmpeg's stream
 * parameters. codec_string picks the form by codec id. For H.264, HEVC and AAC the configuration
 * bytes in extradata come first, being more exact, and the profile and level fields stand in when
 * those are missing or too short. A codec without a case gives an empty string, which the caller
 * has to handle.
 */
#include "media_worker/codec_string.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <cstdio>

namespace tarvelin::media_worker {
namespace {

// Two upper-case digits of the lowest byte: 10 gives "0A".
std::string hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value & 0xff);
    return text;
}

// avc1.PPCCLL: profile, constraint flags and level from the avcC record, or from the first
// sequence parameter set of an Annex B stream.
std::string avc(const AVCodecParameters& codec) {
    const std::uint8_t* data = codec.extradata;
    const int size = codec.extradata_size;
    // The record starts with version 1, then profile, constraint flags and level: 64 00 28 gives
    // "avc1.640028".
    if (data && size >= 4 && data[0] == 1) {
        return "avc1." + hex2(data[1]) + hex2(data[2]) + hex2(data[3]);
    }
    // The bound keeps data[i + 6] inside the buffer. A four-byte start code is found as well, by
    // its last three bytes. The low five bits of the next byte are the unit type, 7 for a sequence
    // parameter set.
    for (int i = 0; data && i + 7 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7) {
            return "avc1." + hex2(data[i + 4]) + hex2(data[i + 5]) + hex2(data[i + 6]);
        }
    }
    if (codec.profile < 0 || codec.level < 0) return "avc1";
    // The constraint flags aren't known here, so they are written as 00. The mask drops flag bits
    // FFmpeg adds above the profile number: 578 becomes 66, "42".
    return "avc1." + hex2(codec.profile & 0xff) + "00" + hex2(codec.level);
}

// The codec string gives the compatibility flags in the reverse of their order in the record:
// 0x60000000 becomes 0x6.
unsigned reverse_bits(std::uint32_t value) {
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i) {
        out = (out << 1) | (value & 1);
        value >>= 1;
    }
    return out;
}

// hvc1/hev1.[A-C]P.FLAGS.TL.C1.C2...: from the hvcC record (ISO/IEC 14496-15, annex E).
std::string hevc(const AVCodecParameters& codec) {
    const char* prefix = codec.codec_tag == MKTAG('h', 'e', 'v', '1') ? "hev1" : "hvc1";
    const std::uint8_t* data = codec.extradata;
    // 13 bytes, because the level is read from data[12]. Without the record, profile 1 and level
    // 93 give "hvc1.1.6.L93.B0".
    if (!data || codec.extradata_size < 13 || data[0] != 1) {
        if (codec.profile < 0 || codec.level < 0) return prefix;
        return std::string(prefix) + "." + std::to_string(codec.profile) + ".6.L" +
               std::to_string(codec.level) + ".B0";
    }
    // Two bits of profile space, one of tier, five of profile: 0x21 is space 0, high tier, profile
    // 1.
    const unsigned space = data[1] >> 6;
    const bool high_tier = (data[1] >> 5) & 1;
    const unsigned profile = data[1] & 0x1f;
    const std::uint32_t compatibility =
        (std::uint32_t(data[2]) << 24) | (data[3] << 16) | (data[4] << 8) | data[5];
    std::string text = std::string(prefix) + ".";
    // Space 0 has no letter; 1 to 3 become A to C.
    if (space > 0) text += char('A' + space - 1);
    text += std::to_string(profile) + ".";
    char flags[16];
    std::snprintf(flags, sizeof flags, "%X", reverse_bits(compatibility));
    text += flags;
    text += high_tier ? ".H" : ".L";
    text += std::to_string(data[12]);
    int last = 5;  // constraint bytes 6..11, trailing zero bytes left out
    while (last >= 0 && data[6 + last] == 0) --last;
    for (int i = 0; i <= last; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, ".%X", data[6 + i]);
        text += byte;
    }
    return text;
}

// mp4a.40.N: N the MPEG-4 audio object type, from the AudioSpecificConfig when there is one.
std::string aac(const AVCodecParameters& codec) {
    if (codec.extradata && codec.extradata_size >= 2) {
        // The type is the first five bits: 0x12 gives 2. The value 31 means that six more bits
        // follow, counted from 32: F9 40 gives 32 + 10 = 42.
        unsigned type = codec.extradata[0] >> 3;
        if (type == 31) type = 32 + (((codec.extradata[0] & 7) << 3) | (codec.extradata[1] >> 5));
        if (type > 0) return "mp4a.40." + std::to_string(type);
    }
    switch (codec.profile) {
        case FF_PROFILE_AAC_MAIN:
            return "mp4a.40.1";
        case FF_PROFILE_AAC_LTP:
            return "mp4a.40.4";
        case FF_PROFILE_AAC_HE:
            return "mp4a.40.5";
        case FF_PROFILE_AAC_HE_V2:
            return "mp4a.40.29";
        default:
            // An unknown profile is taken as AAC-LC, object type 2.
            return "mp4a.40.2";
    }
}

int bit_depth(const AVCodecParameters& codec) {
    const AVPixFmtDescriptor* format =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(codec.format));
    // The depth of the first component stands for the whole format; an unknown pixel format counts
    // as 8 bits.
    return format ? format->comp[0].depth : 8;
}

std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value < 0 ? 0 : value);
    return text;
}

}  // namespace

std::string codec_string(const AVCodecParameters& codec) {
    switch (codec.codec_id) {
        case AV_CODEC_ID_H264:
            return avc(codec);
        case AV_CODEC_ID_HEVC:
            return hevc(codec);
        case AV_CODEC_ID_VP8:
            return "vp8";
        case AV_CODEC_ID_VP9:
            // vp09.PP.LL.DD; a level the container doesn't state is given as 1.0.
            return "vp09." + two_digits(codec.profile < 0 ? 0 : codec.profile) + "." +
                   two_digits(codec.level > 0 ? codec.level : 10) + "." +
                   two_digits(bit_depth(codec));
        case AV_CODEC_ID_AV1: {
            // Profile 0 at level 8 with 10 bits gives "av01.0.08M.10"; the tier is always written
            // as M.
            const int level = codec.level > 0 ? codec.level : 8;
            return "av01." + std::to_string(codec.profile < 0 ? 0 : codec.profile) + "." +
                   two_digits(level) + "M." + two_digits(bit_depth(codec));
        }
        case AV_CODEC_ID_MPEG4:
            return "mp4v.20";
        case AV_CODEC_ID_AAC:
            return aac(codec);
        case AV_CODEC_ID_MP3:
            return "mp4a.40.34";
        case AV_CODEC_ID_AC3:
            return "ac-3";
        case AV_CODEC_ID_EAC3:
            return "ec-3";
        case AV_CODEC_ID_OPUS:
            return "opus";
        case AV_CODEC_ID_VORBIS:
            return "vorbis";
        case AV_CODEC_ID_FLAC:
            return "flac";
        case AV_CODEC_ID_ALAC:
            return "alac";
        default:
            return {};
    }
}

}  // namespace tarvelin::media_worker
