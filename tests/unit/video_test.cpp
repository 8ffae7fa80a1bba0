// kravik-render --video: the files decoded back through FFmpeg's libraries
// and compared with the --png pictures and the WAV export of the same run.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "core/globals.h"
#include "render/render.h"
#include "render/soundfont.h"
#include "song/song.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scratch.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/sf2writer.h"
#include "tests/support/songsamples.h"
#include "tests/support/synthreference.h"

namespace {

// What a video file holds, decoded.
struct decoded {
    // Demuxer name as libavformat gives it; one demuxer can serve several formats, so Matroska
    // reads back as "matroska,webm".
    std::string container;
    int width = 0, height = 0;
    std::string videocodec, audiocodec;
    AVPixelFormat pixels = AV_PIX_FMT_NONE;
    AVRational rate{0, 1};
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    double duration = 0;  // of the file, seconds
    // Counted by decoding the stream to its end, not taken from the header, so a truncated or
    // padded file shows up here.
    int64_t frames = 0;
    int samplerate = 0, channels = 0;
    // Keyed by the zero-based index of the frame in the video, lead-in included; holds just the
    // indices the caller asked for.
    std::map<int64_t, std::vector<uint32_t>> pictures;  // wanted frames as 0x00RRGGBB
    // Interleaved for stereo: left, right, left, right, so its size is the sample count times the
    // channels.
    std::vector<int16_t> samples;                       // the sound, for 16-bit codecs
    // Counted per channel and not kept: lossy sound is checked for its length, not its values.
    int64_t floatsamples = 0;                           // samples of a float codec
};

// The frame as 0x00RRGGBB: RGB as it is, Y'CbCr through libswscale with
// the BT.709 limited-range matrix.
std::vector<uint32_t> torgb(const AVFrame* frame) {
    // One 32-bit word per pixel with no row padding, so swscale can write straight into the vector
    // with a stride of width * 4 bytes.
    std::vector<uint32_t> out(static_cast<size_t>(frame->width) * frame->height);
    uint8_t* planes[1] = {reinterpret_cast<uint8_t*>(out.data())};
    const int strides[1] = {frame->width * 4};
    // Source and target have the same size, so point sampling does no blurring; the other two
    // flags ask for exact rounding and full horizontal chroma interpolation, which keeps
    // conversion error out of the comparison.
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                     frame->width, frame->height, AV_PIX_FMT_0RGB32,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    // The failure is already recorded; the caller gets a black picture of the right size and can
    // go on.
    if (!sws) return out;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // This is swscale's source range flag: 0 means limited range (black at 16, white at 235), 1
    // means full range, as for the RGB frames of the lossless files.
    const int limited = frame->format == AV_PIX_FMT_YUV420P ? 0 : 1;
    // The target is full range. Brightness 0 with contrast and saturation of 1 << 16, which is 1.0
    // in 16.16 fixed point, leaves the levels alone.
    sws_setColorspaceDetails(sws, bt709, limited, bt709, 1, 0, 1 << 16, 1 << 16);
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(sws);
    // The top byte of 0RGB32 is padding with no defined value; it is cleared so that pixels
    // compare equal to those from readpng.
    for (uint32_t& p : out) p &= 0xFFFFFF;
    return out;
}

// Decodes the whole file in one pass and converts only the frames whose index is in wanted.
// Problems are reported as test failures and the result so far is returned, so a file that cannot
// be opened gives a default decoded whose fields then fail the caller's checks.
decoded decode(const std::string& path, const std::set<int64_t>& wanted) {
    decoded d;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return d;
    }
    // Reads some packets ahead to fill in what the container header may lack; the average frame
    // rate and pixel format used below depend on it.
    EXPECT_GE(avformat_find_stream_info(format, nullptr), 0);
    d.container = format->iformat->name;
    // The container's duration is in units of 1 / AV_TIME_BASE seconds, that is, microseconds.
    d.duration = static_cast<double>(format->duration) / AV_TIME_BASE;
    AVCodecContext* codecs[2] = {nullptr, nullptr};
    int video = -1, audio = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* p = format->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
        if (p->codec_type == AVMEDIA_TYPE_AUDIO) audio = static_cast<int>(i);
    }
    EXPECT_EQ(format->nb_streams, 2u);
    if (video < 0 || audio < 0) {
        ADD_FAILURE() << "a stream is missing";
        avformat_close_input(&format);
        return d;
    }
    // Slot 0 is the video decoder and slot 1 the sound, whatever order the streams have in the
    // file; receive and the packet loop count on this.
    for (int k = 0; k < 2; ++k) {
        const AVStream* s = format->streams[k == 0 ? video : audio];
        const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
        codecs[k] = avcodec_alloc_context3(codec);
        // Must come before avcodec_open2: it also copies the codec's extra data, where these
        // containers keep the H.264 parameter sets and the FLAC stream header.
        avcodec_parameters_to_context(codecs[k], s->codecpar);
        EXPECT_GE(avcodec_open2(codecs[k], codec, nullptr), 0);
    }
    const AVCodecParameters* vp = format->streams[video]->codecpar;
    d.width = vp->width;
    d.height = vp->height;
    d.videocodec = avcodec_get_name(vp->codec_id);
    d.pixels = static_cast<AVPixelFormat>(vp->format);
    d.rate = format->streams[video]->avg_frame_rate;
    d.primaries = vp->color_primaries;
    d.transfer = vp->color_trc;
    d.matrix = vp->color_space;
    d.range = vp->color_range;
    const AVCodecParameters* ap = format->streams[audio]->codecpar;
    d.audiocodec = avcodec_get_name(ap->codec_id);
    d.samplerate = ap->sample_rate;
    d.channels = ap->ch_layout.nb_channels;

    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Takes every frame decoder k has ready. The loop ends on any negative result, which covers
    // both "needs more input" and "end of stream". Video frames come out in display order, so
    // d.frames is the display index even if the encoder reordered them.
    auto receive = [&](int k) {
        while (avcodec_receive_frame(codecs[k], frame) >= 0) {
            if (k == 0) {
                // Converting only wanted frames keeps memory bounded: one 1280x960 picture takes
                // 4,915,200 bytes.
                if (wanted.count(d.frames)) d.pictures[d.frames] = torgb(frame);
                ++d.frames;
            } else if (frame->format == AV_SAMPLE_FMT_S16) {
                // Packed: the channels' samples side by side.
                const int16_t* s = reinterpret_cast<const int16_t*>(frame->data[0]);
                // nb_samples counts per channel, hence the product: 1024 stereo samples are 2048
                // values.
                d.samples.insert(d.samples.end(), s, s + frame->nb_samples * frame->ch_layout.nb_channels);
            } else {
                d.floatsamples += frame->nb_samples;
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        // Packets of a stream other than the chosen two get -1 and are dropped.
        const int k = packet->stream_index == video ? 0 : packet->stream_index == audio ? 1 : -1;
        if (k >= 0) {
            EXPECT_GE(avcodec_send_packet(codecs[k], packet), 0);
            // Emptying the decoder after each packet matters: one with frames still waiting may
            // refuse the next packet, and the check on avcodec_send_packet would fail.
            receive(k);
        }
        av_packet_unref(packet);
    }
    // A null packet tells the decoder that the input is over, and it then hands out the frames it
    // was holding back. Without this step the frame and sample counts would come out short. The
    // context is freed only after that last receive.
    for (int k = 0; k < 2; ++k) {
        avcodec_send_packet(codecs[k], nullptr);
        receive(k);
        avcodec_free_context(&codecs[k]);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    return d;
}

// Returns the pixels as 0x00RRGGBB, the layout of decoded::pictures. On failure the vector is
// empty, and w and h are unchanged if the error came before they are set; callers start them at 0
// so that their size checks catch it.
std::vector<uint32_t> readpng(const std::string& path, int& w, int& h) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    std::vector<uint32_t> out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return out;
    // Has to be set between the two read calls: it selects the output layout, and PNG_IMAGE_SIZE
    // below computes the buffer from it, 3 bytes a pixel. The row stride of 0 passed later means
    // rows without padding.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) return out;
    w = static_cast<int>(image.width);
    h = static_cast<int>(image.height);
    out.resize(rgb.size() / 3);
    for (size_t i = 0; i < out.size(); ++i) {
        // Bytes FF 80 40 become 0x00FF8040.
        out[i] = uint32_t(rgb[3 * i]) << 16 | uint32_t(rgb[3 * i + 1]) << 8 | rgb[3 * i + 2];
    }
    return out;
}

// Peak signal-to-noise ratio of b against a over the three channels.
double psnr(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // Walks the length of a and reads b at the same indices, so b must be at least as long; the
    // caller asserts equal sizes first.
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int shift : {0, 8, 16}) {
            const double e = double(a[i] >> shift & 0xFF) - double(b[i] >> shift & 0xFF);
            sum += e * e;
        }
    }
    const double mse = sum / (3.0 * static_cast<double>(a.size()));
    // Equal pictures have no error to divide by and get 1e9, above any threshold. For scale, 40 dB
    // is a mean squared error of 65025 / 10000, about 6.5, or roughly 2.5 levels per channel.
    return mse == 0 ? 1e9 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A short song in a scratch folder.
