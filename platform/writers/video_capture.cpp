#include "platform/writers/video_capture.h"

#include "platform/writers/render.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

struct format_deleter {
    void operator()(AVFormatContext* f) const
    {
        // The I/O context is ours (custom I/O): the format leaves it alone.
        if (f->pb) {
            av_freep(&f->pb->buffer);
            avio_context_free(&f->pb);
        }
        avformat_free_context(f);
    }
};
struct codec_deleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct frame_deleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct packet_deleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct scaler_deleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

std::string av_message(int code)
{
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

bool ends_with(const std::string& name, std::string_view end)
{
    if (name.size() < end.size())
        return false;
    return std::equal(end.begin(), end.end(), name.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// Which source pixel each output pixel shows: whole factors where they fit,
// else nearest pixels (text's 2.5 columns a pixel: 3 and 2 in turn).
std::vector<int> nearest_map(int source, int out)
{
    std::vector<int> map(static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i)
        map[static_cast<std::size_t>(i)] = static_cast<int>(static_cast<std::int64_t>(i) * source / out);
    return map;
}

} // namespace

bool capture_kind_of(const std::string& path, capture_kind& kind, std::string& error)
{
    if (ends_with(path, ".mkv")) {
        kind = capture_kind::master;
        return true;
    }
    if (ends_with(path, ".mp4")) {
        kind = capture_kind::upload;
        return true;
    }
    error = "--capture needs FILE.mkv (the lossless master) or FILE.mp4 (the upload copy), not " + printable_name(path);
    return false;
}

struct video_capture::impl {
    capture_kind kind = capture_kind::master;
    capture_settings settings;
    std::string name;
    std::unique_ptr<output_file> file;
    std::unique_ptr<AVFormatContext, format_deleter> format;
    std::unique_ptr<AVCodecContext, codec_deleter> codec;
    std::unique_ptr<AVFrame, frame_deleter> frame; // the held picture, as the encoder takes it
    std::unique_ptr<AVPacket, packet_deleter> packet;
    std::unique_ptr<AVPacket, packet_deleter> last_packet; // the master's held picture, encoded
    std::unique_ptr<SwsContext, scaler_deleter> scaler;
    AVStream* stream = nullptr;

    indexed_screen screen;
    picture_key key, held_key;
    std::vector<std::uint32_t> row, scaled;
    std::vector<int> columns_320, columns_640, rows_200, rows_400;

    bool holding = false;
    bool held_encoded = false;
    std::int64_t first_refresh = -1;
    std::int64_t held_refresh = 0; // the last refresh known to show the held picture, from the first
    std::int64_t next_frame = 0;   // output frames written
    std::int64_t encoded = 0;
    bool failed = false;
    std::string failure;

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report = started;
    bool reported = false;

    bool fail(const std::string& why)
    {
        if (!failed)
            failure = why;
        failed = true;
        return false;
    }

    // The refresh (from the first) whose picture output frame k shows: the
    // one on the screen at k's instant.
    std::int64_t refresh_of_frame(std::int64_t k) const { return k * refreshes_per_second / settings.rate; }

    void render(const pc_state& state, std::int64_t now_us);
    void render_master();
    void render_upload();
    bool write_packets();
    bool emit_until(std::int64_t refresh);
    bool encode_held();
    void report(bool last);
};

void video_capture::impl::render(const pc_state& state, std::int64_t now_us)
{
    render_indexed_screen(state, now_us, screen);
    // The encoder may still hold the frame it was given last.
    if (const int code = av_frame_make_writable(frame.get()); code < 0) {
        fail("cannot keep the picture: " + av_message(code));
        return;
    }
    if (kind == capture_kind::master)
        render_master();
    else
        render_upload();
}

void video_capture::impl::render_master()
{
    const bool doubled = screen.width != master_width;
    for (int y = 0; y < screen.height; ++y) {
        const std::uint8_t* in = &screen.indices[static_cast<std::size_t>(y * screen.width)];
        if (doubled) {
            for (int x = 0; x < screen.width; ++x)
                row[static_cast<std::size_t>(2 * x)] = row[static_cast<std::size_t>(2 * x + 1)] = screen.palette[in[x]];
        } else {
            for (int x = 0; x < screen.width; ++x)
                row[static_cast<std::size_t>(x)] = screen.palette[in[x]];
        }
        // 0x00RRGGBB in memory order is the encoder's BGR0 on a little-endian host.
        for (int copy = 0; copy < (doubled ? 2 : 1); ++copy)
            std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>((doubled ? 2 * y + copy : y) * frame->linesize[0]),
                        row.data(), master_width * sizeof(std::uint32_t));
    }
}

void video_capture::impl::render_upload()
{
    const bool text = screen.width != screen_width;
    const std::vector<int>& columns = text ? columns_640 : columns_320;
    const std::vector<int>& rows = text ? rows_400 : rows_200;
    for (int y = 0; y < upload_height; ++y) {
        std::uint32_t* out = &scaled[static_cast<std::size_t>(y) * upload_width];
        if (y > 0 && rows[static_cast<std::size_t>(y)] == rows[static_cast<std::size_t>(y - 1)]) {
            std::memcpy(out, out - upload_width, upload_width * sizeof(std::uint32_t));
            continue;
        }
        const std::uint8_t* in =
            &screen.indices[static_cast<std::size_t>(rows[static_cast<std::size_t>(y)] * screen.width)];
        for (int x = 0; x < upload_width; ++x)
            out[x] = screen.palette[in[columns[static_cast<std::size_t>(x)]]];
    }
    const std::uint8_t* planes[1] = {reinterpret_cast<const std::uint8_t*>(scaled.data())};
    const int strides[1] = {upload_width * static_cast<int>(sizeof(std::uint32_t))};
    sws_scale(scaler.get(), planes, strides, 0, upload_height, frame->data, frame->linesize);
}

// Everything the encoder has ready goes to the file; the master keeps the
// last packet, to repeat for a picture that stays.
bool video_capture::impl::write_packets()
{
    for (;;) {
        const int code = avcodec_receive_packet(codec.get(), packet.get());
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return true;
        if (code < 0)
            return fail("cannot encode: " + av_message(code));
        if (kind == capture_kind::master) {
            av_packet_unref(last_packet.get());
            av_packet_ref(last_packet.get(), packet.get());
        }
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (const int written = av_interleaved_write_frame(format.get(), packet.get()); written < 0)
            return fail("cannot write: " + av_message(written));
    }
}

bool video_capture::impl::encode_held()
{
    frame->pts = next_frame;
    if (const int code = avcodec_send_frame(codec.get(), frame.get()); code < 0)
        return fail("cannot encode: " + av_message(code));
    ++encoded;
    return write_packets();
}

// Writes the held picture for every output frame whose instant falls
// before `refresh`: the master encodes it once and repeats the packet (FFV1
// frames stand alone), the upload copy hands it to H.264 again, which
// codes a picture that stays in a few bytes.
bool video_capture::impl::emit_until(std::int64_t refresh)
{
    while (!failed && refresh_of_frame(next_frame) < refresh) {
        if (kind == capture_kind::upload || !held_encoded) {
            if (!encode_held())
                return false;
            held_encoded = true;
        } else {
            av_packet_ref(packet.get(), last_packet.get());
            packet->pts = packet->dts = next_frame;
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (const int written = av_interleaved_write_frame(format.get(), packet.get()); written < 0)
                return fail("cannot write: " + av_message(written));
        }
        ++next_frame;
        if ((next_frame & 127) == 0)
            report(false);
    }
    return !failed;
}

void video_capture::impl::report(bool last)
{
    if (!settings.progress)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && now - last_report < std::chrono::seconds(1))
        return;
    if (last && !reported)
        return; // a short run says nothing
    last_report = now;
    reported = true;
    const double host = std::chrono::duration<double>(now - started).count();
    const double captured = static_cast<double>(next_frame) / settings.rate;
    std::fprintf(stderr, "\rcapture: %.1f s captured, %.1fx real time%s", captured, host > 0 ? captured / host : 0.0,
                 last ? "\n" : "");
}

