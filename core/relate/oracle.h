// The oracle: the leaf questions the relation procedures ask about pooled constants and classes.
//
// The structural procedures and the translation into descriptor tables never touch a Python
// object. Whenever an answer depends on what a pooled constant or class really is (is this class
// a subclass of that one, are these constants equal, is this range of integers empty) they ask
// an `Oracle`, addressing constants by pool index and schema parts by node. Two implementations
// exist: the pool-backed one of the extension (bindings/relate), which calls into Python and
// declines whenever a call raises or an object is of a kind it does not understand, and
// `NullOracle` here, which declines everything and so lets the normal forms, the rewrites and
// `simplify` reuse the procedures without an interpreter.
//
// Every answer type reserves a value for "declined"; a declined question carries no
// information, and no procedure ever concludes anything from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/relate/answers.h"

namespace kestrune::ir {
struct SchemaNode;
}

namespace kestrune::relate {

// The order of two constants; `unknown` when they are unordered or a comparison failed.
enum class ConstantOrder : int8_t { less = -1, equal = 0, greater = 1, unknown = -2 };

// Tags of a `ConstantInfo` that is not a class; a class constant carries its `ClassInfo`'s kind
// byte as its tag (2 to 10, or 255 without a builtin base).
inline constexpr uint8_t CONSTANT_BOOL = 11;
inline constexpr uint8_t CONSTANT_INT = 12;  // fits a signed 64-bit integer
inline constexpr uint8_t CONSTANT_FLOAT = 13;
inline constexpr uint8_t CONSTANT_TEXT = 14;  // str (UTF-8) or bytes, see `text_kind`
inline constexpr uint8_t CONSTANT_NONE = 15;
inline constexpr uint8_t CONSTANT_NO_ANSWER = 254;

// What the oracle knows of one pooled constant, for the translation into descriptor tables.
struct ConstantInfo {
    uint8_t tag = CONSTANT_NO_ANSWER;
    bool bool_value = false;
    int64_t int_value = 0;
    double float_value = 0.0;
    std::string bytes;                            // owned copy of the text or bytes
    ShapeClass text_kind = ShapeClass::no_shape;  // str_type or bytes_type for CONSTANT_TEXT
    ClassInfo class_info;                         // valid when `is_class()`

    bool is_class() const { return (tag >= 2 && tag <= 10) || tag == CLASS_KIND_NO_BUILTIN; }
    bool answered() const { return tag != CONSTANT_NO_ANSWER; }
};

class Oracle;

// An instance question: whether an instance node's class keeps the plain instance and subclass
// checks. The normal-form constructors and the rewrites take one to decide whether a complement
// over an instance node is pure; they have no interpreter to ask, so they pass the declining
// question, and every instance node then counts as impure there.
using InstanceCheckFn = OracleAnswer (*)(void* data, const ir::SchemaNode& node);

struct InstanceQuestion {
    void* data = nullptr;
    InstanceCheckFn ask = nullptr;

    OracleAnswer operator()(const ir::SchemaNode& node) const { return ask(data, node); }
};

inline OracleAnswer oracle_decline(void*, const ir::SchemaNode&) noexcept {
    return OracleAnswer::declined;
}

inline constexpr InstanceQuestion declining_question() {
    return InstanceQuestion{nullptr, &oracle_decline};
}

// The leaf questions, in the order the procedures refer to them. Pool indices out of
// range, kinds an implementation does not understand and failing calls all decline.
class Oracle {
public:
    virtual ConstantInfo bound_info(uint64_t index) = 0;
    virtual ConstantInfo literal_info(uint64_t index) = 0;
    // kind CLASS_KIND_NOT_A_CLASS when the constant is not a usable class.
    virtual ClassInfo class_info(uint64_t index) = 0;
    // yes: every value of `lhs` is a value of `rhs`.
    virtual OracleAnswer leaf_subset(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs) = 0;
    virtual ConstantOrder compare_constants(uint64_t i, uint64_t j) = 0;
    // yes: no constant of `a` equals (by exact type and value) a constant of `b`.
    virtual OracleAnswer literal_sets_disjoint(std::span<const uint64_t> a,
                                               std::span<const uint64_t> b) = 0;
    // yes: no integer lies between the two bound constants.
    virtual OracleAnswer int_range_empty(uint64_t lo, bool lo_exclusive, uint64_t hi,
                                         bool hi_exclusive) = 0;
    // yes: constant `j` is a multiple of constant `i`.
    virtual OracleAnswer divides(uint64_t i, uint64_t j) = 0;
    virtual OracleAnswer plain_instance_check(const ir::SchemaNode& node) = 0;
    // The shape of the constant by exact type (None to bytes), or no_shape.
    virtual ShapeClass constant_kind(uint64_t index) = 0;
    // May instances of class `index` be values of shape `k`. A class without a builtin base may
    // share any shape through a subclass, and the instance check also passes any object whose
    // `__class__` names the class, so no is said only where neither can happen.
    virtual OracleAnswer class_kind_overlap(uint64_t index, ShapeClass k) = 0;
    // yes: the builtin type of shape `k` is a subclass of class `index`.
    virtual OracleAnswer kind_within_class(ShapeClass k, uint64_t index) = 0;
    // yes: the two constants differ; asked with one index twice, yes means a constant unequal
    // to itself (a float NaN), whose literal has no value.
    virtual OracleAnswer constants_distinct(uint64_t i, uint64_t j) = 0;

    // This oracle's `plain_instance_check` as an instance question.
    InstanceQuestion instance_question() {
        return InstanceQuestion{this, [](void* data, const ir::SchemaNode& node) {
                                    return static_cast<Oracle*>(data)->plain_instance_check(node);
                                }};
    }

protected:
    ~Oracle() = default;
};

// Declines every question without looking at its arguments.
class NullOracle final : public Oracle {
public:
    ConstantInfo bound_info(uint64_t) override { return {}; }
    ConstantInfo literal_info(uint64_t) override { return {}; }
    ClassInfo class_info(uint64_t) override {
        ClassInfo info;
        info.kind = CLASS_KIND_NOT_A_CLASS;
        return info;
    }
    OracleAnswer leaf_subset(const ir::SchemaNode&, const ir::SchemaNode&) override {
        return OracleAnswer::declined;
    }
    ConstantOrder compare_constants(uint64_t, uint64_t) override { return ConstantOrder::unknown; }
    OracleAnswer literal_sets_disjoint(std::span<const uint64_t>,
                                       std::span<const uint64_t>) override {
        return OracleAnswer::declined;
    }
    OracleAnswer int_range_empty(uint64_t, bool, uint64_t, bool) override {
        return OracleAnswer::declined;
    }
    OracleAnswer divides(uint64_t, uint64_t) override { return OracleAnswer::declined; }
    OracleAnswer plain_instance_check(const ir::SchemaNode& node) override {
        return oracle_decline(nullptr, node);
    }
    ShapeClass constant_kind(uint64_t) override { return ShapeClass::no_shape; }
    OracleAnswer class_kind_overlap(uint64_t, ShapeClass) override {
        return OracleAnswer::declined;
    }
    OracleAnswer kind_within_class(ShapeClass, uint64_t) override { return OracleAnswer::declined; }
    OracleAnswer constants_distinct(uint64_t, uint64_t) override { return OracleAnswer::declined; }
};

}  // namespace kestrune::relate
