#include "platform/writers/video_capture.h"

#include "platform/writers/render.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/dos/text_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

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

namespace {

// One picture on its way: the screen as the machine showed it, then as the
// encoder takes it (and, for the master, encoded).
struct picture_slot {
    indexed_screen screen;
    std::unique_ptr<AVFrame, frame_deleter> frame;
    std::unique_ptr<AVPacket, packet_deleter> packet;
    bool done = false;
    std::string error; // a worker's failure, for the writer to say (it alone touches the file)
};

// A picture shown for `frames` output frames in a row.
struct shown_span {
    std::size_t slot = 0;
    std::int64_t frames = 0;
};

// What each worker owns: an encoder of its own for the master (its frames
// all stand alone), a colour converter and a scaled row buffer for the copy.
struct worker_tools {
    std::unique_ptr<AVCodecContext, codec_deleter> codec;
    std::unique_ptr<SwsContext, scaler_deleter> scaler;
    std::vector<std::uint32_t> row, scaled;
};

} // namespace

struct video_capture::impl {
    capture_kind kind = capture_kind::master;
    capture_settings settings;
    std::string name;
    std::vector<file_id> keep;
    std::unique_ptr<output_file> file;
    std::unique_ptr<AVFormatContext, format_deleter> format;
    std::unique_ptr<AVCodecContext, codec_deleter> codec; // the master's header; the copy's H.264 encoder
    std::unique_ptr<AVPacket, packet_deleter> packet;
    AVStream* stream = nullptr;
    std::vector<int> columns_320, columns_640, rows_200, rows_400;

    // The program's thread: the picture held and the frames given to it.
    picture_key key, held_key;
    bool holding = false;
    std::size_t held_slot = 0;
    std::int64_t held_frames = 0;  // output frames that show the held picture so far
    std::int64_t held_refresh = 0; // the last refresh known to show the held picture
    std::int64_t assigned = 0;     // output frames given a picture
    std::int64_t encoded = 0;

    // Shared with the workers and the writer, under `lock`.
    std::mutex lock;
    // One wake-up for each who waits, so a picture wakes one worker, not all.
    std::condition_variable work_ready, front_done, slot_freed;
    std::vector<picture_slot> slots;
    std::vector<std::size_t> free_slots;
    std::deque<std::size_t> to_convert;
    std::deque<shown_span> to_write;
    bool ending = false;
    std::vector<std::thread> workers;
    std::vector<worker_tools> tools;
    std::thread writer;

    // The writer's.
    std::int64_t next_frame = 0; // output frames written
    std::atomic<std::int64_t> written{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::string failure;

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_report = started;
    bool reported = false;

    // The first failure is said at once; what reached the disk is kept.
    bool fail(const std::string& why)
    {
        const std::lock_guard guard(failure_lock);
        if (failed.exchange(true))
            return false;
        std::string kept;
        if (file && file->keep_partial(keep))
            kept = "; what was written up to then is kept in " + name;
        else
            kept = "; nothing of it could be kept";
        failure = (settings.program.empty() ? "capture" : settings.program) + ": the capture " + name +
                  " could not be written: " + why + kept;
        std::fprintf(stderr, "%s%s\n", reported ? "\n" : "", failure.c_str());
        return false;
    }

    // The refresh (from t = 0) whose picture output frame k shows: the
    // one on the screen at k's instant.
    std::int64_t refresh_of_frame(std::int64_t k) const { return k * refreshes_per_second / settings.rate; }

    std::size_t take_slot();
    void hand_on_held();
    void convert(worker_tools& tools, picture_slot& slot);
    void render_master(worker_tools& tools, const indexed_screen& screen, AVFrame& frame);
    void render_upload(worker_tools& tools, const indexed_screen& screen, AVFrame& frame);
    void work(std::size_t index);
    void write_all();
    bool write_span(picture_slot& slot, std::int64_t frames);
    bool write_packets();
    void start_threads(int count);
    void stop_threads();
    void report(bool last);
};

// A free slot for the next picture, once the writer has given one back.
std::size_t video_capture::impl::take_slot()
{
    std::unique_lock guard(lock);
    slot_freed.wait(guard, [&] { return !free_slots.empty(); });
    const std::size_t slot = free_slots.back();
    free_slots.pop_back();
    return slot;
}

// The held picture's frames are known: it goes to be converted and written.
void video_capture::impl::hand_on_held()
{
    {
        const std::lock_guard guard(lock);
        slots[held_slot].done = false;
        to_convert.push_back(held_slot);
        to_write.push_back({held_slot, held_frames});
    }
    work_ready.notify_one();
    ++encoded;
    held_frames = 0;
}

void video_capture::impl::render_master(worker_tools& t, const indexed_screen& screen, AVFrame& frame)
{
    const bool doubled = screen.width != master_width;
    std::vector<std::uint32_t>& row = t.row;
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
            std::memcpy(frame.data[0] + static_cast<std::ptrdiff_t>((doubled ? 2 * y + copy : y) * frame.linesize[0]),
                        row.data(), master_width * sizeof(std::uint32_t));
    }
}

