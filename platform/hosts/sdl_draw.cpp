// Drawing the picture in the window: scaled by the platform's own crisp
// scaler into the window surface, or, with a GPU, by a renderer's textures.

#include "platform/hosts/sdl_backend.h"

#include "platform/hosts/x_connection.h"
#include "platform/pc/machine.h"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {
namespace {

// Without a GPU render node OpenGL can only be drawn in software, and just
// opening it starts a pool of drawing threads; scaling into the window
// surface ourselves costs less than its two texture passes.
bool gpu_present()
{
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && std::strcmp(forced, "0") != 0)
        return false;
    return ::access("/dev/dri/renderD128", R_OK | W_OK) == 0;
}

// A GPU may still be driven by a software renderer (a virtual X server).
bool software_renderer(SDL_Window* window)
{
    if (!(SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL))
        return true;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (!context)
        return true;
    using get_string = const unsigned char* (*)(unsigned);
    auto get = reinterpret_cast<get_string>(SDL_GL_GetProcAddress("glGetString"));
    const unsigned char* name = get ? get(0x1F01) : nullptr; // GL_RENDERER
    std::string renderer = name ? reinterpret_cast<const char*>(name) : "";
    SDL_GL_DeleteContext(context);
    for (char& c : renderer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return renderer.empty() || renderer.find("llvmpipe") != std::string::npos ||
           renderer.find("softpipe") != std::string::npos || renderer.find("software") != std::string::npos ||
           renderer.find("swrast") != std::string::npos;
}

} // namespace

std::uint32_t sdl_backend::drawing_window_flags()
{
    return gpu_present() ? SDL_WINDOW_OPENGL : 0;
}

void sdl_backend::choose_renderer()
{
    // A renderer named in SDL_RENDER_DRIVER is used as asked, software too.
    const char* named = std::getenv("SDL_RENDER_DRIVER");
    if ((!named || !*named) && software_renderer(window_)) {
        // Without this SDL would put the window surface on a texture of the
        // very renderer we are avoiding.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        return;
    }
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!renderer_)
        renderer_ = SDL_CreateRenderer(window_, -1, 0);
}

void sdl_backend::output_size(int& w, int& h) const
{
    w = 0;
    h = 0;
    if (renderer_)
        SDL_GetRendererOutputSize(renderer_, &w, &h);
    else
        SDL_GetWindowSizeInPixels(window_, &w, &h);
}

sdl_backend::destination sdl_backend::picture_rect(int w, int h) const
{
    // A VGA monitor shows every mode at 4:3.
    const int dw = std::min(w, h * 4 / 3);
    const int dh = dw * 3 / 4;
    return {(w - dw) / 2, (h - dh) / 2, dw, dh};
}

void sdl_backend::present(const pc_state& state)
{
    if (closed_ || lost_ || hidden_for_program_)
        return;
    show_host_pointer(state);
    // Minimised or hidden, nothing is drawn; the picture comes back whole.
    if (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) {
        repaint_ = true;
        return;
    }
    const std::int64_t now = now_us(state);
    // With vsync a present waits for the display; at most one a display
    // refresh keeps the program's own pace at 70.
    if (renderer_ && !repaint_ && now - last_present_us_ < 900000 / std::max(display_hz_, 1))
        return;
    // A change of a few text rows (the cursor, a typed character) is drawn
    // as those rows alone, into the surface.
    if (!presenter_.prepare(state, now, repaint_, !renderer_))
        return;
    if (renderer_)
        last_present_us_ = now;
    bands_ = presenter_.bands();
    const bool drawn = renderer_ && presenter_.whole() ? draw_with_renderer() : draw_into_surface();
    if (!drawn && display_lost()) {
        // Left for the next pump or wait, which closes the program's window
        // too; marking the display lost here would skip that and leave the
        // program waiting for a window that is already gone.
        return;
    }
    repaint_ = !drawn;
    if (!drawn)
        presenter_.not_drawn();
}

