// Steps shared by the unions of the algebra (the lines of a slot, set lines, record lines): the
// any-fold of emptiness answers, the sorted and capped normal form, and the meet and join of
// atoms that hold a union of lines under a negated flag.
//
// Set atoms and record atoms have the same shape: a union of lines, complemented when the flag is
// set, whose lines meet pairwise and whose single lines complement into short unions. So their
// meet is one procedure: seed with the positive side (or the top line), then subtract each line
// of a negated side by meeting with its complement; and their join goes through complements when
// a side is negated. The templates take the kind's own line meet, complement and normal form.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/descr/budget.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// The any-fold over `items` in order: the first inhabited answer ends it; otherwise undecided
// when some answer was, else empty (also for no items).
template <class Range, class Test>
relate::Inhabitation any_inhabited(const Range& items, Test test) {
    relate::Inhabitation acc = relate::Inhabitation::empty;
    for (const auto& item : items) {
        relate::Inhabitation each = test(item);
        if (each == relate::Inhabitation::inhabited) return each;
        if (each == relate::Inhabitation::undecided) acc = each;
    }
    return acc;
}

// Sorted stably by `cmp` (a three-way order), each element `eq` to the one kept before it
// dropped; absent when more than `MAX_LINES` remain. One element or none is returned as it is.
template <class T, class Cmp, class Eq>
std::optional<std::vector<T>> sort_unique_capped(std::vector<T> items, Cmp cmp, Eq eq) {
    if (items.size() <= 1) return items;
    std::ranges::stable_sort(items, [&](const T& a, const T& b) { return cmp(a, b) < 0; });
    size_t kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (kept > 0 && eq(items[kept - 1], items[i])) continue;
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    items.resize(kept);
    if (items.size() > MAX_LINES) return std::nullopt;
    return items;
}

// `acc` met with the complement of each line in turn; absent when a meet gives up.
template <class Line, class MeetLines, class ComplementLine>
std::optional<std::vector<Line>> subtract_lines(std::vector<Line> acc, std::span<const Line> lines,
                                                MeetLines meet, ComplementLine complement) {
    for (const Line& line : lines) {
        std::optional<std::vector<Line>> met = meet(acc, complement(line));
        if (!met) return std::nullopt;
        acc = std::move(*met);
    }
    return acc;
}

// The meet of two union atoms as a positive atom: both positive meet their lines; otherwise the
// positive side's lines (the top union when both are negated) lose each line of a negated side,
// the left side first.
template <class Atom, class Line, class MeetLines, class ComplementLine>
std::optional<Atom> meet_union_atoms(const Atom& a, const Atom& b, std::vector<Line> top,
                                     MeetLines meet, ComplementLine complement) {
    if (!a.negated && !b.negated) {
        std::optional<std::vector<Line>> met = meet(a.lines, b.lines);
        if (!met) return std::nullopt;
        return Atom{std::move(*met), false};
    }
    std::vector<Line> acc = !a.negated ? a.lines : !b.negated ? b.lines : std::move(top);
    for (const Atom* side : {&a, &b}) {
        if (!side->negated) continue;
        std::optional<std::vector<Line>> rest =
            subtract_lines<Line>(std::move(acc), side->lines, meet, complement);
        if (!rest) return std::nullopt;
        acc = std::move(*rest);
    }
    return Atom{std::move(acc), false};
}

// The join of two union atoms. With a negated side the join is the complement of the meet of the
// complements; two positive atoms join by concatenating their lines into normal form.
template <class Atom, class ComplementAtom, class MeetAtoms, class Simplify>
std::optional<Atom> join_union_atoms(const Atom& a, const Atom& b, ComplementAtom complement,
                                     MeetAtoms meet, Simplify simplify) {
    if (a.negated || b.negated) {
        auto met = meet(complement(a), complement(b));
        if (!met) return std::nullopt;
        return complement(*met);
    }
    auto lines = a.lines;
    lines.insert(lines.end(), b.lines.begin(), b.lines.end());
    auto normal = simplify(std::move(lines));
    if (!normal) return std::nullopt;
    return Atom{std::move(*normal), false};
}

}  // namespace kestrune::descr