class VideoRun : public scratchsong {
protected:
    // Nothing in the folder but these names.
    void onlythese(const std::set<std::string>& names) {
        // Looks at the top level only, and a subfolder counts by its name. Comparing whole sets
        // makes a leftover temporary file fail as surely as a missing output.
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            found.insert(entry.path().filename().string());
        }
        EXPECT_EQ(found, names);
    }
};

// Runs options with pictures of the lead-in, the first song frame, the
// middle and the position after the end; fills positions with the video
// frame index of each.
int runwithpictures(renderoptions& options, const std::string& folder, std::map<int64_t, std::string>& pictures) {
    // The song's frame count first, to place the middle and the end.
    renderoptions probe;
    // The probe takes over just the song and the rate and asks for no output file; the caller's
    // options stay unused until the positions are known.
    probe.midipath = options.midipath;
    probe.fps = options.fps;
    renderfigures figures;
    // The callers assert a result of 0, so a failed probe stops the test before any file is
    // decoded.
    if (renderrun(probe, false, figures) != 0) return -1;
    const int32_t frames = static_cast<int32_t>(figures.frames);
    // Negative positions lie in the lead-in, which lasts one second, or fps frames. The four are
    // distinct only if the song has at least two frames; with fewer, some would share a key in the
    // map and the tests' count of 4 would fail.
    const int32_t positions[] = {-options.fps, 0, frames / 2, frames};
    for (int32_t p : positions) {
        const std::string path = folder + "/at" + std::to_string(p) + ".png";
        options.pictures.push_back({p, path});
        // Video frame 0 is position -fps. At 30 fps the positions -30, 0, frames / 2 and frames
        // become video frames 0, 30, 30 + frames / 2 and 30 + frames, the last being the final
        // frame of the video.
        pictures[p + options.fps] = path;
    }
    return renderrun(options, false, figures);
}

