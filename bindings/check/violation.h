// Violations of a membership walk: where the failure sits, what was expected, what was found.
//
// A `Violation` is plain data (no Python object), so it can outlive the walk inside a raised
// error and cross threads. Paths share their text keys with the schema (a record field's key
// is the field's own `KeyText` allocation) or with other violations, so copying a path per
// violation copies no key text; only the decimal text of an integer key beyond 64 bits is
// owned per segment and deep-copied.
#pragma once

#include <Python.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/node.h"

namespace kestrune {

struct PathSegment {
    enum class Tag : uint8_t { Text, Int, Decimal, Position };

    Tag tag = Tag::Position;
    union {
        int64_t int_key;
        uint64_t position;
    };
    ir::KeyText text;  // Text: shared key text; Decimal: the digits (owned, deep-copied)

    PathSegment() : position(0) {}
    static PathSegment of_text(ir::KeyText t) {
        PathSegment s;
        s.tag = Tag::Text;
        s.text = std::move(t);
        return s;
    }
    static PathSegment of_text(std::string_view t) { return of_text(ir::make_key_text(t)); }
    static PathSegment of_int(int64_t v) {
        PathSegment s;
        s.tag = Tag::Int;
        s.int_key = v;
        return s;
    }
    static PathSegment of_decimal(std::string_view digits) {
        PathSegment s;
        s.tag = Tag::Decimal;
        s.text = ir::make_key_text(digits);
        return s;
    }
    static PathSegment of_position(uint64_t i) {
        PathSegment s;
        s.position = i;
        return s;
    }
    std::string_view text_view() const { return {text.data(), text.size()}; }
};

using Path = std::vector<PathSegment>;

// The code of a violation. Its text lives only in the table of violation.cpp, which is also what
// tells the severe codes apart (the ones a union prefers to report over a plain mismatch).
enum class ViolationCode : uint8_t {
    NoMatch,
    NoneType,
    BoolType,
    IntType,
    FloatType,
    StringType,
    BytesType,
    ListType,
    TupleType,
    ListLength,
    TupleLength,
    UnresolvedRecursion,
    RecursionLimit,
    MutatedDuringValidation,
    UnionError,
    UnexpectedMatch,
    DictType,
    MissingKey,
    ExtraForbidden,
    SetType,
    FrozenSetType,
    LiteralError,
    InstanceType,
    MissingAttribute,
    RecursionLoop,
    GreaterThanEqual,
    GreaterThan,
    LessThanEqual,
    LessThan,
    TooShort,
    TooLong,
    MultipleOf,
    StringPatternMismatch,
    PredicateFailed,
    PredicateError,
    JsonInvalid,
    ValidationError,
};

// The code's text, as `ValidationError.code` and the message show it.
const char* code_text(ViolationCode code);
// A loop, the recursion limit, a raising predicate or a mutation: a failure a union reports in
// preference to the plain mismatches of its other members.
bool is_severe(ViolationCode code);

struct Violation {
    Path path;
    std::string expected;
    std::string value;
    ViolationCode code = ViolationCode::ValidationError;
};

// "at {path}: expected {}, got {} [{}]", without the "at" part for an empty path.
std::string violation_text(const Violation& v);

// The same text written to `out`, anything that takes `+=` of a `std::string_view`, a C string
// or a char: the message of an error holding a key of many megabytes is written by one that makes
// it a str in pieces.
template <class Out>
void write_violation_text(Out& out, const Violation& v) {
    if (!v.path.empty()) {
        out += "at ";
        bool first = true;
        for (const PathSegment& s : v.path) {
            if (s.tag == PathSegment::Tag::Text) {
                // Keys are written raw: a key holding "." or "[" is not told apart in the text.
                if (!first) out += '.';
                out += s.text_view();
            } else {
                out += '[';
                char buf[24];
                if (s.tag == PathSegment::Tag::Int)
                    out +=
                        std::string_view(buf, std::to_chars(buf, buf + sizeof buf, s.int_key).ptr);
                else if (s.tag == PathSegment::Tag::Position)
                    out +=
                        std::string_view(buf, std::to_chars(buf, buf + sizeof buf, s.position).ptr);
                else
                    out += s.text_view();  // the digits of a Decimal
                out += ']';
            }
            first = false;
        }
        out += ": ";
    }
    out += "expected ";
    out += v.expected;
    out += ", got ";
    out += v.value;
    out += " [";
    out += code_text(v.code);
    out += ']';
}

// Whether a key of `v`'s path (or the digits of one) is longer than `bytes`.
inline bool has_key_longer_than(const Violation& v, size_t bytes) {
    for (const PathSegment& s : v.path)
        if (s.text.size() > bytes) [[unlikely]]  // none for an int or a position
            return true;
    return false;
}

// Stands in when a failed check left no violation.
const Violation& default_violation();

// The code of a kind mismatch of `nothing` and the scalar kinds.
ViolationCode kind_error_code(ir::NodeKind kind);

}  // namespace kestrune
