// A scripted oracle for the relation procedures' tests: a small pool of numbers, texts and
// classes it answers truthfully about, or declines everything when asked to.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "core/ir/node.h"
#include "core/relate/oracle.h"

namespace kestrune::testing {

using relate::ClassInfo;
using relate::ConstantInfo;
using relate::ConstantOrder;
using relate::OracleAnswer;
using relate::ShapeClass;

// One entry of the scripted pool, looked up everywhere by its index. Only the fields that match
// `kind` are read: `number` for Int and Float, `text` for Text, and `builtin`, `plain` and `bases`
// for Class.
struct FakeConstant {
    enum class Kind { Int, Float, Text, Class } kind = Kind::Int;
    double number = 0;  // Int and Float
    std::string text;
    // Class: its builtin shape (no_shape for none), whether its metaclass is plain, and the
    // pool indices of its bases (transitively).
    ShapeClass builtin = ShapeClass::no_shape;
    // When false, every class question about this entry is declined: subclassing, plain-instance
    // checks, kind overlap and kind containment.
    bool plain = true;
    // `subclass` only scans this list and does not follow it further, so a grandparent has to be
    // listed here as well for `leaf_subset` to answer yes.
    std::vector<uint64_t> bases;
};

// Builds a number or text entry; the class fields keep their defaults, and no other function reads
// them for these kinds.
inline FakeConstant fake_constant(FakeConstant::Kind kind, double number, std::string text = {}) {
    FakeConstant c;
    c.kind = kind;
    c.number = number;
    c.text = std::move(text);
    return c;
}
inline FakeConstant fake_int(double v) { return fake_constant(FakeConstant::Kind::Int, v); }
inline FakeConstant fake_float(double v) { return fake_constant(FakeConstant::Kind::Float, v); }
inline FakeConstant fake_text(std::string s) {
    return fake_constant(FakeConstant::Kind::Text, 0, std::move(s));
}
// Builds a class entry; `number` and `text` stay at their defaults and no other function reads
// them.
inline FakeConstant fake_class(ShapeClass builtin = ShapeClass::no_shape, bool plain = true,
                               std::vector<uint64_t> bases = {}) {
    FakeConstant c;
    c.kind = FakeConstant::Kind::Class;
    c.builtin = builtin;
    c.plain = plain;
    c.bases = std::move(bases);
    return c;
}

// Every override calls `ask()` before anything else, even when it then declines, so `questions`
// counts every call. With `decline_all` set, each answer is declined, unknown or no_shape.
// Otherwise the answers are computed from `pool_`, and any index outside the pool is declined.
class ScriptedOracle final : public relate::Oracle {
public:
    explicit ScriptedOracle(std::vector<FakeConstant> pool, bool decline_all = false)
        : pool_(std::move(pool)), decline_(decline_all) {}

    // Public so that tests can read the count after a query, or reset it between queries.
    int questions = 0;  // how many questions were asked

    // Both counted, both answer a default-constructed info for any index.
    ConstantInfo bound_info(uint64_t) override { return ask(), ConstantInfo{}; }
    ConstantInfo literal_info(uint64_t) override { return ask(), ConstantInfo{}; }
    // Reports "not a class" for every index, Class entries included, so class facts reach the
    // procedures only through the other questions.
    ClassInfo class_info(uint64_t) override {
        ask();
        ClassInfo c;
        c.kind = relate::CLASS_KIND_NOT_A_CLASS;
        return c;
    }