void video_capture::impl::render_upload(worker_tools& t, const indexed_screen& screen, AVFrame& frame)
{
    const bool text = screen.width != screen_width;
    const std::vector<int>& columns = text ? columns_640 : columns_320;
    const std::vector<int>& rows = text ? rows_400 : rows_200;
    std::vector<std::uint32_t>& scaled = t.scaled;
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
    sws_scale(t.scaler.get(), planes, strides, 0, upload_height, frame.data, frame.linesize);
}

// On a worker: the picture as the encoder takes it; the master's encoded
// there too, since each of its frames stands alone.
void video_capture::impl::convert(worker_tools& t, picture_slot& slot)
{
    // The H.264 encoder may still hold the frame it was given last.
    slot.error.clear();
    if (const int code = av_frame_make_writable(slot.frame.get()); code < 0) {
        slot.error = "cannot keep the picture: " + av_message(code);
        return;
    }
    if (kind == capture_kind::upload) {
        render_upload(t, slot.screen, *slot.frame);
        return;
    }
    render_master(t, slot.screen, *slot.frame);
    slot.frame->pts = 0;
    av_packet_unref(slot.packet.get());
    int code = avcodec_send_frame(t.codec.get(), slot.frame.get());
    if (code >= 0)
        code = avcodec_receive_packet(t.codec.get(), slot.packet.get());
    if (code < 0)
        slot.error = "cannot encode: " + av_message(code);
}

void video_capture::impl::work(std::size_t index)
{
    for (;;) {
        std::size_t slot = 0;
        {
            std::unique_lock guard(lock);
            work_ready.wait(guard, [&] { return ending || !to_convert.empty(); });
            if (to_convert.empty())
                return;
            slot = to_convert.front();
            to_convert.pop_front();
        }
        if (!failed)
            convert(tools[index], slots[slot]);
        bool front = false;
        {
            const std::lock_guard guard(lock);
            slots[slot].done = true;
            front = !to_write.empty() && to_write.front().slot == slot;
        }
        // The writer goes in order: only the picture it waits for wakes it.
        if (front)
            front_done.notify_one();
    }
}

// Everything the encoder has ready goes to the file.
bool video_capture::impl::write_packets()
{
    for (;;) {
        const int code = avcodec_receive_packet(codec.get(), packet.get());
        if (code == AVERROR(EAGAIN) || code == AVERROR_EOF)
            return true;
        if (code < 0)
            return fail("cannot encode: " + av_message(code));
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        if (const int written_code = av_interleaved_write_frame(format.get(), packet.get()); written_code < 0)
            return fail("cannot write: " + av_message(written_code));
    }
}

// On the writer, in order: the master repeats the picture's packet for
// each frame that shows it; the copy hands the picture to H.264 again,
// which codes a picture that stays in a few bytes.
bool video_capture::impl::write_span(picture_slot& slot, std::int64_t frames)
{
    for (std::int64_t i = 0; i < frames && !failed; ++i, ++next_frame) {
        if (kind == capture_kind::upload) {
            slot.frame->pts = next_frame;
            if (const int code = avcodec_send_frame(codec.get(), slot.frame.get()); code < 0)
                return fail("cannot encode: " + av_message(code));
            if (!write_packets())
                return false;
        } else {
            av_packet_ref(packet.get(), slot.packet.get());
            packet->pts = packet->dts = next_frame;
            packet->duration = 1;
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (const int code = av_interleaved_write_frame(format.get(), packet.get()); code < 0)
                return fail("cannot write: " + av_message(code));
        }
        written = next_frame + 1;
        if (((next_frame + 1) & 127) == 0)
            report(false);
    }
    return !failed;
}

void video_capture::impl::write_all()
{
    for (;;) {
        shown_span span;
        {
            std::unique_lock guard(lock);
            front_done.wait(guard, [&] {
                return (ending && to_write.empty()) || (!to_write.empty() && slots[to_write.front().slot].done);
            });
            if (to_write.empty())
                return;
            span = to_write.front();
            to_write.pop_front();
        }
        if (!failed && !slots[span.slot].error.empty())
            fail(slots[span.slot].error);
        if (!failed)
            write_span(slots[span.slot], span.frames);
        {
            const std::lock_guard guard(lock);
            free_slots.push_back(span.slot);
        }
        slot_freed.notify_one();
    }
}

