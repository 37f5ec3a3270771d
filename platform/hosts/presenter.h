#pragma once
// What every host with a screen of its own does before it draws: whether
// the picture changed at all since the last one drawn, which source rows
// did (a blinking cursor or a typed character changes a band of text rows,
// not the picture), rendered through the palette. A host then scales the
// bands into its own pixels and puts them on its screen.

#include "platform/pc/pc_state.h"
#include "platform/writers/render.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform {

// How a host's pixels hold a colour: the window's surface as 0x00RRGGBB,
// the page's canvas as bytes R, G, B, A (0xAABBGGRR in a little-endian word).
enum class channel_order { xrgb, rgba };

class presenter {
public:
    // Renders what changed since the picture last drawn: false when nothing
    // did. whole: the host needs the whole picture (a new or resized
    // screen); bands_alone: it can draw a band of rows by itself.
    bool prepare(const pc_state& state, std::int64_t now_us, bool whole, bool bands_alone);
    // The frame prepared was not drawn after all: the next is drawn whole.
    void not_drawn() { drawn_ = false; }

    const indexed_screen& picture() const { return indexed_; }
    // Source rows to draw, [first, end), in order.
    const std::vector<std::pair<int, int>>& bands() const { return bands_; }
    bool whole() const { return bands_.size() == 1 && bands_[0].first == 0 && bands_[0].second >= indexed_.height; }

    // The palette in a host's channel order, opaque.
    std::array<std::uint32_t, 256> palette(channel_order order) const;

private:
    picture_key key_;       // the picture as the screen now holds it
    picture_key shown_key_; // the picture last drawn
    bool drawn_ = false;
    indexed_screen indexed_;
    std::vector<std::pair<int, int>> bands_;
};

} // namespace platform
