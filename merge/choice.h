// SPDX-License-Identifier: MIT
// The merge's choice: a tournament of the inputs' front lines (a loser tree) in
// which each match knows what both front lines share with a line before them, so
// that lines are compared only from where they may differ, and a new front line
// plays log k matches on its way up.
//
// Each node keeps the loser of its match and what the loser shares with
// the winner of it. A front line that comes up from a leaf carries what it
// shares with the last winner; every loser on that path shares what it
// keeps with the last winner too (it lost to it there), so a match is
// decided by the shares alone unless they are equal, and then by the
// caller's compare from that many bytes on, which gives the new share.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace frontcode {

class front_tournament {
public:
    // What an ended input shares: it loses to every front line.
    static constexpr std::int32_t ended = -1;

    // `losers` and `shares` have room for `count` nodes.
    front_tournament(std::uint32_t* losers, std::int32_t* shares, std::size_t count) noexcept
        : losers_(losers), shares_(shares), count_(count) {}

    std::size_t winner() const noexcept { return winner_; }
    // What the winner shares with the line the shares were counted from
    // (the last winner out), or `ended` when every input has ended.
    std::int32_t winner_share() const noexcept { return winner_share_; }

    // Plays every match afresh: `share(i)` is what input i's front line shares
    // with one line (ended for none); `match(a, b, share, &after)` is
    // whether front line a comes before front line b when both share `share` with the
    // line before, and sets what the two share.
    template <class Share, class Match>
    void build(Share share, Match match) noexcept {
        winner_ = 0;
        winner_share_ = ended;
        if (count_ == 0) return;
        const entrant top = count_ == 1 ? entrant{0, share(std::size_t{0})} : settle(1, share, match);
        winner_ = top.input;
        winner_share_ = top.share;
    }

    // The winner's input has a new front line sharing `share` with the winner's
    // line (or has ended): plays its matches up to the top.
    template <class Match>
    void replay(std::int32_t share, Match match) noexcept {
        std::uint32_t c = static_cast<std::uint32_t>(winner_);
        for (std::size_t n = (count_ + winner_) / 2; n >= 1; n /= 2) {
            const std::uint32_t l = losers_[n];
            const std::int32_t ls = shares_[n];
            if (ls < share) continue;
            if (ls > share) {
                losers_[n] = c;
                shares_[n] = share;
                c = l;
                share = ls;
                continue;
            }
            if (share == ended) continue;
            std::int32_t after = 0;
            if (match(c, l, share, &after)) {
                shares_[n] = after;
            } else {
                losers_[n] = c;
                shares_[n] = after;
                c = l;
            }
        }
        winner_ = c;
        winner_share_ = share;
    }

    // Calls `f(i)` for each input other than the winner whose front line shares
    // at least `least` bytes with the winner's.
    template <class F>
    void each_sharing(std::int32_t least, F f) const noexcept {
        below(winner_, 0, least, f);
    }

private:
    struct entrant {
        std::uint32_t input;
        std::int32_t share;
    };

    // Leaves are nodes count..2count-1, node n's children 2n and 2n+1: the
    // winner of node n's matches, its loser kept there.
    template <class Share, class Match>
    entrant settle(std::size_t n, Share share, Match match) noexcept {
        const auto side = [&](std::size_t child) {
            if (child < count_) return settle(child, share, match);
            const auto input = static_cast<std::uint32_t>(child - count_);
            return entrant{input, share(std::size_t{input})};
        };
        const entrant a = side(2 * n), b = side(2 * n + 1);
        bool a_wins = a.share >= b.share;
        std::int32_t after = a.share < b.share ? a.share : b.share;
        if (a.share == b.share && a.share != ended) a_wins = match(a.input, b.input, a.share, &after);
        losers_[n] = a_wins ? b.input : a.input;
        shares_[n] = after;
        return a_wins ? a : b;
    }

    // The losers on input's path from its leaf up to node `stop` (0: the
    // top) lost to it: those sharing at least `least` with it, and those
    // below them that do with them.
    template <class F>
    void below(std::size_t input, std::size_t stop, std::int32_t least, F f) const noexcept {
        for (std::size_t n = (count_ + input) / 2; n > stop; n /= 2)
            if (shares_[n] >= least) {
                f(losers_[n]);
                below(losers_[n], n, least, f);
            }
    }

    std::uint32_t* losers_;
    std::int32_t* shares_;
    std::size_t count_;
    std::size_t winner_ = 0;
    std::int32_t winner_share_ = ended;
};

}  // namespace frontcode
