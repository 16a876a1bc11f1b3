// Violation records: the table of codes, the one-line violation text and the default violation.
#include "bindings/check/violation.h"

#include <array>

namespace kestrune {

using ir::NodeKind;

namespace {

// One row of the code table: a code, the text shown for it, and whether a union reports it in
// preference to plain mismatches.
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

// Each row's code must equal its index, and the table must end at ValidationError, the last
// enumerator. For example, row 3 must hold IntType, whose value is 3. This lets lookups index the
// table by the code's value directly.
constexpr bool codes_in_order() {
    for (size_t i = 0; i < CODES.size(); ++i)
        if (static_cast<size_t>(CODES[i].code) != i) return false;
    return CODES.size() == static_cast<size_t>(ViolationCode::ValidationError) + 1;
}
// A code added to the enum without a row, or rows out of order, stops compilation here rather than
// giving a wrong text at run time.
static_assert(codes_in_order(), "the code table must list every code once, in the enum's order");

}  // namespace

// Indexes the table by the code's value; the assertion above guarantees that row i holds code i.
const char* code_text(ViolationCode code) { return CODES[static_cast<size_t>(code)].text; }

// True only for RecursionLimit, MutatedDuringValidation, RecursionLoop and PredicateError, the
// four rows marked severe.
bool is_severe(ViolationCode code) { return CODES[static_cast<size_t>(code)].severe; }

std::string violation_text(const Violation& v) {
    std::string out;
    // Reserves room for the expected and found text plus 32 bytes for the fixed words, the code
    // text and a short path; a longer path only makes the string grow.
    out.reserve(v.expected.size() + v.value.size() + 32);
    write_violation_text(out, v);
    return out;
}

// A function-local static, built once on first call, so the returned reference stays valid for the
// rest of the program.
const Violation& default_violation() {
    // With an empty path the text reads "expected a member of the schema's set, got
    // [validation_error]", with nothing between "got" and the bracket.
    static const Violation shared{
        {}, "a member of the schema's set", "", ViolationCode::ValidationError};
    return shared;
}

// Maps nothing and the scalar kinds to their own type-mismatch codes.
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
        // Every other kind, containers included, gets the generic ValidationError.
        default:
            return ViolationCode::ValidationError;
    }
}

}  // namespace kestrune
