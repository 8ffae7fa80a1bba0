// The video of the playback view with its sound, through FFmpeg's
// libraries. Two threads: a drawing thread renders each frame, scales it
// and converts its colours into one of a few frame buffers; the calling
// thread encodes the sound, hands the frames to the video encoder (which
// runs threads of its own) and writes the packets. The buffers bound the
// memory: the drawing thread waits while all are full.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "core/atomicfile.h"
#include "core/globals.h"
#include "core/message.h"
#include "render/picture.h"
#include "render/soundfont.h"
#include "render/video.h"
#include "screens/imagerender.h"
#include "song/wav.h"

namespace {

using videoclock = std::chrono::steady_clock;

// The encoder settings, also those the benchmark gives FFmpeg's
// command-line encoder. The fastest preset: the pictures are flat colours
// that it codes well, and on two cores a slower one falls below four times
// real time at 1280x960.
constexpr const char* x264preset = "ultrafast";
constexpr const char* x264crf = "18";
constexpr int64_t aacbitrate = 192000;

// Frame buffers between the drawing thread and the encoder.
constexpr int64_t framebuffers = 16;

std::string averror(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// One video file being written.
struct videowriter {
    std::string path;  // the name given, for messages
    atomicfile output;
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVStream* videostream = nullptr;
    AVCodecContext* audio = nullptr;
    AVStream* audiostream = nullptr;
    AVFrame* audioframe = nullptr;
    AVPacket* packet = nullptr;
    bool headerwritten = false;
    std::string error;  // the first failure
    // Sound: the lead-in's silence, then the song.
    uint64_t leadsamples = 0;
    uint64_t totalsamples = 0;
    uint64_t samplesdone = 0;
    std::vector<uint8_t> samplebytes;
};

bool fail(videowriter& w, const std::string& what, int code) {
    if (w.error.empty()) w.error = what + ": " + averror(code);
    return false;
}

void closewriter(videowriter& w) {
    avcodec_free_context(&w.video);
    avcodec_free_context(&w.audio);
    av_frame_free(&w.audioframe);
    av_packet_free(&w.packet);
    if (w.format) {
        if (w.format->pb) avio_closep(&w.format->pb);
        avformat_free_context(w.format);
        w.format = nullptr;
    }
}

// Whether a stop signal has arrived: FFmpeg's file and pipe writes ask
// before each write, so that the trailer (which rewrites the whole MP4 file
// to put its index in front) ends promptly too.
int stopasked(void*) { return outputstop.load() != 0 ? 1 : 0; }

bool stopped(videowriter& w) {
    if (outputstop.load() == 0) return false;
    if (w.error.empty()) w.error = "stopped";
    return true;
}

// Sends what the encoder has ready to the file.
bool drain(videowriter& w, AVCodecContext* codec, AVStream* stream) {
    for (;;) {
        if (stopped(w)) return false;
        const int r = avcodec_receive_packet(codec, w.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return fail(w, "encoding", r);
        // Every picture lasts one frame; the container needs it to give
        // the last one its time.
        if (codec->codec_type == AVMEDIA_TYPE_VIDEO && w.packet->duration == 0) w.packet->duration = 1;
        av_packet_rescale_ts(w.packet, codec->time_base, stream->time_base);
        w.packet->stream_index = stream->index;
        const int written = av_interleaved_write_frame(w.format, w.packet);
        if (written < 0) return fail(w, "writing", written);
    }
}

bool encode(videowriter& w, AVCodecContext* codec, AVStream* stream, const AVFrame* frame) {
    const int r = avcodec_send_frame(codec, frame);
    if (r < 0) return fail(w, "encoding", r);
    return drain(w, codec, stream);
}

// Encodes the sound up to sample upto (whole encoder frames, and the last
// short one once upto is the end).
bool encodeaudio(videowriter& w, uint64_t upto) {
    const uint64_t framesize = static_cast<uint64_t>(w.audio->frame_size);
    while (w.samplesdone < upto && (upto - w.samplesdone >= framesize || upto == w.totalsamples)) {
        const uint64_t n = std::min(framesize, w.totalsamples - w.samplesdone);
        w.audioframe->nb_samples = static_cast<int>(n);
        const int r = av_frame_make_writable(w.audioframe);
        if (r < 0) return fail(w, "sound", r);
        // Mono square waves, or the SoundFont's stereo (left, right).
        const uint64_t channels = fontsound ? 2 : 1;
        w.samplebytes.assign(2 * channels * n, 0);
        const uint64_t first = w.samplesdone;
        if (first + n > w.leadsamples) {
            const uint64_t from = std::max(first, w.leadsamples);
            uint8_t* into = w.samplebytes.data() + 2 * channels * (from - first);
            const size_t count = static_cast<size_t>(first + n - from);
            if (fontsound) {
                fontsamples16le(count, into);
            } else {
                songsamples16le(from - w.leadsamples, count, into);
            }
        }
        if (w.audio->sample_fmt == AV_SAMPLE_FMT_S16) {
            std::memcpy(w.audioframe->data[0], w.samplebytes.data(), 2 * channels * n);
        } else {
            for (uint64_t c = 0; c < channels; ++c) {
                float* out = reinterpret_cast<float*>(w.audioframe->data[c]);
                for (uint64_t i = 0; i < n; ++i) {
                    const uint64_t at = 2 * (channels * i + c);
                    const int16_t s = static_cast<int16_t>(w.samplebytes[at] | w.samplebytes[at + 1] << 8);
                    out[i] = static_cast<float>(s) / 32768.0f;
                }
            }
        }
        w.audioframe->pts = static_cast<int64_t>(first);
        if (!encode(w, w.audio, w.audiostream, w.audioframe)) return false;
        w.samplesdone += n;
    }
    return true;
}

AVStream* addstream(videowriter& w, AVCodecContext* codec, AVDictionary** settings) {
    if (w.format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int r = avcodec_open2(codec, codec->codec, settings);
    if (r < 0) {
        fail(w, std::string("opening the ") + codec->codec->name + " encoder", r);
        return nullptr;
    }
    AVStream* stream = avformat_new_stream(w.format, nullptr);
    if (!stream) {
        fail(w, "adding a stream", AVERROR(ENOMEM));
        return nullptr;
    }
    r = avcodec_parameters_from_context(stream->codecpar, codec);
    if (r < 0) {
        fail(w, "adding a stream", r);
        return nullptr;
    }
    stream->time_base = codec->time_base;
    return stream;
}

AVCodecContext* newencoder(videowriter& w, const char* name) {
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (!codec) {
        w.error = std::string("this FFmpeg has no ") + name + " encoder";
        return nullptr;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) fail(w, "encoder", AVERROR(ENOMEM));
    return context;
}

// Opens the encoders and the file (under its temporary name) and writes
// the header.
bool openwriter(videowriter& w, const renderoptions& options, const picturegeometry& g, bool lossless) {
    const videoformat format = videoformatof(options.videopath);
    int r = avformat_alloc_output_context2(&w.format, nullptr, format == videomkv ? "matroska" : "mp4", nullptr);
    if (r < 0) return fail(w, "container", r);

    // Video.
    w.video = newencoder(w, lossless ? "libx264rgb" : "libx264");
    if (!w.video) return false;
    w.video->width = g.framewidth;
    w.video->height = g.frameheight;
    w.video->time_base = AVRational{1, framerate};
    w.video->framerate = AVRational{framerate, 1};
    w.video->sample_aspect_ratio = AVRational{1, 1};
    AVDictionary* settings = nullptr;
    if (lossless) {
        // The pixels as drawn, 0x00RRGGBB, sRGB, coded without loss (H.264
        // in RGB at quantiser 0); a key frame every second, so that an
        // editor finds any frame quickly.
        w.video->pix_fmt = AV_PIX_FMT_0RGB32;
        w.video->color_primaries = AVCOL_PRI_BT709;
        w.video->color_trc = AVCOL_TRC_IEC61966_2_1;
        w.video->colorspace = AVCOL_SPC_RGB;
        w.video->color_range = AVCOL_RANGE_JPEG;
        w.video->gop_size = framerate;
        av_dict_set(&settings, "preset", x264preset, 0);
        av_dict_set(&settings, "qp", "0", 0);
    } else {
        w.video->pix_fmt = AV_PIX_FMT_YUV420P;
        w.video->color_primaries = AVCOL_PRI_BT709;
        w.video->color_trc = AVCOL_TRC_BT709;
        w.video->colorspace = AVCOL_SPC_BT709;
        w.video->color_range = AVCOL_RANGE_MPEG;
        w.video->chroma_sample_location = AVCHROMA_LOC_CENTER;
        av_dict_set(&settings, "preset", x264preset, 0);
        av_dict_set(&settings, "crf", x264crf, 0);
    }
    w.videostream = addstream(w, w.video, &settings);
    av_dict_free(&settings);
    if (!w.videostream) return false;
    // The constant rate, which Matroska keeps beside its millisecond times.
    w.videostream->avg_frame_rate = w.video->framerate;
    w.videostream->r_frame_rate = w.video->framerate;

    // Sound: 48 kHz mono.
    w.audio = newencoder(w, lossless ? "flac" : "aac");
    if (!w.audio) return false;
    w.audio->sample_rate = 48000;
    w.audio->time_base = AVRational{1, 48000};
    av_channel_layout_default(&w.audio->ch_layout, fontsound ? 2 : 1);
    w.audio->sample_fmt = lossless ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLTP;
    if (!lossless) w.audio->bit_rate = aacbitrate;
    w.audiostream = addstream(w, w.audio, nullptr);
    if (!w.audiostream) return false;

    w.audioframe = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.audioframe || !w.packet) return fail(w, "memory", AVERROR(ENOMEM));
    w.audioframe->format = w.audio->sample_fmt;
    w.audioframe->sample_rate = 48000;
    av_channel_layout_copy(&w.audioframe->ch_layout, &w.audio->ch_layout);
    w.audioframe->nb_samples = w.audio->frame_size;
    r = av_frame_get_buffer(w.audioframe, 0);
    if (r < 0) return fail(w, "memory", r);

    // The output. A file FFmpeg writes by name (the MP4 muxer reads it back
    // to move its index to the front), so the temporary file is opened again
    // ("file:": a name with a colon is no protocol); the handle kept open
    // syncs it at the end. A stream FFmpeg writes through its descriptor,
    // in order: Matroska then leaves out what it would go back to fill in.
    if (!atomicopen(options.videopath.c_str(), w.output)) {
        w.error = "cannot create the file: " + outputerrortext(outputerror);
        return false;
    }
    const std::string url =
        w.output.stream ? "pipe:" + std::to_string(fileno(w.output.file)) : "file:" + w.output.temporary;
    w.format->url = av_strdup(url.c_str());
    w.format->interrupt_callback = AVIOInterruptCB{stopasked, nullptr};
    // The same song gives the same Matroska bytes (no random identifiers).
    if (format == videomkv) w.format->flags |= AVFMT_FLAG_BITEXACT;
    r = avio_open2(&w.format->pb, url.c_str(), AVIO_FLAG_WRITE, &w.format->interrupt_callback, nullptr);
    if (r < 0) return fail(w, "opening the file", r);
    AVDictionary* muxing = nullptr;
    if (format == videomp4) av_dict_set(&muxing, "movflags", "+faststart", 0);
    r = avformat_write_header(w.format, &muxing);
    av_dict_free(&muxing);
    if (r < 0) return fail(w, "writing the header", r);
    w.headerwritten = true;
    return true;
}

// The frame buffers and the hand-over between the two threads: frame i
// goes in buffer i % framebuffers; drawn counts the frames ready, taken
// those the encoder has received.
struct framering {
    std::vector<AVFrame*> frames;
    std::mutex lock;
    std::condition_variable changed;
    int64_t drawn = 0;
    int64_t taken = 0;
    bool stop = false;    // the encoder gives up: the drawing thread ends
    bool failed = false;  // the drawing thread could not get a buffer
};

void drawframes(framering& ring, int64_t count, const picturegeometry& g, bool lossless) {
    yuvscratch scratch;
    for (int64_t i = 0; i < count; ++i) {
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] { return ring.stop || i - ring.taken < framebuffers; });
            if (ring.stop) return;
        }
        AVFrame* frame = ring.frames[static_cast<size_t>(i % framebuffers)];
        // A buffer the encoder still holds is replaced by a new one.
        if (av_frame_make_writable(frame) < 0) {
            std::lock_guard<std::mutex> guard(ring.lock);
            ring.failed = true;
            ring.changed.notify_all();
            return;
        }
        imagerender(static_cast<int32_t>(i - framerate));
        if (lossless) {
            composepicture(bitmapdata.data(), g, reinterpret_cast<uint32_t*>(frame->data[0]), frame->linesize[0] / 4);
        } else {
            picturetoyuv420(bitmapdata.data(), g, scratch, frame->data[0], frame->linesize[0], frame->data[1],
                            frame->linesize[1], frame->data[2], frame->linesize[2]);
        }
        frame->pts = i;
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.drawn = i + 1;
        ring.changed.notify_all();
    }
}

