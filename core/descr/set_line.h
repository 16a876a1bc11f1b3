// Set lines: the sets and frozensets one member of a set atom admits.
//
// Layout of a `SetLine`, in the order its total order compares the fields:
//   positive   optional shared table P: every element lies in P (absent: any element)
//   negatives  vector of optional shared tables N1..Nk: for each, some element lies outside it
// So the empty set belongs to a line only when it has no negatives, and a line with an absent
// negative, or with a negative that holds P, holds nothing. Copying a line shares its tables.
#pragma once

#include <compare>
#include <vector>

#include "core/descr/shared_table.h"

namespace kestrune::descr {

struct SetLine {
    OptionalTable positive;
    std::vector<OptionalTable> negatives;

    // The line of every set: any element, no negative.
    static SetLine top() { return SetLine{}; }
};

// The set atom: the union of its lines, or with `negated` every set of the kind outside it.
struct SetAtom {
    std::vector<SetLine> lines;
    bool negated = false;
};

// Structural equality and the total orders (tables compared by content); defined with the other
// descriptor orders.
bool operator==(const SetLine& a, const SetLine& b);
std::strong_ordering operator<=>(const SetLine& a, const SetLine& b);
bool operator==(const SetAtom& a, const SetAtom& b);
std::strong_ordering operator<=>(const SetAtom& a, const SetAtom& b);

}  // namespace kestrune::descr
