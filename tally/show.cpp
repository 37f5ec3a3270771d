// The prizegiving: an 80 x 25 text screen in the shell's colours on which
// the places appear from the last to the winner, one place a key.

#include "tally/tally.h"

#include <algorithm>
#include <cstdio>

namespace tally {
namespace {

constexpr int columns = 80;
constexpr int first_place_row = 4;
constexpr std::uint8_t frame_colour = 0x7F;   // white on light grey, as the shell's frames
constexpr std::uint8_t heading_colour = 0x70; // black on light grey
constexpr std::uint8_t newest_colour = 0x1F;  // the shell's blue bar
constexpr std::uint8_t winner_colour = 0x1E;  // yellow on the blue bar
constexpr std::uint8_t hint_colour = 0x4F;    // the shell's red menu words

struct prizegiving_state {
    std::vector<std::size_t> group_starts; // index into the table of each place's first entry
    std::size_t revealed = 0;              // places shown, counted from the last
};

void put(platform::machine& pc, int column, int row, std::uint8_t colour, std::string_view text)
{
    pc.put_text(column, row, colour, text);
}

void fill_row(platform::machine& pc, int row, std::uint8_t colour)
{
    put(pc, 0, row, colour, std::string(columns, ' '));
}

std::string right(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.insert(0, width - text.size(), ' ');
    return text;
}

std::string centred(std::string_view text, std::size_t width)
{
    const std::size_t left = width > text.size() ? (width - text.size()) / 2 : 0;
    std::string out(left, ' ');
    out += text;
    out.resize(std::max(out.size(), width), ' ');
    return out;
}

std::string place_line(const standing& s)
{
    const std::string average = average_text(s);
    return right(std::to_string(s.place) + ".", 5) + right(std::to_string(s.points), 8) +
           right(std::to_string(s.votes), 7) + right(average.empty() ? "-" : average, 9) + "  " + s.title;
}

void draw(platform::machine& pc, const results& r, const prizegiving_state& s)
{
    for (int row = 0; row < 25; ++row)
        fill_row(pc, row, frame_colour);
    // A frame round the title, drawn with the PC's line characters.
    put(pc, 0, 0, frame_colour, "\xDA" + std::string(columns - 2, '\xC4') + "\xBF");
    put(pc, 0, 1, frame_colour, "\xB3" + centred("Starfields: the results", columns - 2) + "\xB3");
    put(pc, 0, 2, frame_colour, "\xC0" + std::string(columns - 2, '\xC4') + "\xD9");
    put(pc, 2, 3, heading_colour, "place  points  votes  average  entry");

    const std::size_t groups = s.group_starts.size();
    for (std::size_t g = groups - s.revealed; g < groups; ++g) {
        const std::size_t end = g + 1 < groups ? s.group_starts[g + 1] : r.table.size();
        const bool newest = g == groups - s.revealed;
        for (std::size_t i = s.group_starts[g]; i < end; ++i) {
            const standing& entry = r.table[i];
            const int row = first_place_row + static_cast<int>(i);
            const std::uint8_t colour = newest ? (entry.place == 1 ? winner_colour : newest_colour) : frame_colour;
            if (newest)
                fill_row(pc, row, colour);
            put(pc, 2, row, colour, place_line(entry));
        }
    }

    const std::string ballots = std::to_string(r.counted) + (r.counted == 1 ? " ballot" : " ballots");
    const std::string hint = s.revealed < groups ? " Space: the next place   Esc: end " : " Esc: end ";
    put(pc, 2, 24, heading_colour, ballots);
    put(pc, columns - 2 - static_cast<int>(hint.size()), 24, hint_colour, hint);
}

} // namespace

void show_prizegiving(platform::machine& pc, const results& r)
{
    prizegiving_state s;
    for (std::size_t i = 0; i < r.table.size(); ++i)
        if (i == 0 || r.table[i].place != r.table[i - 1].place)
            s.group_starts.push_back(i);

    pc.set_video_mode(platform::mode_text);
    pc.set_cursor_shape(0x2000); // no cursor
    for (;;) {
        draw(pc, r, s);
        const std::uint8_t k = pc.read_key();
        if (k == 0) {
            pc.read_key(); // an extended key's scan code: no meaning here
            continue;
        }
        if (k == 27)
            break;
        if ((k == ' ' || k == 13) && s.revealed < s.group_starts.size())
            ++s.revealed;
    }
    pc.set_video_mode(platform::mode_text);
}

int show_main(platform::machine& pc, std::span<const std::string> args)
{
    // The prizegiving whether or not its caller said --show: the places are the screen's.
    std::vector<std::string> show_args = {"--show"};
    show_args.insert(show_args.end(), args.begin(), args.end());
    tally_run run = run_tally(show_args);
    for (const std::string& line : run.errors)
        pc.write_error("tally: " + line + "\n");
    // A screenshot or recording asked for must not replace the list or a ballot.
    for (const platform::file_id& id : run.read_files)
        pc.keep_file(id);
    // --comments -: the comments alone, the places kept for the screen.
    if (!run.output.empty()) {
        std::fflush(stdout);
        const std::string error =
            platform::write_output_file("-", run.output, {}, platform::output_file::dash::standard_output);
        if (!error.empty()) {
            pc.write_error("tally: the comments could not be written: " + error + "\n");
            run.status = exit_usage;
        }
    }
    if (run.status == exit_usage && run.counted.table.empty())
        return run.status;
    show_prizegiving(pc, run.counted);
    return run.status;
}

} // namespace tally
