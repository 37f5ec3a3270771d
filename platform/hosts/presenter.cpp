/*
 * Compares a key of the current picture with that of the last one drawn, then renders nothing,
 * some text rows or the whole screen into an indexed picture that is kept between calls.
 */
#include "platform/hosts/presenter.h"

namespace platform {

bool presenter::prepare(const pc_state& state, std::int64_t now_us, bool whole, bool bands_alone)
{
    make_picture_key(state, now_us, key_);
    if (drawn_ && !whole && key_ == shown_key_)
        return false;
    text_rows rows;
    const bool rows_only =
        drawn_ && !whole && bands_alone && indexed_.width == 640 && changed_text_rows(shown_key_, key_, rows);
    // From here shown_key_ describes the picture about to be rendered, so the row comparison above
    // has to come first.
    std::swap(key_, shown_key_);
    bands_.clear();
    if (rows_only) {
        render_changed_rows(state, now_us, indexed_, rows, bands_);
    } else {
        render_indexed_screen(state, now_us, indexed_);
        bands_.emplace_back(0, indexed_.height);
    }
    drawn_ = true;
    return true;
}

std::array<std::uint32_t, 256> presenter::palette(channel_order order) const
{
    std::array<std::uint32_t, 256> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t p = indexed_.palette[i];
        // For rgba, red and blue change places: 0x112233 becomes 0xFF332211, against 0xFF112233
        // for xrgb.
        out[i] = order == channel_order::xrgb ? 0xFF000000u | (p & 0xFFFFFFu)
                                              : 0xFF000000u | (p & 0x00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
    }
    return out;
}

} // namespace platform