// One run writes the video, the WAV and the pictures, so all three come from the same song state.
// RGB H.264 and FLAC lose nothing, which is why the comparisons here are exact and not within a
// tolerance.
TEST_F(VideoRun, LosslessVideoIsThePicturesAndTheSoundExactly) {
    renderoptions options;
    options.midipath = midi;
    options.fps = 30;
    options.scale = 7;
    // Set explicitly because the defaults differ: pictures use zoom 1 and videos zoom 2, and the
    // sizes compared below would not agree. Zoom 2 of 640x480 gives the 1280x960 checked here.
    options.zoom = 2;
    options.videopath = at("song.mkv");
    options.wavpath = at("song.wav");
    std::map<int64_t, std::string> pictures;
    ASSERT_EQ(runwithpictures(options, dir.string(), pictures), 0);
    const int64_t frames = static_cast<int64_t>(song.size());
    std::set<int64_t> wanted;
    for (const auto& [index, path] : pictures) wanted.insert(index);

    const decoded d = decode(at("song.mkv"), wanted);
    EXPECT_EQ(d.container, "matroska,webm");
    EXPECT_EQ(d.videocodec, "h264");
    EXPECT_EQ(d.pixels, AV_PIX_FMT_GBRP);
    EXPECT_EQ(d.matrix, AVCOL_SPC_RGB);
    EXPECT_EQ(d.transfer, AVCOL_TRC_IEC61966_2_1);
    EXPECT_EQ(d.audiocodec, "flac");
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 960);
    EXPECT_EQ(d.rate.num, 30);
    EXPECT_EQ(d.rate.den, 1);
    // The song's frames, one for the position after the end, and 30 of lead-in.
    EXPECT_EQ(d.frames, frames + 1 + 30);
    // Fatal, because the loop below fetches pictures with at(), which throws for an index that was
    // not decoded.
    ASSERT_EQ(d.pictures.size(), 4u);
    for (const auto& [index, path] : pictures) {
        int w = 0, h = 0;
        const std::vector<uint32_t> png = readpng(path, w, h);
        ASSERT_EQ(w, 1280);
        ASSERT_EQ(h, 960);
        const std::vector<uint32_t>& got = d.pictures.at(index);
        size_t differ = 0;
        // Counting unequal pixels lets a failure print one number where comparing the vectors
        // directly would print their contents.
        for (size_t i = 0; i < png.size(); ++i) differ += got[i] != png[i];
        EXPECT_EQ(differ, 0u) << "video frame " << index << " against " << path;
    }
    // The first and the last picture differ (the song is visible in one),
    // so the comparison above can tell frames apart.
    EXPECT_NE(d.pictures.at(0), d.pictures.at(30 + frames / 2));

    // The sound: one second of silence, then the WAV file's samples.
    EXPECT_EQ(d.samplerate, 48000);
    EXPECT_EQ(d.channels, 1);
    const std::vector<char> wav = readbytes(at("song.wav"));
    // The samples start after a header of 44 bytes; a file no longer than that has no sound to
    // compare.
    ASSERT_GT(wav.size(), 44u);
    std::vector<int16_t> expected(48000, 0);
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        // WAV samples are little-endian. Without the uint8_t casts a negative char would be
        // sign-extended and overwrite the high byte: 80 01 must give 0x0180 = 384, not 0xFF80 =
        // -128.
        expected.push_back(static_cast<int16_t>(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8));
    }
    EXPECT_EQ(d.samples.size(), expected.size());
    EXPECT_TRUE(d.samples == expected);
    // 48000 samples a second at 30 frames a second is 1600 samples a frame.
    EXPECT_EQ(static_cast<int64_t>(expected.size()), d.frames * 1600);  // the frames cover the sound exactly
    // Both are the literal reference's samples, every one of them.
    const std::vector<int16_t> reference = referencepcm(referencesoundrender(song, periods, sampleframe));
    // Fatal, because std::equal below is given no end for the decoded samples and would read past
    // them if they were fewer.
    ASSERT_EQ(d.samples.size(), 48000 + reference.size());
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), d.samples.begin() + 48000));
}

