#include "smear/smear.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace smear {
namespace {

// Star arithmetic is 32-bit and wraps, as on the machine it was made for.
std::int32_t wrap_add(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrap_mul(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// The smear, a whole vector of pixels at a time. Every byte is at most 63,
// so 2a + b + c stays below 256 in its own lane and the lane-wise shift
// gives the exact floor of the average.
template <typename pixels, std::ptrdiff_t d>
[[gnu::always_inline]] inline void smear_lanes(const std::uint8_t* __restrict in, std::uint8_t* __restrict out)
{
    constexpr auto width = static_cast<std::ptrdiff_t>(sizeof(pixels));
    constexpr auto size = static_cast<std::ptrdiff_t>(frame_size);
    static_assert(size % (4 * width) == 0);
    for (std::ptrdiff_t p = 0; p < size; p += 4 * width) {
        for (std::ptrdiff_t k = p; k < p + 4 * width; k += width) {
            pixels a;
            pixels up;
            pixels down;
            std::memcpy(&a, in + k, sizeof a);
            std::memcpy(&up, in + k - d, sizeof up);
            std::memcpy(&down, in + k + d, sizeof down);
            const pixels r = (a + a + up + down) >> 2;
            std::memcpy(out + k, &r, sizeof r);
        }
    }
}

// The star step's arithmetic for a run of stars (a multiple of the lane
// count): new distances and screen positions, wrapping in 32 bits, and the
// frame offset of each dot, -1 for a star that has left the screen.
template <typename words, typename signed_words> [[gnu::always_inline]] inline void
position_lanes(std::int32_t* __restrict dist, const std::int32_t* __restrict sx, const std::int32_t* __restrict sy,
               std::int32_t* __restrict ax, std::int32_t* __restrict ay, std::int32_t* __restrict at, std::size_t count)
{
    constexpr std::size_t lanes = sizeof(words) / sizeof(std::int32_t);
    for (std::size_t i = 0; i < count; i += lanes) {
        words d;
        words x;
        words y;
        std::memcpy(&d, dist + i, sizeof d);
        std::memcpy(&x, sx + i, sizeof x);
        std::memcpy(&y, sy + i, sizeof y);
        d += 3;
        std::memcpy(dist + i, &d, sizeof d);
        const signed_words px = (reinterpret_cast<signed_words>(d * x) >> 8) + 160;
        const signed_words py = (reinterpret_cast<signed_words>(d * y) >> 8) + 100;
        const words ux = reinterpret_cast<words>(px);
        const words uy = reinterpret_cast<words>(py);
        const signed_words gone = (ux > 319) | (uy > 199);
        const signed_words offset = reinterpret_cast<signed_words>(ux + uy * 320) | gone;
        std::memcpy(ax + i, &px, sizeof px);
        std::memcpy(ay + i, &py, sizeof py);
        std::memcpy(at + i, &offset, sizeof offset);
    }
}

using pixels16 = std::uint8_t __attribute__((vector_size(16)));
using words4 = std::uint32_t __attribute__((vector_size(16)));
using signed_words4 = std::int32_t __attribute__((vector_size(16)));

template <std::ptrdiff_t d> void smear_pass_16(const std::uint8_t* in, std::uint8_t* out)
{
    smear_lanes<pixels16, d>(in, out);
}

void positions_4(std::int32_t* dist, const std::int32_t* sx, const std::int32_t* sy, std::int32_t* ax, std::int32_t* ay,
                 std::int32_t* at, std::size_t count)
{
    position_lanes<words4, signed_words4>(dist, sx, sy, ax, ay, at, count);
}

#if defined(__x86_64__) || defined(__i386__)
// Twice the width where the processor has it, chosen when the program runs.
constexpr bool wide_lanes_built = true;
using pixels32 = std::uint8_t __attribute__((vector_size(32)));
using words8 = std::uint32_t __attribute__((vector_size(32)));
using signed_words8 = std::int32_t __attribute__((vector_size(32)));

template <std::ptrdiff_t d> [[gnu::target("avx2")]] void smear_pass_32(const std::uint8_t* in, std::uint8_t* out)
{
    smear_lanes<pixels32, d>(in, out);
}

[[gnu::target("avx2")]] void positions_8(std::int32_t* dist, const std::int32_t* sx, const std::int32_t* sy,
                                         std::int32_t* ax, std::int32_t* ay, std::int32_t* at, std::size_t count)
{
    position_lanes<words8, signed_words8>(dist, sx, sy, ax, ay, at, count);
}

bool wide_lanes()
{
    return __builtin_cpu_supports("avx2");
}
#else
constexpr bool wide_lanes_built = false;
template <std::ptrdiff_t d> void smear_pass_32(const std::uint8_t* in, std::uint8_t* out)
{
    smear_pass_16<d>(in, out);
}
void positions_8(std::int32_t* dist, const std::int32_t* sx, const std::int32_t* sy, std::int32_t* ax, std::int32_t* ay,
                 std::int32_t* at, std::size_t count)
{
    positions_4(dist, sx, sy, ax, ay, at, count);
}
bool wide_lanes()
{
    return false;
}
#endif

// One copy of the loop per neighbour distance, so that the offsets are
// constants.
template <std::ptrdiff_t d> void smear_pass(const std::uint8_t* in, std::uint8_t* out)
{
    if (wide_lanes_built && wide_lanes())
        smear_pass_32<d>(in, out);
    else
        smear_pass_16<d>(in, out);
}

} // namespace

std::int32_t read_count(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // Saturates on the way: past the limit more digits change nothing.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
        value = std::min(limit, value * 10 + (text[at] - '0'));
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min(value, limit - 1));
}

void scan_command_line(smear_state& s, std::span<const std::string> args)
{
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (args[k] == "-gray") {
            s.gray = true;
        } else if (args[k] == "-stars") {
            // With nothing after it the count stays as it was.
            if (k + 1 < args.size())
                s.starNum = read_count(args[++k]);
        }
    }
    if (s.starNum < least_star_count)
        s.starNum = least_star_count;
}