void video_capture::impl::start_threads(int count)
{
    writer = std::thread([this] { write_all(); });
    for (int i = 0; i < count; ++i)
        workers.emplace_back([this, i] { work(static_cast<std::size_t>(i)); });
}

void video_capture::impl::stop_threads()
{
    {
        const std::lock_guard guard(lock);
        ending = true;
    }
    work_ready.notify_all();
    front_done.notify_all();
    for (std::thread& t : workers)
        t.join();
    workers.clear();
    if (writer.joinable())
        writer.join();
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
    const double captured = static_cast<double>(written.load()) / settings.rate;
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

namespace {

// The cores this process may run on (taskset's choice included), at most 16.
int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int count = ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(count, 1, 16);
}

bool is_capture_temporary(const std::string& name)
{
    const std::size_t tail = 4 + temporary_marker.size() + 6;
    if (name.size() <= tail)
        return false;
    const std::string_view end = std::string_view(name).substr(name.size() - tail);
    return (end.substr(0, 4) == ".mkv" || end.substr(0, 4) == ".mp4") &&
           end.substr(4, temporary_marker.size()) == temporary_marker;
}

// A killed capture leaves its temporary file; a live one holds a lock on
// it. Only our own names, only unlocked ones, go.
void remove_stale_captures(const std::string& path)
{
    std::error_code ignored;
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
        const std::string name = entry.path().filename().string();
        if (!is_capture_temporary(name) || !entry.is_regular_file(ignored) || entry.is_symlink(ignored))
            continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(entry.path().c_str());
        ::close(fd);
    }
}

// The upload copy's bit rate is held under this (with a one-second buffer):
// below level 5.0's 135 Mbit/s, which its size and rate need at 60 and 70
// frames a second, and below what the master takes for the noisiest program.
constexpr std::int64_t upload_max_bit_rate = 80'000'000;

} // namespace

