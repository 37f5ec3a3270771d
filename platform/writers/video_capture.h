#pragma once
// Captures what the display shows as video, frame-exact on the machine's
// clock: one frame a refresh (70 a second), each picture for exactly the
// refreshes it was shown. FILE.mkv is the lossless master (FFV1 in
// Matroska, RGB, 640 x 400 shown at 4:3); FILE.mp4 the copy for video
// sites and browsers (H.264 in 4:2:0, 1600 x 1200, square pixels, in
// fragments after its index, so that a cut file still plays). A capture
// lasts the run: from t = 0 to its end, the first picture standing for the
// refreshes before it and the last held to the end. Pictures are converted
// and (the master's) encoded on several cores at once, written in order.

#include "platform/pc/ports/screen_recorder.h"
#include "platform/writers/output_file.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

enum class capture_kind { master, upload };

struct capture_settings {
    int rate = 70;         // output frames a second: 70, or 60 (pictures taken, never blended)
    bool progress = false; // a line on standard error once a second of host time
    std::string program;   // the name a failure's line starts with
    int workers = 0;       // threads converting and encoding pictures: 0 for every core (at most 16)
};

// A run whose capture could not be written ends with this status (sysexits'
// EX_IOERR), whatever the program's own.
inline constexpr int capture_failed_status = 74;

// The master's picture: text is 640 x 400 and mode 0x13 is doubled both
// ways, since a Matroska track keeps one size.
inline constexpr int master_width = 640;
inline constexpr int master_height = 400;
// The upload copy's: mode 0x13 scaled 5 x 6, text 2.5 x 3 (columns 3 and 2
// wide in turn), both by nearest pixels.
inline constexpr int upload_width = 1600;
inline constexpr int upload_height = 1200;

// The kind a file name asks for by its ending, or "" with error set to the
// one-line usage message.
bool capture_kind_of(const std::string& path, capture_kind& kind, std::string& error);

class video_capture final : public screen_recorder {
public:
    // nullptr, with error set, when the name or the settings will not do
    // (a usage error). The file follows the rules of output files: never one
    // of `keep`, and a regular file appears whole at finish. A file that
    // cannot be written gives a failed capture instead: said at once on
    // standard error, in one line, and what reached the disk is kept as a
    // playable file named there. A stale temporary file of a capture that
    // was killed, in the same folder, is removed.
    static std::unique_ptr<video_capture> open(const std::string& path, std::string& error,
                                               std::span<const file_id> keep = {}, capture_settings settings = {});
    ~video_capture() override;
    video_capture(const video_capture&) = delete;
    video_capture& operator=(const video_capture&) = delete;

    void add(const pc_state& state, std::int64_t now_us) override;
    // Holds the last picture to end_us, the run's end, and puts the file in
    // place, unless its name has come to be one of `keep`. False when the
    // capture failed, now or before: the failure was said then.
    bool finish(std::int64_t end_us, std::span<const file_id> keep = {});
    bool failed() const;
    std::string failure() const; // the line that was said, "" while it has not failed

    std::int64_t frames_written() const;
    std::int64_t pictures_encoded() const; // the rest repeat a picture already encoded

    struct impl;

private:
    explicit video_capture(std::unique_ptr<impl> state);
    std::unique_ptr<impl> impl_;
};

} // namespace platform
