// Violation records: the table of codes, the one-line violation text and the default violation.
#include "bindings/check/violation.h"

#include <array>
#include <charconv>

namespace kestrune {

using ir::NodeKind;

namespace {

struct CodeEntry {
    ViolationCode code;
    const char* text;
    bool severe;
};

// Every code with its text, in the enum's order (checked below).
constexpr std::array CODES{
    CodeEntry{ViolationCode::NoMatch, "no_match", false},
    CodeEntry{ViolationCode::NoneType, "none_type", false},
    CodeEntry{ViolationCode::BoolType, "bool_type", false},
    CodeEntry{ViolationCode::IntType, "int_type", false},
    CodeEntry{ViolationCode::FloatType, "float_type", false},
    CodeEntry{ViolationCode::StringType, "string_type", false},
    CodeEntry{ViolationCode::BytesType, "bytes_type", false},
    CodeEntry{ViolationCode::ListType, "list_type", false},
    CodeEntry{ViolationCode::TupleType, "tuple_type", false},
    CodeEntry{ViolationCode::ListLength, "list_length", false},
    CodeEntry{ViolationCode::TupleLength, "tuple_length", false},
    CodeEntry{ViolationCode::UnresolvedRecursion, "unresolved_recursion", false},
    CodeEntry{ViolationCode::RecursionLimit, "recursion_limit", true},
    CodeEntry{ViolationCode::MutatedDuringValidation, "mutated_during_validation", true},
    CodeEntry{ViolationCode::UnionError, "union_error", false},
    CodeEntry{ViolationCode::UnexpectedMatch, "unexpected_match", false},
    CodeEntry{ViolationCode::DictType, "dict_type", false},
    CodeEntry{ViolationCode::MissingKey, "missing_key", false},
    CodeEntry{ViolationCode::ExtraForbidden, "extra_forbidden", false},
    CodeEntry{ViolationCode::SetType, "set_type", false},
    CodeEntry{ViolationCode::FrozenSetType, "frozen_set_type", false},
    CodeEntry{ViolationCode::LiteralError, "literal_error", false},
    CodeEntry{ViolationCode::InstanceType, "instance_type", false},
    CodeEntry{ViolationCode::MissingAttribute, "missing_attribute", false},
    CodeEntry{ViolationCode::RecursionLoop, "recursion_loop", true},
    CodeEntry{ViolationCode::GreaterThanEqual, "greater_than_equal", false},
    CodeEntry{ViolationCode::GreaterThan, "greater_than", false},
    CodeEntry{ViolationCode::LessThanEqual, "less_than_equal", false},
    CodeEntry{ViolationCode::LessThan, "less_than", false},
    CodeEntry{ViolationCode::TooShort, "too_short", false},
    CodeEntry{ViolationCode::TooLong, "too_long", false},
    CodeEntry{ViolationCode::MultipleOf, "multiple_of", false},
    CodeEntry{ViolationCode::StringPatternMismatch, "string_pattern_mismatch", false},
    CodeEntry{ViolationCode::PredicateFailed, "predicate_failed", false},
    CodeEntry{ViolationCode::PredicateError, "predicate_error", true},
    CodeEntry{ViolationCode::JsonInvalid, "json_invalid", false},
    CodeEntry{ViolationCode::ValidationError, "validation_error", false},
};

constexpr bool codes_in_order() {
    for (size_t i = 0; i < CODES.size(); ++i)
        if (static_cast<size_t>(CODES[i].code) != i) return false;
    return CODES.size() == static_cast<size_t>(ViolationCode::ValidationError) + 1;
}
static_assert(codes_in_order(), "the code table must list every code once, in the enum's order");

template <class Number>
void append_number(std::string& out, Number v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_path(std::string& out, const Path& path) {
    bool first = true;
    for (const auto& s : path) {
        if (s.tag == PathSegment::Tag::Text) {
            // Keys are written raw: a key holding "." or "[" is not told apart in the text.
            if (!first) out += '.';
            out.append(s.text_view());
        } else {
            out += '[';
            if (s.tag == PathSegment::Tag::Int)
                append_number(out, s.int_key);
            else if (s.tag == PathSegment::Tag::Position)
                append_number(out, s.position);
            else
                out.append(s.text_view());  // the digits of a Decimal
            out += ']';
        }
        first = false;
    }
}

}  // namespace

const char* code_text(ViolationCode code) { return CODES[static_cast<size_t>(code)].text; }

bool is_severe(ViolationCode code) { return CODES[static_cast<size_t>(code)].severe; }

std::string violation_text(const Violation& v) {
    std::string out;
    out.reserve(v.expected.size() + v.value.size() + 32);
    if (!v.path.empty()) {
        out += "at ";
        append_path(out, v.path);
        out += ": ";
    }
    out += "expected ";
    out += v.expected;
    out += ", got ";
    out += v.value;
    out += " [";
    out += code_text(v.code);
    out += ']';
    return out;
}

const Violation& default_violation() {
    static const Violation shared{
        {}, "a member of the schema's set", "", ViolationCode::ValidationError};
    return shared;
}

ViolationCode kind_error_code(NodeKind kind) {
    switch (kind) {
        case NodeKind::Nothing:
            return ViolationCode::NoMatch;
        case NodeKind::None:
            return ViolationCode::NoneType;
        case NodeKind::Bool:
            return ViolationCode::BoolType;
        case NodeKind::Int:
            return ViolationCode::IntType;
        case NodeKind::Float:
            return ViolationCode::FloatType;
        case NodeKind::Str:
            return ViolationCode::StringType;
        case NodeKind::Bytes:
            return ViolationCode::BytesType;
        default:
            return ViolationCode::ValidationError;
    }
}

}  // namespace kestrune
