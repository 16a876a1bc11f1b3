// Shared descriptor tables: how atoms, refinements and record lines hold the tables nested in them.
//
// A table nested inside another value (a sequence label, the element tables of a set line, the
// value of a record key or of an attribute) is immutable and shared: it sits behind a
// `std::shared_ptr<const DescrTable>`, whose reference counts change atomically, so copies of
// lines and atoms cost one count each and any thread may read the table while another drops its
// reference. Where a field is optional, the null pointer is the absent table, which stands for
// every value; that keeps "any" free of allocation and makes it sort first in every order.
#pragma once

#include <compare>
#include <memory>

namespace kestrune::descr {

struct DescrTable;

// A shared table that is always present.
using SharedTable = std::shared_ptr<const DescrTable>;

// A shared table that may be absent (null): absent is the table of every value.
using OptionalTable = std::shared_ptr<const DescrTable>;

// Moves a plain table behind a new shared pointer with one reference.
SharedTable share_table(DescrTable&& table);

// The shared table with twelve positive slots and no lines, built once per process on first use
// and never freed; every call hands out one more reference.
SharedTable empty_shared_table();

// What a record line asks of the value under one key (or under every unnamed key of one kind),
// and what an attribute literal asks of one attribute: the value lies in `table` when present,
// and `optional` says whether the key or attribute may be missing altogether. So (absent, true)
// always holds, (absent, false) asks for presence only, (empty, true) asks for absence, and
// (empty, false) never holds.
struct RecordValue {
    OptionalTable table;
    bool optional = false;
};

using AttributeLiteral = RecordValue;

// Structural equality and order: the table (absent first, then by content), then the flag.
bool operator==(const RecordValue& a, const RecordValue& b);
std::strong_ordering operator<=>(const RecordValue& a, const RecordValue& b);

}  // namespace kestrune::descr