double secondssince(videoclock::time_point start) {
    return std::chrono::duration<double>(videoclock::now() - start).count();
}

void showprogress(int64_t done, int64_t total, double elapsed) {
    const double seconds = static_cast<double>(done) / framerate;
    const double factor = elapsed > 0 ? seconds / elapsed : 0.0;
    std::string left = "--:--";
    if (done > 0 && elapsed > 0) left = clocktext(elapsed * static_cast<double>(total - done) / done);
    printerror("\r\033[Kvideo: %lld of %lld frames (%.1f%%), %.2fx real time, %s left", static_cast<long long>(done),
               static_cast<long long>(total), 100.0 * static_cast<double>(done) / static_cast<double>(total), factor,
               left.c_str());
}

// Encodes every frame and the sound; false on a failure or a stop signal.
bool encodeall(videowriter& w, const picturegeometry& g, bool lossless, bool progress) {
    // Frame i shows position i - framerate: the lead-in, the song's frames
    // and the idle view after its end, as many frames as the sound lasts.
    w.leadsamples = static_cast<uint64_t>(framerate) * static_cast<uint64_t>(sampleframe);
    w.totalsamples = w.leadsamples + (fontsound ? fontsamplecount() : songsamplecount());
    const int64_t count = static_cast<int64_t>((w.totalsamples + sampleframe - 1) / sampleframe);

    framering ring;
    for (int64_t i = 0; i < framebuffers; ++i) {
        AVFrame* frame = av_frame_alloc();
        if (!frame) break;
        ring.frames.push_back(frame);
        frame->format = w.video->pix_fmt;
        frame->width = g.framewidth;
        frame->height = g.frameheight;
        if (av_frame_get_buffer(frame, 0) < 0) break;
    }
    bool ok = ring.frames.size() == static_cast<size_t>(framebuffers) && ring.frames.back()->buf[0] != nullptr;
    if (!ok) fail(w, "memory", AVERROR(ENOMEM));

    std::thread drawing;
    if (ok) drawing = std::thread(drawframes, std::ref(ring), count, std::cref(g), lossless);
    const videoclock::time_point start = videoclock::now();
    videoclock::time_point shown = start;
    for (int64_t i = 0; ok && i < count; ++i) {
        {
            std::unique_lock<std::mutex> guard(ring.lock);
            ring.changed.wait(guard, [&] { return ring.failed || ring.drawn > i; });
            if (ring.failed) {
                ok = fail(w, "memory", AVERROR(ENOMEM));
                break;
            }
        }
        if (stopped(w)) {
            ok = false;
            break;
        }
        const uint64_t upto = std::min(w.totalsamples, static_cast<uint64_t>(i + 1) * sampleframe);
        ok = encodeaudio(w, upto) &&
             encode(w, w.video, w.videostream, ring.frames[static_cast<size_t>(i % framebuffers)]);
        {
            std::lock_guard<std::mutex> guard(ring.lock);
            ring.taken = i + 1;
            ring.changed.notify_all();
        }
        if (progress && std::chrono::duration<double>(videoclock::now() - shown).count() >= 0.1) {
            shown = videoclock::now();
            showprogress(i + 1, count, secondssince(start));
        }
    }
    {
        std::lock_guard<std::mutex> guard(ring.lock);
        ring.stop = true;
        ring.changed.notify_all();
    }
    if (drawing.joinable()) drawing.join();
    for (AVFrame*& frame : ring.frames) av_frame_free(&frame);
    if (progress) {
        printerror("\r\033[K");
    }
    if (!ok) return false;
    // The rest of the sound, then what the encoders hold back (drain asks
    // for a stop signal between packets).
    return encodeaudio(w, w.totalsamples) && encode(w, w.video, w.videostream, nullptr) &&
           encode(w, w.audio, w.audiostream, nullptr);
}

}  // namespace

