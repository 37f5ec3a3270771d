#pragma once
// The virtual PC in a browser page: the screen on a <canvas>, keys and the
// mouse through Emscripten's HTML5 events, and the program's waits handed
// back to the browser (Asyncify) so that the page stays alive and the
// module sleeps between refreshes.

#include "platform/hosts/presenter.h"
#include "platform/pc/ports/host.h"
#include "platform/writers/render.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class web_backend final : public backend {
public:
    // canvas: the CSS selector of the canvas ("#screen"); name: the program,
    // for screenshot names.
    web_backend(std::string canvas, std::string name, bool unthrottled);
    ~web_backend() override;
    web_backend(const web_backend&) = delete;
    web_backend& operator=(const web_backend&) = delete;

    std::int64_t now_us(const pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc, std::int64_t wake_by) override;
    void wait_for_input(machine& pc, std::int64_t wake_by) override;
    void present(const pc_state& state) override;
    bool unthrottled() const override { return unthrottled_; }
    bool real_time() const override { return true; }
    bool keeps_progress() const override { return true; }
    void keep_progress(const std::string& name, std::string_view bytes) override;

    // What the page's event handlers hand over; delivered at the next pump.
    struct input_event {
        enum kind_t : std::uint8_t { key_down, key_up, pointer, button_down, button_up, close, screenshot } kind;
        std::uint8_t scan = 0;
        unsigned modifiers = 0;
        char32_t character = 0; // the key's text, 0 for none
        double x = 0, y = 0;    // the pointer, as a share of the picture
    };
    void queue(const input_event& e);
    const std::string& canvas() const { return canvas_; }

private:
    void sleep_until(machine& pc, std::int64_t t);
    void take_screenshot(const pc_state& state);

    std::string canvas_;
    std::string name_;
    bool unthrottled_;
    double origin_ms_;
    double last_turn_ms_ = 0;
    std::vector<input_event> events_;
    enum : std::uint8_t { no_display, canvas_display, webgl_display };
    std::uint8_t display_ = no_display;
    presenter presenter_;
    scale_scratch scratch_;
    std::vector<std::uint32_t> pixels_; // the picture scaled to the 2-D canvas
    int width_ = 0, height_ = 0;
    std::array<std::uint32_t, 256> palette_{}; // WebGL's, as last sent
    bool palette_shown_ = false;
};

} // namespace platform