namespace {

// libavformat writes through the output file, which keeps its rules.
int write_to_file(void* opaque, std::uint8_t* bytes, int size)
{
    auto& self = *static_cast<video_capture::impl*>(opaque);
    if (const std::string why =
            self.file->write({reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)});
        !why.empty()) {
        self.fail(why);
        return AVERROR(EIO);
    }
    return size;
}

std::int64_t seek_in_file(void* opaque, std::int64_t offset, int whence)
{
    auto& self = *static_cast<video_capture::impl*>(opaque);
    const int fd = self.file->fd();
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

} // namespace

std::unique_ptr<video_capture> video_capture::open(const std::string& path, std::string& error,
                                                   std::span<const file_id> keep, capture_settings settings)
{
    // The encoders' own reports (x264's statistics) are not the program's output.
    av_log_set_level(AV_LOG_ERROR);
    auto self = std::make_unique<impl>();
    if (!capture_kind_of(path, self->kind, error))
        return nullptr;
    if (settings.rate != 70 && settings.rate != 60) {
        error = "--capture-rate is 70 (every refresh) or 60, not " + std::to_string(settings.rate);
        return nullptr;
    }
    self->settings = settings;
    self->name = printable_name(path);
    const bool master = self->kind == capture_kind::master;
    const auto cannot = [&](const std::string& why) {
        error = "cannot capture to " + self->name + ": " + why;
        return nullptr;
    };

    const AVCodec* codec = master ? avcodec_find_encoder(AV_CODEC_ID_FFV1) : avcodec_find_encoder_by_name("libx264");
    if (!codec)
        codec = master ? nullptr : avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec)
        return cannot(master ? "this libavcodec has no FFV1 encoder" : "this libavcodec has no H.264 encoder");
    self->codec.reset(avcodec_alloc_context3(codec));
    self->frame.reset(av_frame_alloc());
    self->packet.reset(av_packet_alloc());
    self->last_packet.reset(av_packet_alloc());
    if (!self->codec || !self->frame || !self->packet || !self->last_packet)
        return cannot("out of memory");

    AVCodecContext& c = *self->codec;
    c.width = master ? master_width : upload_width;
    c.height = master ? master_height : upload_height;
    c.time_base = {1, settings.rate};
    c.framerate = {settings.rate, 1};
    c.thread_count = 2;
    if (master) {
        // BGR0 is 0x00RRGGBB as the renderer writes it; FFV1 keeps it exactly.
        c.pix_fmt = AV_PIX_FMT_BGR0;
        // 640 x 400 shown at 4:3: pixels 5 wide to 6 high.
        c.sample_aspect_ratio = {5, 6};
        c.gop_size = 1;
        c.thread_type = FF_THREAD_SLICE;
        // Version 3 codes slices on their own, so both cores encode one picture;
        // the Golomb-Rice coder is the faster one.
        // (The version and the slices are the codec context's, not FFV1's options.)
        c.level = 3;
        c.slices = 4;
        av_opt_set_int(c.priv_data, "coder", 0, 0);
        av_opt_set_int(c.priv_data, "context", 0, 0);
    } else {
        c.pix_fmt = AV_PIX_FMT_YUV420P;
        c.sample_aspect_ratio = {1, 1};
        c.gop_size = 2 * settings.rate; // a key frame every 2 s, for seeking in a player
        c.colorspace = AVCOL_SPC_BT709;
        c.color_primaries = AVCOL_PRI_BT709;
        c.color_trc = AVCOL_TRC_BT709;
        c.color_range = AVCOL_RANGE_MPEG;
        // Measured on the pack: ultrafast is three times veryfast's speed and
        // keeps hard edges better (2 dB more, no deblocking), for 1.65x the bytes.
        av_opt_set(c.priv_data, "preset", "ultrafast", 0);
        av_opt_set(c.priv_data, "crf", "16", 0);
        av_opt_set(c.priv_data, "profile", "high", 0);
    }

    AVFormatContext* raw_format = nullptr;
    if (avformat_alloc_output_context2(&raw_format, nullptr, master ? "matroska" : "mp4", nullptr) < 0 || !raw_format)
        return cannot("this libavformat cannot write " + std::string(master ? "Matroska" : "MP4"));
    self->format.reset(raw_format);
    if (self->format->oformat->flags & AVFMT_GLOBALHEADER)
        c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int code = avcodec_open2(&c, codec, nullptr); code < 0)
        return cannot(av_message(code));

    self->frame->format = c.pix_fmt;
    self->frame->width = c.width;
    self->frame->height = c.height;
    if (const int code = av_frame_get_buffer(self->frame.get(), 0); code < 0)
        return cannot(av_message(code));
    if (master) {
        self->row.resize(master_width);
    } else {
        self->scaled.resize(static_cast<std::size_t>(upload_width) * upload_height);
        self->columns_320 = nearest_map(screen_width, upload_width);
        self->columns_640 = nearest_map(master_width, upload_width);
        self->rows_200 = nearest_map(screen_height, upload_height);
        self->rows_400 = nearest_map(master_height, upload_height);
        // Only the colours change here (the size is already the copy's).
        self->scaler.reset(sws_getContext(upload_width, upload_height, AV_PIX_FMT_BGR0, upload_width, upload_height,
                                          AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr,
                                          nullptr));
        if (!self->scaler)
            return cannot("no colour conversion to 4:2:0");
        sws_setColorspaceDetails(self->scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }

    self->stream = avformat_new_stream(self->format.get(), nullptr);
    if (!self->stream)
        return cannot("out of memory");
    self->stream->time_base = c.time_base;
    self->stream->avg_frame_rate = c.framerate;
    self->stream->sample_aspect_ratio = c.sample_aspect_ratio;
    if (const int code = avcodec_parameters_from_context(self->stream->codecpar, &c); code < 0)
        return cannot(av_message(code));

    self->file = output_file::open(path, keep, error);
    if (!self->file)
        return nullptr;
    // A device or FIFO cannot go back to the header: the MP4 then comes in fragments.
    const bool seekable = ::lseek(self->file->fd(), 0, SEEK_CUR) >= 0;
    constexpr int buffer_size = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
    if (!buffer)
        return cannot("out of memory");
    self->format->pb = avio_alloc_context(buffer, buffer_size, 1, self.get(), nullptr, write_to_file,
                                          seekable ? seek_in_file : nullptr);
    if (!self->format->pb) {
        av_free(buffer);
        return cannot("out of memory");
    }
    self->format->pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
    self->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    if (!master && !seekable)
        av_dict_set(&options, "movflags", "frag_keyframe+empty_moov", 0);
    const int code = avformat_write_header(self->format.get(), &options);
    av_dict_free(&options);
    if (code < 0)
        return cannot(self->failed ? self->failure : av_message(code));
    return std::unique_ptr<video_capture>(new video_capture(std::move(self)));
}