bool allocate_tables(smear_state& s, platform::machine& pc)
{
    auto block = pc.try_allocate<std::uint8_t>(buffer_size);
    if (!block)
        return false;
    s.buffer = std::move(*block);
    // A 32-bit program cannot ask for a star table of 4 GiB or more.
    const auto count = static_cast<std::uint64_t>(std::max<std::int32_t>(s.starNum, 0));
    if (count * sizeof(std::int32_t) > std::numeric_limits<std::uint32_t>::max())
        return false;
    for (std::vector<std::int32_t>* table : {&s.sDist, &s.sX, &s.sY}) {
        auto t = pc.try_allocate<std::int32_t>(static_cast<std::size_t>(count));
        if (!t)
            return false;
        *table = std::move(*t);
    }
    return true;
}

void Set_Mode(platform::machine& pc, int mode)
{
    if (mode == platform::mode_graphics || mode == platform::mode_text)
        pc.set_video_mode(mode);
}

void Set_Alias_Gradiated_Palette(platform::machine& pc)
{
    const auto component = [](const std::array<std::int32_t, 2>& ends, float t) {
        // Exact in double from the float t; then truncated toward zero.
        const double value = ends[0] * (1.0 - static_cast<double>(t)) + ends[1] * static_cast<double>(t);
        return static_cast<std::uint8_t>(static_cast<std::int32_t>(value));
    };
    for (std::size_t k = 0; k < range.size(); ++k) {
        const std::int32_t first = range[k][0];
        const std::int32_t last = range[k][1];
        for (std::int32_t j = first; j <= last; ++j) {
            const float t = static_cast<float>(j - first) / static_cast<float>(last - first);
            pc.set_dac_entry(static_cast<std::uint8_t>(j), component(redVal[k], t), component(greenVal[k], t),
                             component(blueVal[k], t));
        }
    }
}

void Make_Stars(smear_state& s, std::uint8_t* buf)
{
    std::uint8_t* const block = s.buffer.data();
    const auto block_size = static_cast<std::ptrdiff_t>(s.buffer.size());
    const std::ptrdiff_t base = buf - block;
    // Dots of stars on screen fall inside the frame at buf; without a whole
    // frame there every dot takes the checked way.
    const bool whole_frame = base >= 0 && base + static_cast<std::ptrdiff_t>(frame_size) <= block_size;
    const std::size_t count = std::min(
        {static_cast<std::size_t>(std::max<std::int32_t>(s.starNum, 0)), s.sX.size(), s.sY.size(), s.sDist.size()});
    std::int32_t* const sX = s.sX.data();
    std::int32_t* const sY = s.sY.data();
    std::int32_t* const sDist = s.sDist.data();
    const bool wide = wide_lanes_built && wide_lanes();

    // Stars go in runs: first every position of the run in vector lanes,
    // then the dots, then, in star order, the re-seeds.
    constexpr std::size_t run = 256;
    std::array<std::int32_t, run> adX;
    std::array<std::int32_t, run> adY;
    std::array<std::int32_t, run> at;
    std::array<std::uint16_t, run> gone;
    std::uint8_t* const frame_dots = whole_frame ? buf : block;
    std::size_t n = 0;
    for (std::size_t first = 0; first < count; first += run) {
        n = std::min(run, count - first);
        const std::size_t in_lanes = n - n % 8;
        if (wide)
            positions_8(sDist + first, sX + first, sY + first, adX.data(), adY.data(), at.data(), in_lanes);
        else
            positions_4(sDist + first, sX + first, sY + first, adX.data(), adY.data(), at.data(), in_lanes);
        for (std::size_t k = in_lanes; k < n; ++k) {
            const std::int32_t dist = wrap_add(sDist[first + k], 3);
            sDist[first + k] = dist;
            adX[k] = (wrap_mul(dist, sX[first + k]) >> 8) + 160;
            adY[k] = (wrap_mul(dist, sY[first + k]) >> 8) + 100;
            const bool off = static_cast<std::uint32_t>(adX[k]) > 319 || static_cast<std::uint32_t>(adY[k]) > 199;
            at[k] = off ? -1 : adX[k] + adY[k] * 320;
        }
        // Dots of stars still on screen; the few that left are kept for
        // later so that this loop stays free of calls.
        std::size_t left = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (at[k] >= 0 && whole_frame)
                frame_dots[at[k]] = star_colour;
            else
                gone[left++] = static_cast<std::uint16_t>(k);
        }
        for (std::size_t g = 0; g < left; ++g) {
            const std::size_t k = gone[g];
            // The last dot of a star that just left lands next to the frame;
            // one leaving over the top-left corner of the first frame would
            // fall just before the block, and is not drawn.
            const std::ptrdiff_t dot = base + adX[k] + static_cast<std::ptrdiff_t>(adY[k]) * 320;
            if (dot >= 0 && dot < block_size)
                block[dot] = star_colour;
            if (at[k] < 0) {
                const std::size_t i = first + k;
                sX[i] = static_cast<std::int32_t>(s.generator() % 320) - 160;
                sY[i] = static_cast<std::int32_t>(s.generator() % 200) - 100;
                sDist[i] = static_cast<std::int32_t>(s.generator() % 30);
            }
        }
    }
    if (n > 0) {
        s.adX = adX[n - 1];
        s.adY = adY[n - 1];
    }
    s.i = static_cast<std::int32_t>(count);
}

