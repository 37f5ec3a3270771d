#pragma once
// The backend with a window: the screen drawn as a VGA monitor shows it (4:3,
// crisp pixels), the host keyboard and mouse, real time.

#include "platform/backend.h"
#include "platform/render.h"
#include "platform/script.h"
#include "platform/shared_pc.h"

#include <memory>
#include <optional>
#include <string>

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace platform {

struct window_options {
    std::string title;
    int scale = 3;
    bool fullscreen = false;
    bool unthrottled = false;
};

class sdl_backend final : public backend {
public:
    // Throws std::runtime_error when no window can be opened.
    sdl_backend(const window_options& options, std::optional<script_player> player);
    ~sdl_backend() override;
    sdl_backend(const sdl_backend&) = delete;
    sdl_backend& operator=(const sdl_backend&) = delete;

    std::int64_t now_us(const pc_state& state) override;
    void pump(machine& pc) override;
    void wait_until(machine& pc, std::int64_t t) override;
    void idle(machine& pc) override;
    void wait_for_input(machine& pc) override;
    void present(const pc_state& state) override;
    bool unthrottled() const override { return options_.unthrottled; }
    int wait_for_program(machine& pc, int pid) override;
    void lock_input() override;
    void unlock_input() override;
    // Input is delivered under this block's lock while a program runs.
    void share(shared_pc* shared) { shared_ = shared; }

    static std::int64_t monotonic_us();

private:
    void handle(machine& pc, const SDL_Event& event);
    void wait_event_ms(int ms);
    struct destination {
        int x, y, w, h;
    };
    destination picture_rect() const;

    window_options options_;
    std::optional<script_player> player_;
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* source_ = nullptr;
    SDL_Texture* scaled_ = nullptr;
    int source_w_ = 0, source_h_ = 0, scaled_w_ = 0, scaled_h_ = 0;
    indexed_screen indexed_; // the picture as the screen now holds it
    indexed_screen shown_;   // the picture last drawn in the window
    image picture_;
    bool repaint_ = true;
    bool text_expected_ = false;
    std::uint8_t last_scan_ = 0;
    bool closed_ = false;
    shared_pc* shared_ = nullptr;
};

} // namespace platform
