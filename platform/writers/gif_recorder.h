#pragma once
// Records what the display shows as an animated GIF: every picture that
// differs from the one before, held for as long as it was on the screen.

#include "platform/pc/ports/screen_recorder.h"
#include "platform/writers/output_file.h"
#include "platform/writers/render.h"

#include <memory>
#include <span>
#include <string>

struct GifFileType;

namespace platform {

class gif_recorder final : public screen_recorder {
public:
    // nullptr, with error set, when the file cannot be created. The file
    // follows the rules of output files: never one of `keep`, and a regular
    // file appears whole at finish.
    static std::unique_ptr<gif_recorder> open(const std::string& path, std::string& error,
                                              std::span<const file_id> keep = {});
    ~gif_recorder() override;
    gif_recorder(const gif_recorder&) = delete;
    gif_recorder& operator=(const gif_recorder&) = delete;

    void add(const pc_state& state, std::int64_t now_us) override;
    // Writes the last picture and puts the file in place, unless its name
    // has come to be one of `keep`; false with error set on failure.
    bool finish(std::int64_t now_us, std::string& error, std::span<const file_id> keep = {});

private:
    gif_recorder(GifFileType* gif, std::unique_ptr<output_file> file) : gif_(gif), file_(std::move(file)) {}
    bool write_held(std::int64_t until_us);

    GifFileType* gif_;
    std::unique_ptr<output_file> file_;
    indexed_screen frame_;
    indexed_screen held_;
    bool holding_ = false;
    std::int64_t written_cs_ = 0; // hundredths of a second written so far
    std::int64_t start_us_ = -1;  // the time of the first picture
    bool failed_ = false;
};

} // namespace platform