    // A Literal on the left is tested for membership in `rhs`; two Instances are compared by
    // subclassing. With pool {fake_class(), fake_class(no_shape, true, {0})}, Instance 1 within
    // Instance 0 is yes and the reverse is no.
    OracleAnswer leaf_subset(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs) override {
        ask();
        if (decline_) return OracleAnswer::declined;
        if (lhs.kind == ir::NodeKind::Literal) return member(rhs, lhs.word);
        if (lhs.kind == ir::NodeKind::Instance && rhs.kind == ir::NodeKind::Instance) {
            const FakeConstant* a = cls(lhs.word);
            const FakeConstant* b = cls(rhs.word);
            // Declines unless both words index plain Class entries.
            if (!a || !b || !a->plain || !b->plain) return OracleAnswer::declined;
            return answer(subclass(lhs.word, rhs.word));
        }
        // An object that only names the class as its `__class__` lies outside every kind and
        // literal.
        if (lhs.kind == ir::NodeKind::Instance && cls(lhs.word) && cls(lhs.word)->plain &&
            outside_every_kind(rhs))
            return OracleAnswer::no;
        // Every other pairing is declined, never answered no.
        return OracleAnswer::declined;
    }

    // Int and Float compare by value with each other, so fake_int(2) against fake_float(2.5) is
    // less. Text compares only with Text; any mixed or out-of-range pair is unknown.
    ConstantOrder compare_constants(uint64_t i, uint64_t j) override {
        ask();
        if (decline_ || i >= pool_.size() || j >= pool_.size()) return ConstantOrder::unknown;
        const FakeConstant &a = pool_[i], &b = pool_[j];
        if (numeric(a) && numeric(b)) {
            if (a.number == b.number) return ConstantOrder::equal;
            if (a.number < b.number) return ConstantOrder::less;
            if (a.number > b.number) return ConstantOrder::greater;
            return ConstantOrder::unknown;  // NaN
        }
        if (a.kind == FakeConstant::Kind::Text && b.kind == FakeConstant::Kind::Text) {
            // Byte-wise lexicographic: "ab" is less than "b", and a prefix is less than its
            // extension.
            int c = a.text.compare(b.text);
            return c == 0  ? ConstantOrder::equal
                   : c < 0 ? ConstantOrder::less
                           : ConstantOrder::greater;
        }
        return ConstantOrder::unknown;
    }

    // Yes only when every cross pair is distinct, so an empty side gives yes. The first pair that
    // is equal gives no, and the first out-of-range pair gives declined, even if a later pair
    // would have answered no.
    OracleAnswer literal_sets_disjoint(std::span<const uint64_t> a,
                                       std::span<const uint64_t> b) override {
        ask();
        if (decline_) return OracleAnswer::declined;
        for (uint64_t i : a)
            for (uint64_t j : b) {
                OracleAnswer d = distinct(i, j);
                if (d == OracleAnswer::declined) return d;
                if (d == OracleAnswer::no) return OracleAnswer::no;
            }
        return OracleAnswer::yes;
    }

    // `lo` and `hi` are pool indices of the bounds. The range is empty when the least integer
    // inside is above the greatest: an inclusive 1.5 up to an exclusive 2 gives least 2 and
    // greatest ceil(2)-1=1, so yes. An exclusive 1 up to an inclusive 3 gives 2 to 3, so no.
    OracleAnswer int_range_empty(uint64_t lo, bool lo_ex, uint64_t hi, bool hi_ex) override {
        ask();
        if (decline_ || !number_at(lo) || !number_at(hi)) return OracleAnswer::declined;
        double l = pool_[lo].number, h = pool_[hi].number;
        double least = lo_ex ? std::floor(l) + 1 : std::ceil(l);
        double greatest = hi_ex ? std::ceil(h) - 1 : std::floor(h);
        return answer(least > greatest);
    }

    // Asks whether pool number `i` divides pool number `j`. A zero divisor is declined. The test
    // uses fmod, so 6 by 3 is yes, 7 by 2 is no, and 1.5 by 0.5 is yes.
    OracleAnswer divides(uint64_t i, uint64_t j) override {
        ask();
        if (decline_ || !number_at(i) || !number_at(j) || pool_[i].number == 0)
            return OracleAnswer::declined;
        return answer(std::fmod(pool_[j].number, pool_[i].number) == 0);
    }

