// A reference membership of schema nodes over the descriptor test universe, and an oracle over a
// pool of described constants and classes, for brute-force checks of the translation into
// descriptor tables and of the descriptor stage of the relations.
//
// `member` answers from the meaning of each node kind as the membership walk checks it, with
// none of the translation's code: a literal admits its exact type only (a value carrying the
// reserved subclass id is an instance of a subclass), `int` admits the bools, a bound compares
// numbers by value, a length counts code points, items or elements, a pattern matches str values
// as a whole (never bytes, never a str with a lone surrogate). Dicts are not modelled.
#pragma once

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ir/node.h"
#include "core/regex/regex.h"
#include "core/relate/oracle.h"
#include "core/tests/descr_universe.h"

namespace kestrune::testing {

using descr::universe::UValue;

// One pooled constant: a described value, or a class with the kinds whose builtin type derives
// from it (`object` holds every kind, the builtin `int` holds int and bool).
struct PoolEntry {
    relate::ConstantInfo info;  // the tag says which; a class has its ClassInfo's kind as tag
    std::vector<uint8_t> kinds_within;
};

inline PoolEntry pool_int(int64_t v) {
    PoolEntry e;
    e.info.tag = relate::CONSTANT_INT;
    e.info.int_value = v;
    return e;
}
inline PoolEntry pool_float(double v) {
    PoolEntry e;
    e.info.tag = relate::CONSTANT_FLOAT;
    e.info.float_value = v;
    return e;
}
inline PoolEntry pool_bool(bool v) {
    PoolEntry e;
    e.info.tag = relate::CONSTANT_BOOL;
    e.info.bool_value = v;
    return e;
}
inline PoolEntry pool_none() {
    PoolEntry e;
    e.info.tag = relate::CONSTANT_NONE;
    return e;
}
inline PoolEntry pool_text(std::string bytes,
                           relate::ShapeClass kind = relate::ShapeClass::str_type) {
    PoolEntry e;
    e.info.tag = relate::CONSTANT_TEXT;
    e.info.text_kind = kind;
    e.info.bytes = std::move(bytes);
    return e;
}
inline PoolEntry pool_bytes(std::string bytes) {
    return pool_text(std::move(bytes), relate::ShapeClass::bytes_type);
}
// A constant the oracle cannot describe (an int past 64 bits, a value of another type).
inline PoolEntry pool_opaque() { return PoolEntry{}; }
inline PoolEntry pool_class(relate::ClassInfo info, std::vector<uint8_t> kinds_within = {}) {
    PoolEntry e;
    e.info.tag = info.kind;
    e.info.class_info = std::move(info);
    e.kinds_within = std::move(kinds_within);
    return e;
}

// Answers the questions of the translation from the pool; declines every other question.
class PoolTestOracle final : public relate::Oracle {
public:
    explicit PoolTestOracle(std::vector<PoolEntry> pool) : pool_(std::move(pool)) {}

    int class_questions = 0;

    const PoolEntry* entry(uint64_t i) const { return i < pool_.size() ? &pool_[i] : nullptr; }

    relate::ConstantInfo bound_info(uint64_t i) override { return literal_info(i); }
    relate::ConstantInfo literal_info(uint64_t i) override {
        const PoolEntry* e = entry(i);
        return e ? e->info : relate::ConstantInfo{};
    }
    relate::ClassInfo class_info(uint64_t i) override {
        ++class_questions;
        const PoolEntry* e = entry(i);
        if (e && e->info.is_class()) return e->info.class_info;
        relate::ClassInfo none;
        none.kind = relate::CLASS_KIND_NOT_A_CLASS;
        return none;
    }
    relate::OracleAnswer kind_within_class(relate::ShapeClass k, uint64_t i) override {
        const PoolEntry* e = entry(i);
        if (!e || !e->info.is_class()) return relate::OracleAnswer::declined;
        for (uint8_t within : e->kinds_within)
            if (within == static_cast<uint8_t>(k)) return relate::OracleAnswer::yes;
        return relate::OracleAnswer::no;
    }

