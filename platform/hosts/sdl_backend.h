#pragma once
// The backend with a window: the screen drawn as a VGA monitor shows it (4:3,
// crisp pixels), the host keyboard and mouse, real time. It sleeps on host
// events while the program waits, and draws only when the picture changed.

#include "platform/hosts/presenter.h"
#include "platform/hosts/recording_switch.h"
#include "platform/hosts/script.h"
#include "platform/launchers/shared_pc.h"
#include "platform/pc/ports/host.h"
#include "platform/pc/ports/machine_sharing.h"
#include "platform/writers/render.h"

#include <memory>
#include <optional>
#include <string>

#include <SDL_rect.h>

#include <utility>
#include <vector>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace platform {

struct window_placement {
    int x = 0, y = 0, width = 0, height = 0;
    bool fullscreen = false;
};

struct window_options {
    std::string title;
    int scale = 0; // 0: the largest whole multiple of 320 x 240 that fits comfortably
    bool fullscreen = false;
    bool unthrottled = false;
    // Open exactly here: a started program taking the shell's place.
    std::optional<window_placement> place;
    // The window's icon, a PNG relative to the executable's folder; "": none.
    std::string icon;
};

class sdl_backend final : public backend, public machine_sharing {
public:
    // Throws std::runtime_error when no window can be opened.
    sdl_backend(const window_options& options, std::optional<script_player> player);
    ~sdl_backend() override;
    sdl_backend(const sdl_backend&) = delete;
    sdl_backend& operator=(const sdl_backend&) = delete;

    std::int64_t now_us(const pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc, std::int64_t wake_by) override;
    void wait_for_input(machine& pc, std::int64_t wake_by) override;
    void present(const pc_state& state) override;
    bool unthrottled() const override { return options_.unthrottled; }
    bool real_time() const override { return true; }
    void wait_for_program(machine& pc, running_program& program) override;
    void prepare_program(machine& pc) override;
    void finish(machine& pc) override;
    void lock_input() override;
    void unlock_input() override;
    // Input is delivered under this block's lock while a program runs.
    void share(shared_pc* shared) { shared_ = shared; }
    // This window stands in for the shell's until it closes.
    void stand_in_for_shell();

    static std::int64_t monotonic_us();

private:
    void handle(machine& pc, const SDL_Event& event);
    bool host_hotkey(machine& pc, const SDL_Event& event);
    void wait_events_until(machine& pc, std::int64_t t);
    void lose_display(machine& pc);
    void show_host_pointer(const pc_state& state);
    void pointer_at(machine& pc, int x, int y);
    static std::uint32_t drawing_window_flags();
    void choose_renderer();
    bool draw_with_renderer();
    bool draw_into_surface();
    window_placement placement() const;
    void publish_placement();
    struct destination {
        int x, y, w, h;
    };
    destination picture_rect(int output_w, int output_h) const;
    void output_size(int& w, int& h) const;

    window_options options_;
    std::optional<script_player> player_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr; // none: drawn into the window surface
    SDL_Texture* source_ = nullptr;
    SDL_Texture* scaled_ = nullptr;
    int source_w_ = 0, source_h_ = 0, scaled_w_ = 0, scaled_h_ = 0;
    int display_hz_ = 60;
    std::int64_t last_present_us_ = 0;
    presenter presenter_;
    const void* drawn_surface_ = nullptr;
    image picture_;
    scale_scratch scratch_;
    std::vector<std::pair<int, int>> bands_; // source rows to draw: first, end
    std::vector<SDL_Rect> rects_;
    bool repaint_ = true;
    bool text_expected_ = false;
    bool text_suppressed_ = false;
    std::uint8_t last_scan_ = 0;
    std::uint8_t swallowed_scan_ = 0; // a host hotkey's key, kept from the program
    bool pointer_inside_ = false;
    int host_pointer_shown_ = -1;
    bool closed_ = false;
    bool lost_ = false;
    bool hidden_for_program_ = false;
    bool stand_in_ = false;
    shared_pc* shared_ = nullptr;
    recording_switch recording_;
};

} // namespace platform