// The same comparison as for the built-in sound, but with two interleaved channels, and then an
// MP4 of the same song to see that AAC keeps both.
TEST_F(VideoRun, ASoundFontGivesStereoSoundExactlyAsTheWav) {
    if (!soundfontsupported) GTEST_SKIP() << "built without FluidSynth's library";
    const std::string font = writefile("sine.sf2", sf2::onesine());
    renderoptions options;
    options.midipath = midi;
    options.fps = 30;
    options.soundfont = font;
    options.videopath = at("song.mkv");
    options.wavpath = at("song.wav");
    renderfigures figures;
    ASSERT_EQ(renderrun(options, false, figures), 0);
    // An empty set of wanted frames: the video is still decoded and counted, but no picture is
    // converted.
    const decoded d = decode(at("song.mkv"), {});
    EXPECT_EQ(d.audiocodec, "flac");
    EXPECT_EQ(d.samplerate, 48000);
    EXPECT_EQ(d.channels, 2);
    // One second of silence, then the WAV file's samples, left and right;
    // the frames cover the sound, the last one perhaps in part.
    const std::vector<char> wav = readbytes(at("song.wav"));
    ASSERT_GT(wav.size(), 44u);
    // One second of silence in both channels, so 96000 values.
    std::vector<int16_t> expected(2 * 48000, 0);
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
        expected.push_back(static_cast<int16_t>(uint8_t(wav[i]) | uint8_t(wav[i + 1]) << 8));
    }
    EXPECT_EQ(d.samples.size(), expected.size());
    EXPECT_TRUE(d.samples == expected);
    // Guards against an empty success: a silent render would match its own silent WAV.
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](int16_t x) { return x != 0; }));
    // Division by 1600 rounded up, on samples per channel: 48000 give 30 frames, 48001 give 31.
    EXPECT_EQ(d.frames, static_cast<int64_t>((expected.size() / 2 + 1599) / 1600));

    options.videopath = at("song.mp4");
    // The font stays set, so the second run is stereo too; clearing the path keeps it from writing
    // the WAV again.
    options.wavpath.clear();
    ASSERT_EQ(renderrun(options, false, figures), 0);
    const decoded mp4 = decode(at("song.mp4"), {});
    EXPECT_EQ(mp4.audiocodec, "aac");
    EXPECT_EQ(mp4.channels, 2);
}