video_capture::video_capture(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

video_capture::~video_capture() = default;

void video_capture::add(const pc_state& state, std::int64_t now_us)
{
    impl& s = *impl_;
    if (s.failed)
        return;
    const auto index = static_cast<std::int64_t>(refresh_at(now_us));
    if (s.first_refresh < 0)
        s.first_refresh = index;
    const std::int64_t refresh = std::max<std::int64_t>(index - s.first_refresh, s.held_refresh);
    // The held picture stays on every refresh until this one.
    if (s.holding && !s.emit_until(refresh))
        return;
    make_picture_key(state, now_us, s.key);
    s.held_refresh = refresh;
    if (s.holding && s.key == s.held_key)
        return;
    // A second picture in one refresh replaces the first, which no frame showed.
    std::swap(s.key, s.held_key);
    s.render(state, now_us);
    s.holding = true;
    s.held_encoded = false;
}

bool video_capture::finish(std::string& error, std::span<const file_id> keep)
{
    impl& s = *impl_;
    if (s.holding)
        s.emit_until(s.held_refresh + 1);
    if (!s.failed) {
        // What the encoder still holds (H.264 looks ahead), then the index.
        if (const int code = avcodec_send_frame(s.codec.get(), nullptr); code < 0)
            s.fail("cannot encode: " + av_message(code));
        else
            s.write_packets();
    }
    if (!s.failed) {
        if (const int code = av_write_trailer(s.format.get()); code < 0)
            s.fail(av_message(code));
        else
            avio_flush(s.format->pb);
    }
    s.report(true);
    if (s.failed) {
        error = "the capture " + s.name + " could not be written: " + s.failure;
        return false;
    }
    if (std::string why = s.file->commit(keep); !why.empty()) {
        error = "the capture could not be written: " + why;
        return false;
    }
    return true;
}

std::int64_t video_capture::frames_written() const
{
    return impl_->next_frame;
}

std::int64_t video_capture::pictures_encoded() const
{
    return impl_->encoded;
}

} // namespace platform
