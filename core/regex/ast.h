// The parsed form of a pattern, shaped as Python's `re` parser shapes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/interrupt.h"

namespace kestrune::regex {

// Flag bits, valued as in `re`.
inline constexpr unsigned FLAG_IGNORECASE = 2;
inline constexpr unsigned FLAG_MULTILINE = 8;
inline constexpr unsigned FLAG_DOTALL = 16;
inline constexpr unsigned FLAG_VERBOSE = 64;

inline constexpr uint32_t REPEAT_UNBOUNDED = 0xFFFFFFFFu;
inline constexpr int MAX_NESTING = 250;

enum class Category : uint8_t { Digit, NotDigit, Space, NotSpace, Word, NotWord };

// One member of a bracketed class (or of an alternation of single characters).
struct SetItem {
    enum Kind : uint8_t { Literal, Range, Category } kind;
    uint32_t lo;  // the literal, the range start, or the Category
    uint32_t hi;
    bool operator==(const SetItem&) const = default;
};

enum class AtKind : uint8_t {
    Beginning,        // ^
    BeginningString,  // \A
    End,              // $
    EndString,        // \Z and \z
    Boundary,         // \b
    NonBoundary,      // \B
};

struct Node;
using Seq = std::vector<Node>;

struct Node {
    enum Kind : uint8_t { Literal, NotLiteral, In, Any, At, Branch, Repeat, Group } kind;
    uint32_t cp = 0;             // Literal, NotLiteral
    bool negate = false;         // In
    std::vector<SetItem> items;  // In
    AtKind at = AtKind::Beginning;
    uint32_t min = 0, max = 0;              // Repeat
    unsigned add_flags = 0, del_flags = 0;  // Group
    bool capture = false;                   // Group
    std::vector<Seq> branches;              // Branch: alternatives; Repeat and Group: one body
    // `re` merges alternatives by comparing items; only these kinds ever compare equal.
    bool same_item(const Node& o) const {
        if (kind != o.kind) return false;
        switch (kind) {
            case Literal:
            case NotLiteral:
                return cp == o.cp;
            case In:
                return negate == o.negate && items == o.items;
            case Any:
                return true;
            case At:
                return at == o.at;
            default:
                return false;
        }
    }
};

struct ParsedPattern {
    Seq seq;
    unsigned flags = 0;  // global flags
    bool uses_boundary = false;
    bool uses_newline_anchors =
        false;  // ^ and $ under MULTILINE, or $ (end or before a final newline)
};

struct ParseError {
    std::string message;
};

// Thrown by the parser and the program compiler once their interrupt poll says stop: the
// build was cut short and says nothing about the pattern.
struct CompileInterrupted {};

// Parses a pattern given as code points. bytes_mode reads it as `re` reads a bytes
// pattern (characters above U+00FF and \u, \U, \N refused). Throws ParseError. A pattern
// of a few million characters takes a good part of a second, so each character read counts on
// `poll` when given, and the parse throws CompileInterrupted when it says stop.
ParsedPattern parse_pattern(std::u32string_view pattern, bool bytes_mode,
                            InterruptPoll* poll = nullptr);

}  // namespace kestrune::regex
