// The VOTE page's live content above the comment: the entry list, nine
// numbered titles round the current one, the rating panel, and the two
// rating keys that step a score through 0..9 and out to not voted.

#include "ballot/shell.h"

#include <string>

namespace ballot {

std::string list_line(int index, std::string_view title)
{
    // Titles are cut to the field so that a long one cannot spill into the rows below.
    const std::string_view shown = title.substr(0, title_field);
    const int number = index + 1;
    std::string line = number < 10 ? " " : "";
    line += std::to_string(number);
    line += " : ";
    line += shown;
    line.append(static_cast<std::size_t>(title_field - static_cast<int>(shown.size()) + 1), ' ');
    return line;
}

void draw_entry_list(platform::machine& pc, ballot_state& s)
{
    pc.mouse_hide();
    for (int r = 0; r <= 8; ++r) {
        const int i = s.current_entry + r - 4;
        if (i >= 0 && i < s.entry_count)
            put_text(pc, 30, r + 6, 15, r == 4 ? 1 : 7, list_line(i, s.titles[static_cast<std::size_t>(i)]));
        else
            put_text(pc, 30, r + 6, 15, 7, std::string(21, ' '));
    }
    pc.mouse_show();
}

void draw_score(platform::machine& pc, ballot_state& s)
{
    pc.mouse_hide();
    const int score = s.scores[s.current_entry];
    if (score >= 0 && score <= 9) {
        put_text(pc, 12, 18, 15, 7, std::string(10, '\xFE'));
        put_text(pc, 12 + score, 18, 15, 7, "\xDB");
        put_text(pc, 24, 18, 15, 7, "(" + std::to_string(score) + ")");
    } else {
        put_text(pc, 12, 18, 15, 7, "not voted!");
        put_text(pc, 24, 18, 15, 7, "(-)");
    }
    pc.mouse_show();
}

// Ctrl+Left stops at -1 and Ctrl+Right at 10, both not voted; the panel is
// redrawn even when the score stays.
void lower_score(platform::machine& pc, ballot_state& s)
{
    std::int16_t& score = s.scores[s.current_entry];
    if (score >= 0)
        --score;
    draw_score(pc, s);
}

void raise_score(platform::machine& pc, ballot_state& s)
{
    std::int16_t& score = s.scores[s.current_entry];
    if (score < 10)
        ++score;
    draw_score(pc, s);
}

} // namespace ballot