// Scales the bands of source rows that changed into the window surface.
bool sdl_backend::draw_into_surface()
{
    SDL_Surface* surface = nullptr;
    if (!guarded([&] { surface = SDL_GetWindowSurface(window_); }) || !surface)
        return false;
    const destination d = picture_rect(surface->w, surface->h);
    if (d.w <= 0 || d.h <= 0)
        return true;
    // A new or resized surface gets its black bars and the whole picture.
    const bool clear = repaint_ || surface != drawn_surface_;
    if (clear)
        bands_.assign(1, {0, presenter_.picture().height});
    if (bands_.empty())
        return true;
    const indexed_screen& shown = presenter_.picture();
    const bool whole = bands_.size() == 1 && bands_[0].first == 0 && bands_[0].second >= shown.height;
    std::array<std::uint32_t, 256> palette{};
    const bool native = surface->format->BytesPerPixel == 4;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::uint32_t p = shown.palette[i];
        palette[i] = native ? SDL_MapRGB(surface->format, static_cast<Uint8>(p >> 16), static_cast<Uint8>(p >> 8),
                                         static_cast<Uint8>(p))
                            : p;
    }
    if (SDL_MUSTLOCK(surface))
        SDL_LockSurface(surface);
    if (clear)
        SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
    rects_.clear();
    if (native) {
        auto* pixels = static_cast<std::uint32_t*>(surface->pixels) +
                       static_cast<std::size_t>(d.y) * static_cast<std::size_t>(surface->pitch / 4) +
                       static_cast<std::size_t>(d.x);
        for (const auto& [first, end] : bands_) {
            const auto band = scale_picture(shown, palette, pixels, static_cast<std::size_t>(surface->pitch / 4), d.w,
                                            d.h, scratch_, first, end);
            rects_.push_back({d.x, d.y + band.first, d.w, band.second - band.first});
        }
    } else {
        // An unusual pixel format: scale in 32 bits, then let SDL convert.
        picture_.width = d.w;
        picture_.height = d.h;
        picture_.pixels.resize(static_cast<std::size_t>(d.w) * static_cast<std::size_t>(d.h));
        scale_picture(shown, palette, picture_.pixels.data(), static_cast<std::size_t>(d.w), d.w, d.h, scratch_);
        SDL_Surface* staged =
            SDL_CreateRGBSurfaceWithFormatFrom(picture_.pixels.data(), d.w, d.h, 32, d.w * 4, SDL_PIXELFORMAT_RGB888);
        if (staged) {
            SDL_Rect target{d.x, d.y, d.w, d.h};
            SDL_BlitSurface(staged, nullptr, surface, &target);
            SDL_FreeSurface(staged);
        }
    }
    if (SDL_MUSTLOCK(surface))
        SDL_UnlockSurface(surface);
    drawn_surface_ = surface;
    return guarded([&] {
        if (clear || whole || rects_.empty())
            SDL_UpdateWindowSurface(window_);
        else
            SDL_UpdateWindowSurfaceRects(window_, rects_.data(), static_cast<int>(rects_.size()));
    });
}

bool sdl_backend::draw_with_renderer()
{
    const indexed_screen& shown = presenter_.picture();
    picture_.width = shown.width;
    picture_.height = shown.height;
    picture_.pixels.resize(shown.indices.size());
    render_indexed(shown.indices, shown.palette, picture_.pixels);
    int w = 0;
    int h = 0;
    output_size(w, h);
    const destination d = picture_rect(w, h);
    return guarded([&] {
        if (!source_ || source_w_ != picture_.width || source_h_ != picture_.height) {
            if (source_)
                SDL_DestroyTexture(source_);
            source_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, picture_.width,
                                        picture_.height);
            source_w_ = picture_.width;
            source_h_ = picture_.height;
            if (source_)
                SDL_SetTextureScaleMode(source_, SDL_ScaleModeNearest);
        }
        if (!source_)
            return;
        SDL_UpdateTexture(source_, nullptr, picture_.pixels.data(), picture_.width * 4);
        // Crisp pixels: scale up by a whole factor first, then smooth only the
        // small remainder to the 4:3 shape.
        const int k = whole_factor(source_w_, source_h_, d.w, d.h);
        SDL_RenderSetViewport(renderer_, nullptr);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderClear(renderer_);
        const SDL_Rect target_rect{d.x, d.y, d.w, d.h};
        if (SDL_RenderTargetSupported(renderer_) &&
            (!scaled_ || scaled_w_ != source_w_ * k || scaled_h_ != source_h_ * k)) {
            if (scaled_)
                SDL_DestroyTexture(scaled_);
            scaled_w_ = source_w_ * k;
            scaled_h_ = source_h_ * k;
            scaled_ =
                SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_TARGET, scaled_w_, scaled_h_);
            if (scaled_)
                SDL_SetTextureScaleMode(scaled_, SDL_ScaleModeLinear);
        }
        if (scaled_ && SDL_SetRenderTarget(renderer_, scaled_) == 0) {
            SDL_RenderCopy(renderer_, source_, nullptr, nullptr);
            SDL_SetRenderTarget(renderer_, nullptr);
            SDL_RenderCopy(renderer_, scaled_, nullptr, &target_rect);
        } else {
            SDL_RenderCopy(renderer_, source_, nullptr, &target_rect);
        }
        SDL_RenderPresent(renderer_);
    });
}

} // namespace platform