std::unique_ptr<video_capture> video_capture::open(const std::string& path, std::string& error,
                                                   std::span<const file_id> keep, capture_settings settings)
{
    // The encoders' own reports (x264's statistics) are not the program's output.
    av_log_set_level(AV_LOG_ERROR);
    auto self = std::make_unique<impl>();
    if (path.empty()) {
        error = "--capture needs a file name: FILE.mkv or FILE.mp4";
        return nullptr;
    }
    if (!capture_kind_of(path, self->kind, error))
        return nullptr;
    if (settings.rate != 70 && settings.rate != 60) {
        error = "--capture-rate is 70 (every refresh) or 60, not " + std::to_string(settings.rate);
        return nullptr;
    }
    if (const std::optional<file_id> id = identify_file(path);
        id && std::find(keep.begin(), keep.end(), *id) != keep.end()) {
        error = "will not write " + printable_name(path) +
                ": it is a file this run reads or keeps (an entry list, a ballot, a script); choose another name";
        return nullptr;
    }
    self->settings = settings;
    self->name = printable_name(path);
    self->keep.assign(keep.begin(), keep.end());
    const bool master = self->kind == capture_kind::master;
    const int worker_count = settings.workers > 0 ? std::min(settings.workers, 16) : usable_cores();
    // What cannot be set up here is this libav*'s lack, not the file's.
    const auto cannot = [&](const std::string& why) {
        error = "cannot capture to " + self->name + ": " + why;
        return nullptr;
    };

    const AVCodec* codec = master ? avcodec_find_encoder(AV_CODEC_ID_FFV1) : avcodec_find_encoder_by_name("libx264");
    if (!codec)
        codec = master ? nullptr : avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec)
        return cannot(master ? "this libavcodec has no FFV1 encoder" : "this libavcodec has no H.264 encoder");
    AVFormatContext* raw_format = nullptr;
    if (avformat_alloc_output_context2(&raw_format, nullptr, master ? "matroska" : "mp4", nullptr) < 0 || !raw_format)
        return cannot("this libavformat cannot write " + std::string(master ? "Matroska" : "MP4"));
    self->format.reset(raw_format);
    const bool global_header = (self->format->oformat->flags & AVFMT_GLOBALHEADER) != 0;

    // The master's encoders, one a worker and one for the header, share
    // their settings: each frame a key frame, so any of them may code it.
    const auto make_codec = [&](int threads) -> std::unique_ptr<AVCodecContext, codec_deleter> {
        std::unique_ptr<AVCodecContext, codec_deleter> made(avcodec_alloc_context3(codec));
        if (!made)
            return nullptr;
        AVCodecContext& c = *made;
        c.width = master ? master_width : upload_width;
        c.height = master ? master_height : upload_height;
        c.time_base = {1, settings.rate};
        c.framerate = {settings.rate, 1};
        c.thread_count = threads;
        if (global_header)
            c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (master) {
            // BGR0 is 0x00RRGGBB as the renderer writes it; FFV1 keeps it exactly.
            c.pix_fmt = AV_PIX_FMT_BGR0;
            // 640 x 400 shown at 4:3: pixels 5 wide to 6 high.
            c.sample_aspect_ratio = {5, 6};
            c.gop_size = 1;
            c.thread_type = FF_THREAD_SLICE;
            // Version 3 codes slices on their own; the Golomb-Rice coder is
            // the faster one. (The version and the slices are the codec
            // context's, not FFV1's options.)
            c.level = 3;
            c.slices = 4;
            av_opt_set_int(c.priv_data, "coder", 0, 0);
            av_opt_set_int(c.priv_data, "context", 0, 0);
        } else {
            c.pix_fmt = AV_PIX_FMT_YUV420P;
            c.sample_aspect_ratio = {1, 1};
            c.gop_size = 2 * settings.rate; // a key frame (and a fragment) every 2 s, for seeking
            c.colorspace = AVCOL_SPC_BT709;
            c.color_primaries = AVCOL_PRI_BT709;
            c.color_trc = AVCOL_TRC_BT709;
            c.color_range = AVCOL_RANGE_MPEG;
            // Measured on the pack, 10 s each: superfast at CRF 18 is 0.9 to
            // 1.7 times ultrafast's time and a third to a half of its bytes;
            // veryfast halves the bytes again at twice the time.
            // It codes with High's tools (CABAC, 8x8 transforms), and says so.
            av_opt_set(c.priv_data, "preset", "superfast", 0);
            av_opt_set(c.priv_data, "crf", "18", 0);
            // Stars cross up to 30 pixels of the copy between two pictures:
            // a wide search finds them where superfast's own codes each one
            // anew (the sparse starfield's copy 2.2 times its master, 0.9
            // with this), for 0 to 12 % more time on the others.
            av_opt_set(c.priv_data, "x264-params", "me=umh:merange=64", 0);
            av_opt_set(c.priv_data, "profile", "high", 0);
            // A capped quality: the level x264 declares (from this rate) holds.
            c.rc_max_rate = upload_max_bit_rate;
            c.rc_buffer_size = static_cast<int>(upload_max_bit_rate);
        }
        if (avcodec_open2(&c, codec, nullptr) < 0)
            return nullptr;
        return made;
    };
    self->codec = make_codec(master ? 1 : 0);
    self->packet.reset(av_packet_alloc());
    if (!self->codec || !self->packet)
        return cannot("the encoder would not start");
    const AVCodecContext& c = *self->codec;

    self->tools.resize(static_cast<std::size_t>(worker_count));
    for (worker_tools& t : self->tools) {
        if (master) {
            t.codec = make_codec(1);
            if (!t.codec)
                return cannot("the encoder would not start");
            t.row.resize(master_width);
        } else {
            t.scaled.resize(static_cast<std::size_t>(upload_width) * upload_height);
            // Only the colours change here (the size is already the copy's).
            t.scaler.reset(sws_getContext(upload_width, upload_height, AV_PIX_FMT_BGR0, upload_width, upload_height,
                                          AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr,
                                          nullptr));
            if (!t.scaler)
                return cannot("no colour conversion to 4:2:0");
            sws_setColorspaceDetails(t.scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                                     sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
        }
    }
    if (!master) {
        self->columns_320 = nearest_map(screen_width, upload_width);
        self->columns_640 = nearest_map(master_width, upload_width);
        self->rows_200 = nearest_map(screen_height, upload_height);
        self->rows_400 = nearest_map(master_height, upload_height);
    }
    // Enough pictures on their way to keep every worker busy.
    self->slots.resize(static_cast<std::size_t>(2 * worker_count + 2));
    for (std::size_t i = 0; i < self->slots.size(); ++i) {
        picture_slot& slot = self->slots[i];
        slot.frame.reset(av_frame_alloc());
        slot.packet.reset(av_packet_alloc());
        if (!slot.frame || !slot.packet)
            return cannot("out of memory");
        slot.frame->format = c.pix_fmt;
        slot.frame->width = c.width;
        slot.frame->height = c.height;
        if (av_frame_get_buffer(slot.frame.get(), 0) < 0)
            return cannot("out of memory");
        self->free_slots.push_back(i);
    }

    self->stream = avformat_new_stream(self->format.get(), nullptr);
    if (!self->stream)
        return cannot("out of memory");
    self->stream->time_base = c.time_base;
    self->stream->avg_frame_rate = c.framerate;
    self->stream->sample_aspect_ratio = c.sample_aspect_ratio;
    if (const int code = avcodec_parameters_from_context(self->stream->codecpar, &c); code < 0)
        return cannot(av_message(code));

    // From here on a failure is the file's: said, and the run goes on.
    remove_stale_captures(path);
    std::string why;
    self->file = output_file::open(path, keep, why);
    if (!self->file) {
        self->fail(why);
    } else {
        // Held while we write, so that the next capture knows ours is alive.
        ::flock(self->file->fd(), LOCK_EX | LOCK_NB);
        constexpr int buffer_size = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(buffer_size));
        if (!buffer)
            return cannot("out of memory");
        // A device or FIFO cannot go back: the master then has no index.
        const bool seekable = ::lseek(self->file->fd(), 0, SEEK_CUR) >= 0;
        self->format->pb = avio_alloc_context(buffer, buffer_size, 1, self.get(), nullptr, write_to_file,
                                              seekable ? seek_in_file : nullptr);
        if (!self->format->pb) {
            av_free(buffer);
            return cannot("out of memory");
        }
        self->format->pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
        self->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        AVDictionary* options = nullptr;
        // The index first, then a fragment a key frame: a browser starts at
        // once, and a copy cut short still plays up to its last fragment.
        if (!master)
            av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
        const int code = avformat_write_header(self->format.get(), &options);
        av_dict_free(&options);
        if (code < 0)
            self->fail(av_message(code));
    }
    self->start_threads(worker_count);
    return std::unique_ptr<video_capture>(new video_capture(std::move(self)));
}