    relate::OracleAnswer leaf_subset(const ir::SchemaNode&, const ir::SchemaNode&) override {
        return relate::OracleAnswer::declined;
    }
    relate::ConstantOrder compare_constants(uint64_t, uint64_t) override {
        return relate::ConstantOrder::unknown;
    }
    relate::OracleAnswer literal_sets_disjoint(std::span<const uint64_t>,
                                               std::span<const uint64_t>) override {
        return relate::OracleAnswer::declined;
    }
    relate::OracleAnswer int_range_empty(uint64_t, bool, uint64_t, bool) override {
        return relate::OracleAnswer::declined;
    }
    relate::OracleAnswer divides(uint64_t, uint64_t) override {
        return relate::OracleAnswer::declined;
    }
    relate::OracleAnswer plain_instance_check(const ir::SchemaNode&) override {
        return relate::OracleAnswer::declined;
    }
    relate::ShapeClass constant_kind(uint64_t) override { return relate::ShapeClass::no_shape; }
    relate::OracleAnswer class_kind_overlap(uint64_t, relate::ShapeClass) override {
        return relate::OracleAnswer::declined;
    }
    relate::OracleAnswer constants_distinct(uint64_t, uint64_t) override {
        return relate::OracleAnswer::declined;
    }

private:
    std::vector<PoolEntry> pool_;
};

// --- Values ---------------------------------------------------------------------------------------

// An instance of a subclass of int, float, str or bytes: the builtin value, carrying the ids of
// its class and of the reserved "proper subclass" class.
inline UValue subclass_instance(UValue v, uint32_t class_id) {
    v.classes = {class_id, *relate::proper_subclass_id(static_cast<relate::ShapeClass>(v.kind))};
    return v;
}

// --- Reference membership -------------------------------------------------------------------------

inline bool is_lone_surrogate_text(const std::string& utf8) {
    for (size_t i = 0; i + 1 < utf8.size(); ++i)
        if (static_cast<unsigned char>(utf8[i]) == 0xED &&
            static_cast<unsigned char>(utf8[i + 1]) >= 0xA0)
            return true;
    return false;
}

inline size_t code_points(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

// The sign of a - b for two numbers, or none when they are unordered (NaN).
inline std::optional<int> compare_numbers(const UValue& a, const relate::ConstantInfo& b) {
    long double x = a.kind == descr::KIND_FLOAT  ? static_cast<long double>(a.real)
                    : a.kind == descr::KIND_BOOL ? (a.boolean ? 1.0L : 0.0L)
                                                 : static_cast<long double>(a.integer);
    long double y = b.tag == relate::CONSTANT_FLOAT ? static_cast<long double>(b.float_value)
                                                    : static_cast<long double>(b.int_value);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : x > y ? 1 : 0;
}

class SchemaMembership {
public:
    explicit SchemaMembership(PoolTestOracle& pool) : pool_(pool) {}

    bool member(const ir::SchemaNode& n, const UValue& v) const {
        using ir::NodeKind;
        switch (n.kind) {
            case NodeKind::Anything:
                return true;
            case NodeKind::Nothing:
                return false;
            case NodeKind::None:
                return v.kind == descr::KIND_NONE;
            case NodeKind::Bool:
                return v.kind == descr::KIND_BOOL;
            case NodeKind::Int:
                return v.kind == descr::KIND_INT || v.kind == descr::KIND_BOOL;
            case NodeKind::Float:
                return v.kind == descr::KIND_FLOAT;
            case NodeKind::Str:
                return v.kind == descr::KIND_STR;
            case NodeKind::Bytes:
                return v.kind == descr::KIND_BYTES;
            case NodeKind::Literal:
                return literal_member(constant(n.word).info, v);
            case NodeKind::Sequence: {
                uint8_t kind = n.flag == ir::FLAG_TUPLE ? descr::KIND_TUPLE : descr::KIND_LIST;
                if (v.kind != kind) return false;
                auto prefix = n.prefix();
                if (v.items.size() < prefix.size()) return false;
                if (!n.tail() && v.items.size() != prefix.size()) return false;
                for (size_t i = 0; i < v.items.size(); ++i)
                    if (!member(i < prefix.size() ? prefix[i] : *n.tail(), v.items[i]))
                        return false;
                return true;
            }
            case NodeKind::Set: {
                uint8_t kind =
                    n.flag == ir::FLAG_FROZENSET ? descr::KIND_FROZENSET : descr::KIND_SET;
                if (v.kind != kind) return false;
                for (const UValue& e : v.items)
                    if (!member(n.element(), e)) return false;
                return true;
            }
            case NodeKind::Union:
                for (const auto& m : n.member_nodes())
                    if (member(m, v)) return true;
                return false;
            case NodeKind::Intersection:
                for (const auto& m : n.member_nodes())
                    if (!member(m, v)) return false;
                return true;
            case NodeKind::Complement:
                return !member(n.inner(), v);
            case NodeKind::Instance: {
                const PoolEntry& c = constant(n.word);
                for (uint8_t k : c.kinds_within)
                    if (k == v.kind) return true;
                return descr::universe::has_class(v, c.info.class_info.own_id);
            }
            case NodeKind::Object:
                for (const auto& f : n.attributes()) {
                    const UValue* a = descr::universe::attribute_of(v, std::string(f.key_view()));
                    if (a ? !member(f.value, *a) : f.required) return false;
                }
                return true;
            case NodeKind::Refinement:
                if (!member(n.base(), v)) return false;
                for (const auto& c : n.constraints())
                    if (!satisfies(c, v)) return false;
                return true;
            default:
                throw std::logic_error("member: node kind not modelled");
        }
    }

private:
    const PoolEntry& constant(uint64_t i) const {
        const PoolEntry* e = pool_.entry(i);
        if (!e) throw std::logic_error("member: constant outside the pool");
        return *e;
    }

    static bool literal_member(const relate::ConstantInfo& c, const UValue& v) {
        if (!v.classes.empty()) return false;  // an instance of a subclass, not the exact type
        switch (c.tag) {
            case relate::CONSTANT_NONE:
                return v.kind == descr::KIND_NONE;
            case relate::CONSTANT_BOOL:
                return v.kind == descr::KIND_BOOL && v.boolean == c.bool_value;
            case relate::CONSTANT_INT:
                return v.kind == descr::KIND_INT && v.integer == c.int_value;
            case relate::CONSTANT_FLOAT:
                return v.kind == descr::KIND_FLOAT && v.real == c.float_value;
            case relate::CONSTANT_TEXT:
                return v.kind == static_cast<uint8_t>(c.text_kind) && v.text == c.bytes;
            default:
                throw std::logic_error("member: literal not modelled");
        }
    }

    bool satisfies(const ir::Constraint& c, const UValue& v) const {
        using ir::ConstraintKind;
        bool number =
            v.kind == descr::KIND_BOOL || v.kind == descr::KIND_INT || v.kind == descr::KIND_FLOAT;
        switch (c.variant) {
            case ConstraintKind::Ge:
            case ConstraintKind::Gt:
            case ConstraintKind::Le:
            case ConstraintKind::Lt: {
                if (!number) return false;
                std::optional<int> s = compare_numbers(v, constant(c.word).info);
                if (!s) return false;
                if (c.variant == ConstraintKind::Ge) return *s >= 0;
                if (c.variant == ConstraintKind::Gt) return *s > 0;
                if (c.variant == ConstraintKind::Le) return *s <= 0;
                return *s < 0;
            }
            case ConstraintKind::MinLength:
            case ConstraintKind::MaxLength: {
                size_t len;
                if (v.kind == descr::KIND_STR)
                    len = code_points(v.text);
                else if (v.kind == descr::KIND_BYTES)
                    len = v.text.size();
                else if (v.kind == descr::KIND_LIST || v.kind == descr::KIND_TUPLE ||
                         v.kind == descr::KIND_SET || v.kind == descr::KIND_FROZENSET)
                    len = v.items.size();
                else
                    return false;
                return c.variant == ConstraintKind::MinLength ? len >= c.word : len <= c.word;
            }
            case ConstraintKind::MultipleOf: {
                if (v.kind != descr::KIND_INT && v.kind != descr::KIND_BOOL) return false;
                int64_t x = v.kind == descr::KIND_BOOL ? v.boolean : v.integer;
                int64_t k = constant(c.word).info.int_value;
                return k == 0 ? x == 0 : x % k == 0;
            }
            case ConstraintKind::Pattern: {
                if (v.kind != descr::KIND_STR || is_lone_surrogate_text(v.text)) return false;
                regex::CompileResult compiled = regex::compile_pattern(c.pattern);
                if (!compiled) throw std::logic_error("member: pattern does not compile");
                return compiled.regex->full_match(v.text);
            }
            default:
                throw std::logic_error("member: constraint not modelled");
        }
    }

    PoolTestOracle& pool_;
};

}  // namespace kestrune::testing