    // Answers the entry's `plain` flag for an Instance whose word is a Class entry; anything else
    // is declined.
    OracleAnswer plain_instance_check(const ir::SchemaNode& node) override {
        ask();
        if (decline_ || node.kind != ir::NodeKind::Instance) return OracleAnswer::declined;
        const FakeConstant* c = cls(node.word);
        return c ? answer(c->plain) : OracleAnswer::declined;
    }

    // Class entries and indices outside the pool answer no_shape, the same as declining.
    ShapeClass constant_kind(uint64_t i) override {
        ask();
        if (decline_ || i >= pool_.size()) return ShapeClass::no_shape;
        switch (pool_[i].kind) {
            case FakeConstant::Kind::Int:
                return ShapeClass::int_type;
            case FakeConstant::Kind::Float:
                return ShapeClass::float_type;
            case FakeConstant::Kind::Text:
                return ShapeClass::str_type;
            default:
                return ShapeClass::no_shape;
        }
    }

    // For the final kinds none and bool, the answer is yes only for the builtin class itself, with
    // no bases: fake_class(int_type) with bool is yes, and the same class with bases {0} is no.
    // For other kinds the answer is yes when the shapes match, and declined otherwise, never no.
    OracleAnswer class_kind_overlap(uint64_t i, ShapeClass k) override {
        ask();
        const FakeConstant* c = decline_ ? nullptr : cls(i);
        if (!c || !c->plain) return OracleAnswer::declined;
        // None and the bools are of final types: instances of the builtin classes they derive
        // from only.
        if (k == ShapeClass::none_type || k == ShapeClass::bool_type)
            return answer(c->builtin != ShapeClass::no_shape && c->bases.empty() &&
                          shares(c->builtin, k));
        if (c->builtin == ShapeClass::no_shape) return OracleAnswer::declined;
        return shares(c->builtin, k) ? OracleAnswer::yes : OracleAnswer::declined;
    }

    // Yes when the class is a builtin with no bases and its shape covers `k`, so a bases-free
    // fake_class(int_type) holds both int and bool. Any other plain class is no.
    OracleAnswer kind_within_class(ShapeClass k, uint64_t i) override {
        ask();
        const FakeConstant* c = decline_ ? nullptr : cls(i);
        if (!c || !c->plain) return OracleAnswer::declined;
        // Only the builtin classes themselves (a class with a builtin shape and no bases) hold
        // a builtin type; bool lies within int.
        bool builtin_itself = c->builtin != ShapeClass::no_shape && c->bases.empty();
        return answer(builtin_itself && shares(c->builtin, k));
    }

