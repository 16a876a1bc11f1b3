// The pool-backed oracle: the one relation component that calls into Python.
#pragma once

#include <Python.h>

#include <span>
#include <utility>
#include <vector>

#include "bindings/check/walk.h"
#include "bindings/ir/pool.h"
#include "core/ir/node.h"
#include "core/relate/oracle.h"
#include "core/util/pointer_map.h"

namespace kestrune {

// Answers the oracle's questions from one query's constant pool and definitions, both borrowed
// for the query's lifetime. A Python call that raises makes its question decline; the first
// exception of a query that is not an `Exception` (KeyboardInterrupt, SystemExit) is kept
// instead of dropped, every later question declines without calling Python, and the relation
// method raises the kept exception as it returns (`raise_kept`).
class PoolOracle final : public relate::Oracle {
public:
    // Enum classes are enumerated up to this many members; one more draw shows there are more.
    static constexpr size_t MAX_ENUM_MEMBERS = 512;
    static constexpr size_t MAX_MEMBER_CHECKS = 65536;

    PoolOracle(const ConstantPool& pool, std::span<const ir::SchemaNode> definitions)
        : pool_(pool), definitions_(definitions) {}
    PoolOracle(const PoolOracle&) = delete;
    PoolOracle& operator=(const PoolOracle&) = delete;

    // Set when an operand or a definition holds an unresolved placeholder: a membership check
    // then cannot show a value outside a schema, since the placeholder's set is not known yet.
    void set_unresolved(bool unresolved) { unresolved_ = unresolved; }

    // Throws py::ErrorAlreadySet with the kept exception restored, or with the exception a
    // signal handler raised while the query polled for interrupts, when there is one.
    void raise_kept();

    relate::ConstantInfo bound_info(uint64_t index) override;
    relate::ConstantInfo literal_info(uint64_t index) override;
    relate::ClassInfo class_info(uint64_t index) override;
    relate::OracleAnswer leaf_subset(const ir::SchemaNode& lhs, const ir::SchemaNode& rhs) override;
    relate::ConstantOrder compare_constants(uint64_t i, uint64_t j) override;
    relate::OracleAnswer literal_sets_disjoint(std::span<const uint64_t> a,
                                               std::span<const uint64_t> b) override;
    relate::OracleAnswer int_range_empty(uint64_t lo, bool lo_exclusive, uint64_t hi,
                                         bool hi_exclusive) override;
    relate::OracleAnswer divides(uint64_t i, uint64_t j) override;
    relate::OracleAnswer plain_instance_check(const ir::SchemaNode& node) override;
    relate::ShapeClass constant_kind(uint64_t index) override;
    relate::OracleAnswer class_kind_overlap(uint64_t index, relate::ShapeClass k) override;
    relate::OracleAnswer kind_within_class(relate::ShapeClass k, uint64_t index) override;
    relate::OracleAnswer constants_distinct(uint64_t i, uint64_t j) override;

    // Whether `value` belongs to `node`: a boolean walk without the validator's tables. An
    // ordinary exception inside counts as "no"; a fatal one (not an `Exception`, or a
    // `MemoryError` or `RecursionError`) declines.
    relate::OracleAnswer is_member_quiet(const ir::SchemaNode& node, PyObject* value);

private:
    // The pooled object at `index`, or null when the index lies outside the pool or the query
    // has already stopped calling Python.
    PyObject* constant(uint64_t index) const;
    // A kept exception, or one a signal handler left set when the query polled for interrupts:
    // no further Python call is made either way.
    bool stopped() const { return kept_.holds() || PyErr_Occurred() != nullptr; }
    // Drops the current Python error, keeping it when it is not an `Exception`.
    void drop_error();
    // A process-wide cache of Python objects, or null (its build's error dropped) when it
    // cannot be built now.
    template <class Get>
    auto cached(Get get) -> decltype(&get()) {
        try {
            return &get();
        } catch (const py::ErrorAlreadySet&) {
            drop_error();
            return nullptr;
        }
    }
    relate::OracleAnswer plain_metaclass(PyObject* metaclass);
    relate::OracleAnswer plain_class(PyObject* cls);
    relate::ConstantOrder order_of(PyObject* a, PyObject* b);
    relate::ClassInfo build_class_info(PyObject* cls);
    // The first builtin base `cls` derives from, in the order int, str, bytes, float, tuple,
    // frozenset, list, set, dict.
    std::pair<relate::BuiltinBase, relate::ShapeClass> builtin_of(PyObject* cls);
    // Instances of `cls` compare by identity: its `__eq__` is `object.__eq__`.
    bool identity_eq(PyObject* cls, PyObject* eq_name);
    // `a` and `b` find the same attribute `name` (the same function under a class method);
    // false when a lookup fails.
    bool same_attribute(PyObject* a, PyObject* b, PyObject* name);
    uint32_t intern_class_id(PyObject* cls);
    relate::ConstantInfo constant_info(uint64_t index);
    // The members of an enum class, drawn once per query through the enum machinery's own
    // iteration; null when the class is no such enum or has none or too many.
    const std::vector<py::Ref>* enum_members(PyObject* cls);
    relate::OracleAnswer enum_members_within(PyObject* cls, const ir::SchemaNode& rhs);
    // An object of a fresh class whose `__class__` names `cls`, made once per query; null when
    // it cannot be made.
    PyObject* impostor_of(PyObject* cls);
    // no: that object is a value of `lhs` (an instance node of `cls`) and not of `rhs`.
    relate::OracleAnswer impostor_outside(PyObject* cls, const ir::SchemaNode& lhs,
                                          const ir::SchemaNode& rhs);

    const ConstantPool& pool_;
    std::span<const ir::SchemaNode> definitions_;
    bool borrowed_ = false;  // guards the class-id map against reentrant use
    PointerMap<uint32_t> class_ids_;
    bool unresolved_ = false;
    PendingError kept_;
    struct EnumMembers {
        PyObject* cls = nullptr;  // borrowed: the pool keeps the class alive
        bool listed = false;
        std::vector<py::Ref> members;
    };
    std::vector<EnumMembers> enums_;
    std::vector<std::pair<PyObject*, py::Ref>> impostors_;  // classes borrowed, as above
    // Membership walks of drawn values (enum members, objects naming a class) a query may still
    // make: each question about a class walks them, and a query may ask many.
    size_t member_checks_left_ = MAX_MEMBER_CHECKS;
};

// Whether a node, or any node below it, is an unresolved placeholder; back edges not followed.
bool holds_placeholder(const ir::SchemaNode& node);

}  // namespace kestrune