// MP4 is lossy in both picture and sound, so this test checks the colour tags exactly but the
// pictures by signal-to-noise ratio and the sound by its length.
TEST_F(VideoRun, Mp4IsTaggedH264WithAacAndClose) {
    renderoptions options;
    options.midipath = midi;
    options.fps = 25;
    options.zoom = 2;
    // The upper-case ending also checks that the format is chosen without regard to case.
    options.videopath = at("song.MP4");
    std::map<int64_t, std::string> pictures;
    ASSERT_EQ(runwithpictures(options, dir.string(), pictures), 0);
    const int64_t frames = static_cast<int64_t>(song.size());
    std::set<int64_t> wanted;
    for (const auto& [index, path] : pictures) wanted.insert(index);

    const decoded d = decode(at("song.MP4"), wanted);
    EXPECT_EQ(d.videocodec, "h264");
    EXPECT_EQ(d.audiocodec, "aac");
    EXPECT_EQ(d.pixels, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 960);
    EXPECT_EQ(d.rate.num, 25);
    EXPECT_EQ(d.rate.den, 1);
    EXPECT_EQ(d.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(d.transfer, AVCOL_TRC_BT709);
    EXPECT_EQ(d.matrix, AVCOL_SPC_BT709);
    EXPECT_EQ(d.range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(d.samplerate, 48000);
    EXPECT_EQ(d.channels, 1);
    // Song frames, the position after the end and 25 frames of lead-in. Each lasts 48000 / 25 =
    // 1920 samples, the factor used for the sound below.
    const int64_t count = frames + 1 + 25;
    EXPECT_EQ(d.frames, count);
    // The tolerance is a little over one frame, which lasts 0.04 s at this rate.
    EXPECT_NEAR(d.duration, static_cast<double>(count) / 25, 0.05);
    // The sound lasts as long as the pictures, give or take one AAC frame.
    EXPECT_NEAR(static_cast<double>(d.floatsamples), static_cast<double>(count) * 1920, 1024);
    ASSERT_EQ(d.pictures.size(), 4u);
    for (const auto& [index, path] : pictures) {
        int w = 0, h = 0;
        const std::vector<uint32_t> png = readpng(path, w, h);
        // psnr needs equal sizes; this also stops on a picture that could not be read, since an
        // empty vector does not match a decoded frame.
        ASSERT_EQ(png.size(), d.pictures.at(index).size());
        EXPECT_GE(psnr(png, d.pictures.at(index)), 40.0) << "video frame " << index;
    }
    // Faststart: the index comes before the media data.
    const std::vector<char> bytes = readbytes(at("song.MP4"));
    // Built from a range, so the zero bytes in the file do not end the string and find searches
    // all of it.
    const std::string text(bytes.begin(), bytes.end());
    const size_t moov = text.find("moov"), mdat = text.find("mdat");
    ASSERT_NE(moov, std::string::npos);
    ASSERT_NE(mdat, std::string::npos);
    EXPECT_LT(moov, mdat);
    onlythese({"song.mid", "song.MP4", "at-25.png", "at0.png", "at" + std::to_string(frames / 2) + ".png",
               "at" + std::to_string(frames) + ".png"});
}

// An odd frame size is possible here because the Matroska video is RGB; the 4:2:0 pixels of MP4
// need even sides. The margins are (801 - 640) / 2 = 80 on the left and (603 - 480) / 2 = 61 on
// top, rounded down, so the spare column and row fall to the right and the bottom.
TEST_F(VideoRun, ZoomAndPadFrameTheVideoAsThePictures) {
    renderoptions options;
    options.midipath = midi;
    options.fps = 20;
    options.zoom = 1;
    options.padwidth = 801;
    options.padheight = 603;
    options.videopath = at("song.mkv");
    std::map<int64_t, std::string> pictures;
    ASSERT_EQ(runwithpictures(options, dir.string(), pictures), 0);
    std::set<int64_t> wanted;
    for (const auto& [index, path] : pictures) wanted.insert(index);
    const decoded d = decode(at("song.mkv"), wanted);
    EXPECT_EQ(d.width, 801);
    EXPECT_EQ(d.height, 603);
    for (const auto& [index, path] : pictures) {
        int w = 0, h = 0;
        const std::vector<uint32_t> png = readpng(path, w, h);
        EXPECT_EQ(w, 801);
        EXPECT_EQ(h, 603);
        EXPECT_TRUE(d.pictures.at(index) == png) << index;
        // Black around the picture at (80, 61).
        EXPECT_EQ(png[0], 0u);
        // Pixel (x, y) is at y * 801 + x. The four probes are the frame's corner, then the pixels
        // just left of the picture's top row, just right of its bottom row at (720, 540), and just
        // below its bottom-left corner at (80, 541).
        EXPECT_EQ(png[61 * 801 + 79], 0u);
        EXPECT_EQ(png[(61 + 479) * 801 + 80 + 639 + 1], 0u);
        EXPECT_EQ(png[static_cast<size_t>(61 + 480) * 801 + 80], 0u);
    }
    // The lead-in's idle keyboard: a white key's white at the picture's
    // bottom-left corner.
    EXPECT_EQ(d.pictures.at(0)[static_cast<size_t>(61 + 479) * 801 + 80], 0xFFFFFFu);
}

TEST_F(VideoRun, AnEmptySongGivesTheLeadIn) {
    miditrack t;
    endtrack(t, 0);
    const std::string empty = writefile("empty.mid", midifile(96, {t}));
    renderoptions options;
    options.midipath = empty;
    options.fps = 50;
    options.videopath = at("empty.mp4");
    renderfigures figures;
    ASSERT_EQ(renderrun(options, false, figures), 0);
    EXPECT_EQ(figures.frames, 0u);
    const decoded d = decode(at("empty.mp4"), {});
    // No song frames, 50 of lead-in and the one position after the end.
    EXPECT_EQ(d.frames, 51);
    EXPECT_NEAR(d.duration, 51.0 / 50, 0.05);
}

TEST_F(VideoRun, FailuresLeaveNothingBehind) {
    // A folder that does not exist, and a name that is a folder.
    std::filesystem::create_directories(dir / "taken.mp4");
    // Each path gets new options, so nothing carries over from the run before. Both cases must
    // report the write status, although one fails on a missing parent and the other on an existing
    // folder.
    for (const std::string& path : {at("no/such/folder/out.mp4"), at("taken.mp4")}) {
        renderoptions options;
        options.midipath = midi;
        options.videopath = path;
        renderfigures figures;
        EXPECT_EQ(renderrun(options, false, figures), renderwritestatus) << path;
    }
    // A file the reader refuses keeps the reader's status; nothing written.
    renderoptions options;
    options.midipath = at("missing.mid");
    options.videopath = at("out.mkv");
    renderfigures figures;
    EXPECT_EQ(renderrun(options, false, figures), 3);
    // The folder made above is all that was added: neither out.mkv nor the parents of the first
    // path may have been created.
    onlythese({"song.mid", "taken.mp4"});
}

// "-" is standard output, which gets Matroska written in order (here a
// file, as the shell would redirect it): the same pictures and sound as a
// Matroska file. That file's name holds a colon and starts relative, as
// FFmpeg would read a protocol.
TEST_F(VideoRun, StandardOutputGetsTheMatroskaOfAFile) {
    // The relative name must land in the scratch folder, so the working directory is changed for
    // the one run.
    const std::filesystem::path folder = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    renderoptions options;
    options.midipath = midi;
    options.fps = 25;
    options.zoom = 1;
    options.videopath = "take:1.mkv";
    renderfigures figures;
    const int tofile = renderrun(options, false, figures);
    // Restored before the assertion: a fatal failure returns from the test at once and would leave
    // later tests running in the scratch folder.
    std::filesystem::current_path(folder);
    ASSERT_EQ(tofile, 0);

    options.videopath = "-";
    // The callable's result comes back through withstdoutto, so the render's status is checked
    // here as for a file.
    ASSERT_EQ(withstdoutto(at("stdout.mkv"), [&] { return renderrun(options, false, figures); }), 0);

    const int64_t frames = static_cast<int64_t>(song.size()) + 1 + 25;
    // The start of the lead-in, the first song frame and the last frame of the video.
    const std::set<int64_t> wanted = {0, 25, frames - 1};
    const decoded file = decode(at("take:1.mkv"), wanted);
    const decoded stream = decode(at("stdout.mkv"), wanted);
    EXPECT_EQ(stream.container, "matroska,webm");
    EXPECT_EQ(stream.videocodec, "h264");
    EXPECT_EQ(stream.audiocodec, "flac");
    EXPECT_EQ(file.frames, frames);
    EXPECT_EQ(stream.frames, frames);
    EXPECT_TRUE(stream.pictures == file.pictures);
    EXPECT_EQ(stream.pictures.size(), 3u);
    EXPECT_EQ(stream.samples.size(), static_cast<size_t>(frames) * 1920);
    EXPECT_TRUE(stream.samples == file.samples);
    onlythese({"song.mid", "take:1.mkv", "stdout.mkv"});
}

// A stream (here a socket; FIFOs and devices are tried by outputs_e2e.sh)
// takes Matroska whatever its name, but never MP4, which goes back to
// finish its file: refused at the command line.
TEST_F(VideoRun, Mp4IsRefusedForAStream) {
    // The sockets stay open until the checks are done. Nothing connects to them or renders into
    // them; the test only asks which format is chosen and what the parser says.
    std::vector<int> sockets;
    for (const char* name : {"live.mp4", "live"}) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = at(name);
        // Strictly less, because the copy below includes the terminating zero, which has to fit in
        // sun_path as well.
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        sockets.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
        // Binding is what creates the socket's entry in the file system, so that the path names a
        // stream when it is examined.
        ASSERT_EQ(bind(sockets.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    // The name alone settles this one, socket or not; turning it down is left to
    // parserenderoptions. The name without an ending gets Matroska because it is a socket; an
    // ordinary name without one is an unknown format, as VideoOptions checks.
    EXPECT_EQ(videoformatof(at("live.mp4")), videomp4);
    EXPECT_EQ(videoformatof(at("live")), videomkv);
    EXPECT_EQ(videoformatof("-"), videomkv);
    // Held in a variable because the argument array keeps the pointer from c_str().
    const std::string live = at("live.mp4");
    const char* refused[] = {"kravik-render", "--video", live.c_str(), "a.mid"};
    renderoptions options;
    EXPECT_NE(
        parserenderoptions(4, refused, options)
            .find("which takes bytes only in order, and MP4 goes back to finish its file: write Matroska to it instead "
                  "(a name ending in .mkv, or - for standard output)"),
        std::string::npos);
    const std::string plain = at("live");
    const char* accepted[] = {"kravik-render", "--video", plain.c_str(), "a.mid"};
    EXPECT_EQ(parserenderoptions(4, accepted, options), "");
    for (int s : sockets) close(s);
}

// One command line and its expected outcome; the program name is left out of args and added by the
// loop.
struct parsecase {
    std::vector<const char*> args;
    const char* error;  // "" when accepted, else a part of the message
};

// The H.264 rate limits are level 6.2's 16,711,680 macroblocks a second divided by the frame's
// 16x16 blocks, rounded down: 1280x960 has 80 * 60 = 4800, giving 3481; 1920x1080 has 120 * 68 =
// 8160, giving 2048; zoom 8 is 5120x3840 with 76800, giving 217. So a larger pad or zoom lowers
// the rate that is accepted.
TEST(VideoOptions, FormatsRatesAndSizes) {
    const parsecase cases[] = {
        {{"--video", "a.mp4", "a.mid"}, ""},
        {{"--video=a.MKV", "--zoom", "8", "a.mid"}, ""},
        {{"--video", "a.mkv", "--lossless", "-r", "1000", "a.mid"}, ""},
        {{"--video", "a.mp4", "--pad", "1920x1080", "-r", "2000", "a.mid"}, ""},
        {{"--video", "a.mp4", "--pad", "1920x1080", "-r", "2400", "a.mid"}, "at most 2048 frames per second"},
        {{"--video", "a.avi", "a.mid"}, "unknown format: name it .mp4 (H.264 video and AAC sound"},
        {{"--video", "mp4", "a.mid"}, "unknown format"},
        {{"--video", "dir.mp4/a", "a.mid"}, "unknown format"},
        {{"--video", "a.mp4", "--lossless", "a.mid"}, "--lossless writes a Matroska file"},
        {{"--lossless", "a.mid"}, "--lossless needs --video"},
        {{"--video", "a.mkv", "-r", "1200", "a.mid"}, "Matroska carries at most 1000 frames per second"},
        {{"--video", "a.mp4", "-r", "4000", "a.mid"}, "H.264 at 1280x960 carries at most 3481 frames per second"},
        {{"--video", "a.mp4", "--zoom", "8", "-r", "240", "a.mid"}, "at most 217 frames per second"},
        {{"--video", "a.mp4", "--pad", "1281x960", "a.mid"}, "needs an even width and height"},
        {{"--video", "a.mkv", "--pad", "1281x961", "a.mid"}, ""},
        {{"--video", "a.mp4", "--pad", "1920x959", "a.mid"}, "the frame must hold the video picture of 1280x960"},
        {{"--png", "0=a.png", "--pad", "639x480", "a.mid"}, "must hold the picture of 640x480 (zoom 1)"},
        {{"--png", "0=a.png", "--pad", "640x480", "a.mid"}, ""},
        {{"--pad", "1920x", "a.mid"}, "--pad '1920x' refused"},
        {{"--pad", "8193x100", "a.mid"}, "refused"},
        {{"--pad", "+10x10", "a.mid"}, "refused"},
        {{"--zoom", "0", "a.mid"}, "zoom '0' refused"},
        {{"--zoom", "9", "a.mid"}, "zoom '9' refused"},
        {{"--video=", "a.mid"}, "--video needs a file name"},
        {{"--video", "-", "-r", "1000", "a.mid"}, ""},
        {{"--video", "-", "-r", "1200", "a.mid"}, "Matroska carries at most 1000 frames per second"},
        {{"--video", "-", "-o", "-", "a.mid"}, "only one kind of output can go to standard output"},
        {{"--video", "-", "--png", "0=-", "a.mid"}, "only one kind of output can go to standard output"},
        {{"-o", "-", "--png", "0=-", "a.mid"}, "only one kind of output can go to standard output"},
        {{"--png", "0=-", "--png", "1=-", "a.mid"}, ""},
        {{"-o", "-", "--json", "a.mid"}, "--json prints to standard output"},
        {{"--png", "0=-", "--json", "a.mid"}, "--json prints to standard output"},
    };
    for (const parsecase& c : cases) {
        std::vector<const char*> argv = {"kravik-render"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // New for each case, so an option set by one command line cannot affect the next.
        renderoptions options;
        const std::string error = parserenderoptions(static_cast<int>(argv.size()), argv.data(), options);
        std::string shown;
        for (const char* a : c.args) shown += std::string(" ") + a;
        // An accepted line must give exactly an empty message. This cannot go through find, which
        // reports an empty text as found in any message.
        if (*c.error == 0) {
            EXPECT_EQ(error, "") << shown;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << "args:" << shown << " gave: " << error;
        }
    }
    // Pictures and video in one command share the pad but not the zoom: with none given, 640x480
    // pictures and a 1280x960 video are both placed in the 1920x1080 frame.
    renderoptions options;
    const char* argv[] = {"kravik-render", "--video", "v.mp4", "--png", "0=a.png", "--pad", "1920x1080", "a.mid"};
    ASSERT_EQ(parserenderoptions(8, argv, options), "");
    EXPECT_EQ(picturezoom(options), 1);
    EXPECT_EQ(videozoom(options), 2);
    EXPECT_EQ(options.padwidth, 1920);
    EXPECT_EQ(options.padheight, 1080);
}

}  // namespace