    OracleAnswer constants_distinct(uint64_t i, uint64_t j) override {
        ask();
        if (decline_) return OracleAnswer::declined;
        return distinct(i, j);
    }

private:
    // Counting happens before any decline check, so declined questions still count.
    void ask() { ++questions; }
    static OracleAnswer answer(bool b) { return b ? OracleAnswer::yes : OracleAnswer::no; }
    static bool numeric(const FakeConstant& c) {
        return c.kind == FakeConstant::Kind::Int || c.kind == FakeConstant::Kind::Float;
    }
    bool number_at(uint64_t i) const { return i < pool_.size() && numeric(pool_[i]); }
    // Null for an index outside the pool or for an entry that is not a class; callers use this as
    // their precondition for declining.
    const FakeConstant* cls(uint64_t i) const {
        return i < pool_.size() && pool_[i].kind == FakeConstant::Kind::Class ? &pool_[i] : nullptr;
    }
    // Reflexive, and checks only `a`'s own `bases` list. Callers pass only indices that `cls`
    // accepted, so `pool_[a]` is in range.
    bool subclass(uint64_t a, uint64_t b) const {
        if (a == b) return true;
        for (uint64_t base : pool_[a].bases)
            if (base == b) return true;
        return false;
    }
    // Bool counts as inside int, but not the reverse: shares(bool_type, int_type) is false.
    static bool shares(ShapeClass builtin, ShapeClass k) {
        return builtin == k || (builtin == ShapeClass::int_type && k == ShapeClass::bool_type);
    }
    // Entries of different kinds are always distinct, so fake_int(1) and fake_float(1) are
    // distinct. Classes are distinct by index alone, texts by content and numbers by ==, so two
    // NaNs count as distinct.
    OracleAnswer distinct(uint64_t i, uint64_t j) const {
        if (i >= pool_.size() || j >= pool_.size()) return OracleAnswer::declined;
        const FakeConstant &a = pool_[i], &b = pool_[j];
        if (a.kind != b.kind) return OracleAnswer::yes;
        if (a.kind == FakeConstant::Kind::Class) return answer(i != j);
        if (a.kind == FakeConstant::Kind::Text) return answer(a.text != b.text);
        return answer(!(a.number == b.number));
    }
    // Returns false for the listed kinds. A union is true only if all of its members are, so
    // Or({Int(), Str()}) is true while Or({Int(), Anything}) is false. Every other kind is true.
    static bool outside_every_kind(const ir::SchemaNode& n) {
        switch (n.kind) {
            case ir::NodeKind::Anything:
            case ir::NodeKind::Instance:
            case ir::NodeKind::Object:
            case ir::NodeKind::Intersection:
            case ir::NodeKind::Complement:
            case ir::NodeKind::Refinement:
            case ir::NodeKind::BackEdge:
            case ir::NodeKind::Placeholder:
                return false;
            case ir::NodeKind::Union:
                for (const auto& m : n.member_nodes())
                    if (!outside_every_kind(m)) return false;
                return true;
            default:
                return true;
        }
    }
    // Membership of constant `i` in the scalar and literal schemas; declined for the rest.
    OracleAnswer member(const ir::SchemaNode& rhs, uint64_t i) const {
        if (i >= pool_.size()) return OracleAnswer::declined;
        const FakeConstant& c = pool_[i];
        switch (rhs.kind) {
            case ir::NodeKind::Instance:  // numbers and texts are instances of no scripted class
                // Declined when the constant is itself a class, or when the Instance's word is not
                // a scripted class.
                if (c.kind == FakeConstant::Kind::Class || !cls(rhs.word))
                    return OracleAnswer::declined;
                return OracleAnswer::no;
            case ir::NodeKind::Anything:
                return OracleAnswer::yes;
            case ir::NodeKind::Int:
                return answer(c.kind == FakeConstant::Kind::Int);
            case ir::NodeKind::Float:
                return answer(c.kind == FakeConstant::Kind::Float);
            case ir::NodeKind::Str:
                return answer(c.kind == FakeConstant::Kind::Text);
            case ir::NodeKind::Nothing:
            case ir::NodeKind::None:
            case ir::NodeKind::Bool:
            case ir::NodeKind::Bytes:
            case ir::NodeKind::Sequence:
            case ir::NodeKind::Set:
            case ir::NodeKind::Record:
                return OracleAnswer::no;
            // Membership in a literal means equality: "not distinct" becomes yes.
            case ir::NodeKind::Literal: {
                OracleAnswer d = distinct(i, rhs.word);
                return d == OracleAnswer::declined ? d : answer(d == OracleAnswer::no);
            }
            // Returns the first member's answer that is not no, so a declined member ahead of a
            // yes member gives declined.
            case ir::NodeKind::Union: {
                for (const auto& m : rhs.member_nodes()) {
                    OracleAnswer a = member(m, i);
                    if (a != OracleAnswer::no) return a;
                }
                return OracleAnswer::no;
            }
            default:
                return OracleAnswer::declined;
        }
    }

    // Indexed by the `word` of Literal and Instance nodes and by every uint64_t argument above.
    std::vector<FakeConstant> pool_;
    bool decline_;
};

}  // namespace kestrune::testing