video_capture::video_capture(std::unique_ptr<impl> state) : impl_(std::move(state)) {}

video_capture::~video_capture()
{
    impl_->stop_threads();
}

void video_capture::add(const pc_state& state, std::int64_t now_us)
{
    impl& s = *impl_;
    if (s.failed)
        return;
    const std::int64_t refresh = std::max(static_cast<std::int64_t>(refresh_at(now_us)), s.held_refresh);
    // The held picture stays on every refresh until this one (the first
    // picture on those before it too: the run starts at t = 0).
    for (; s.holding && s.refresh_of_frame(s.assigned) < refresh; ++s.assigned)
        ++s.held_frames;
    make_picture_key(state, now_us, s.key);
    s.held_refresh = refresh;
    if (s.holding && s.key == s.held_key)
        return;
    std::swap(s.key, s.held_key);
    // A second picture in one refresh replaces the first, which no frame showed.
    if (s.holding && s.held_frames > 0) {
        s.hand_on_held();
        s.held_slot = s.take_slot();
    } else if (!s.holding) {
        s.held_slot = s.take_slot();
    }
    render_indexed_screen(state, now_us, s.slots[s.held_slot].screen);
    s.holding = true;
}

bool video_capture::finish(std::int64_t end_us, std::span<const file_id> keep)
{
    impl& s = *impl_;
    // The last picture holds to the run's end: every frame whose instant
    // falls before it or in the last refresh shown, and one at least.
    if (s.holding && !s.failed) {
        for (; s.assigned == 0 || s.assigned * 1000000 < end_us * s.settings.rate ||
               s.refresh_of_frame(s.assigned) <= s.held_refresh;
             ++s.assigned)
            ++s.held_frames;
        if (s.held_frames > 0)
            s.hand_on_held();
    }
    s.stop_threads();
    s.keep.assign(keep.begin(), keep.end());
    if (!s.failed && s.kind == capture_kind::upload) {
        // What the encoder still holds (H.264 looks ahead).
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
    if (s.failed)
        return false;
    if (std::string why = s.file->commit(keep); !why.empty())
        return s.fail(why);
    return true;
}

bool video_capture::failed() const
{
    return impl_->failed;
}

std::string video_capture::failure() const
{
    const std::lock_guard guard(impl_->failure_lock);
    return impl_->failure;
}

std::int64_t video_capture::frames_written() const
{
    return impl_->written;
}

std::int64_t video_capture::pictures_encoded() const
{
    return impl_->encoded;
}

} // namespace platform