void Alias_Screen_Plain(smear_state& s, int parity)
{
    const std::ptrdiff_t d = parity == 0 ? 319 : 321;
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(frame_size); ++k)
        s.s2[k] = static_cast<std::uint8_t>((2 * s.s1[k] + s.s1[k - d] + s.s1[k + d]) >> 2);
}

void Alias_Screen_Narrow(smear_state& s, int parity)
{
    if (parity == 0)
        smear_pass_16<319>(s.s1, s.s2);
    else
        smear_pass_16<321>(s.s1, s.s2);
}

void Alias_Screen(smear_state& s, int parity)
{
    if (parity == 0)
        smear_pass<319>(s.s1, s.s2);
    else
        smear_pass<321>(s.s1, s.s2);
}

void Display_Buffer(platform::machine& pc, const std::uint8_t* buf)
{
    pc.copy_frame(std::span(buf, frame_size));
}

void Eliminate_Keyboard_Buffer(platform::machine& pc)
{
    while (pc.key_pressed())
        pc.read_key();
}

void Leave_This(platform::machine& pc, std::string_view message)
{
    Set_Mode(pc, platform::mode_text);
    pc.clear_screen();
    pc.write_line(message);
    for (int k = 0; k < 7; ++k)
        pc.write_line();
    Eliminate_Keyboard_Buffer(pc);
    pc.exit(exit_no_memory);
}

void next_frame(smear_state& s)
{
    s.parity ^= 1;
    if (s.parity == 0) {
        s.s1 = s.buffer.data() + first_frame;
        s.s2 = s.s1 + (second_frame - first_frame);
    } else {
        s.s2 = s.buffer.data() + first_frame;
        s.s1 = s.s2 + (second_frame - first_frame);
    }
    Make_Stars(s, s.s1);
    Alias_Screen(s, s.parity);
    std::fill_n(s.s2, row_bytes, std::uint8_t{0});
    std::fill_n(s.s2 + frame_size - row_bytes, row_bytes, std::uint8_t{0});
}

void Loop(smear_state& s, platform::machine& pc)
{
    for (;;) {
        if (pc.read_port_60() == 1) // the make code of Esc
            return;
        next_frame(s);
        Display_Buffer(pc, s.s2);
    }
}

int smear_main(platform::machine& pc, std::span<const std::string> args)
{
    smear_state s;
    s.starNum = default_star_count;
    Set_Mode(pc, platform::mode_graphics);
    scan_command_line(s, args);
    if (!allocate_tables(s, pc))
        Leave_This(pc, "no mem.");

    if (s.gray) {
        for (std::uint8_t i = 0; i < 64; ++i)
            pc.set_dac_entry(i, i, i, i);
    } else {
        Set_Alias_Gradiated_Palette(pc);
    }

    // Every star starts on one shared path; they scatter when it leaves.
    std::fill(s.sX.begin(), s.sX.end(), 150);
    std::fill(s.sY.begin(), s.sY.end(), 150);
    std::fill(s.sDist.begin(), s.sDist.end(), 150);

    Loop(s, pc);

    Set_Mode(pc, platform::mode_text);
    Eliminate_Keyboard_Buffer(pc);
    pc.write_line();
    for (const std::string_view line : closing_lines)
        pc.write_line(line);
    return exit_normal;
}

} // namespace smear