std::string loadvideo() { return ""; }

int writevideo(const renderoptions& options, bool progress) {
    av_log_set_level(AV_LOG_ERROR);
    const bool lossless = videoformatof(options.videopath) == videomkv;
    const int32_t zoom = videozoom(options);
    const picturegeometry g = makegeometry(zoom, options.padwidth, options.padheight);

    videowriter w;
    w.path = options.videopath;
    bool ok = openwriter(w, options, g, lossless) && encodeall(w, g, lossless, progress);
    if (ok && !stopped(w)) {
        const int r = av_write_trailer(w.format);
        if (r < 0) ok = fail(w, "finishing the file", r);
    }
    if (stopped(w)) ok = false;
    if (w.format && w.format->pb) {
        const int r = avio_closep(&w.format->pb);
        if (ok && r < 0) ok = fail(w, "closing the file", r);
    }
    closewriter(w);
    if (ok && !atomiccommit(w.output)) {
        ok = false;
        w.error = "cannot complete the file: " + outputerrortext(outputerror);
    }
    if (!ok) {
        atomicabort(w.output);
        if (outputstop.load() == 0) {
            printerror("kravik-render: %s: cannot write the video: %s\n", options.videopath.c_str(), w.error.c_str());
        }
        return renderwritestatus;
    }
    return 0;
}
