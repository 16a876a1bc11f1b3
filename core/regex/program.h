// The compiled form of a pattern: a Thompson NFA over byte ranges, and its byte classes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/regex/ast.h"

namespace kestrune::regex {

enum class Op : uint8_t {
    Match,   // the whole pattern has matched (counts only at the end of the text)
    Fan,     // consume one byte: edges [a, b) each take a byte range to its own target
    Split,   // go on at both a and b
    Assert,  // go on at a when the zero-width condition `arg` holds
};

enum AssertKind : uint8_t {
    ASSERT_BEGIN_TEXT,         // \A, ^
    ASSERT_BEGIN_LINE,         // ^ under MULTILINE
    ASSERT_END_TEXT,           // \Z, \z
    ASSERT_END_LINE,           // $ under MULTILINE
    ASSERT_END_TEXT_OPT_NL,    // $: the end, or just before a newline that ends the text
    ASSERT_WORD_BOUNDARY,      // \b
    ASSERT_NOT_WORD_BOUNDARY,  // \B
};

struct Inst {
    Op op;
    uint8_t arg;
    uint32_t a;
    uint32_t b;
};

struct Edge {
    uint8_t lo;
    uint8_t hi;
    uint32_t next;
};

inline constexpr size_t MAX_PROGRAM_BYTES = size_t(10) << 20;
inline constexpr size_t MAX_CACHE_BYTES = size_t(2) << 20;

struct Program {
    std::vector<Inst> insts;  // insts[0] is Match
    std::vector<Edge> edges;
    uint32_t start = 0;
    bool utf8 = true;
    bool has_boundary = false;    // \b or \B: the byte automaton cannot state these
    bool uses_start_ctx = false;  // \A, ^
    bool uses_line_ctx = false;   // ^ under MULTILINE
    // Byte classes: bytes no range edge and no newline-sensitive assertion tells apart.
    std::array<uint8_t, 256> byte_class{};
    uint16_t class_count = 1;
    std::vector<uint8_t> class_rep;  // lowest byte of each class

    size_t bytes() const { return insts.size() * sizeof(Inst) + edges.size() * sizeof(Edge); }
};

// Builds the program of a parsed pattern; throws ParseError when it would exceed
// MAX_PROGRAM_BYTES. Folding case into a wide class and unrolling a counted repeat can take
// milliseconds each, so the work (code points folded, instructions and edges emitted) counts on
// `poll` when given, and the build throws CompileInterrupted when it says stop.
Program compile_program(const ParsedPattern& parsed, bool utf8, InterruptPoll* poll = nullptr);

}  // namespace kestrune::regex
