// The pool-backed oracle: leaf questions about pooled constants and classes, asked of Python.
//
// The relation procedures are pure C++ and sound only as long as every leaf answer is true, so
// this oracle declines rather than guesses. A raising call, an index outside the pool, an
// object of a kind it does not understand, or a class whose metaclass customises instance or
// subclass checks (an abstract base class, a protocol) all decline; no subclass test is ever
// evaluated on such a class. Equality of constants is read through rich comparison and a truth
// test, never through an identity shortcut, so a NaN stays unequal to itself.
//
// Class ids are dense and handed out per query, ancestors before the class itself, from a map
// keyed by the class object's address: the pool keeps every pooled class alive for the query,
// and a class keeps its `__mro__` entries alive.
//
// Membership of a literal or of an enum member in a schema is a boolean walk without the
// validator's tables (patterns compile on the spot). An ordinary exception inside it makes the
// value a non-member, as in any membership check; a fatal one declines the question, so nothing
// is refuted on a check that did not finish.
//
// The plain instance check also admits any object whose `__class__` names the class (a mock made
// with `spec=` is one), and any subclass of a builtin other than bool can define `__class__`:
// so a class shares values with every builtin kind whose subclasses it might be named by, an
// enum holds more than its members, and only a value of a final type (None, a bool) or of an
// exact builtin type (a literal's) is surely outside a class its type does not derive from.
// Members drawn from an enum therefore only ever refute.
//
// Exceptions that are not an `Exception` (KeyboardInterrupt, SystemExit) are the user's request
// to stop: the first is kept, the query stops calling Python, and the method re-raises it.
#include "bindings/relate/pool_oracle.h"

#include "bindings/check/checks.h"
#include "bindings/compile/typing_names.h"
#include "bindings/py/once.h"
#include "core/util/fault.h"

namespace kestrune {

using ir::NodeKind;
using ir::SchemaNode;
using relate::ClassInfo;
using relate::ConstantInfo;
using relate::ConstantOrder;
using relate::OracleAnswer;
using relate::ShapeClass;

namespace {

constexpr OracleAnswer YES = OracleAnswer::yes;
constexpr OracleAnswer NO = OracleAnswer::no;
constexpr OracleAnswer DECLINED = OracleAnswer::declined;

struct OracleNames {
    py::Ref instancecheck, subclasscheck, eq, mro, add, sub, mod, iter;
};

const OracleNames& oracle_names() {
    static py::OnceValue<OracleNames>& cell = *new py::OnceValue<OracleNames>();
    if (OracleNames* ready = cell.peek()) return *ready;
    return cell.get_or_throw([](OracleNames& n) {
        auto intern = [](const char* text) {
            return py::Ref::check(PyUnicode_InternFromString(text));
        };
        n.instancecheck = intern("__instancecheck__");
        n.subclasscheck = intern("__subclasscheck__");
        n.eq = intern("__eq__");
        n.mro = intern("__mro__");
        n.add = intern("__add__");
        n.sub = intern("__sub__");
        n.mod = intern("__mod__");
        n.iter = intern("__iter__");
    });
}

struct FloorCeil {
    py::Ref floor, ceil;
};

const FloorCeil& import_floor_ceil() {
    static py::OnceValue<FloorCeil>& cell = *new py::OnceValue<FloorCeil>();
    if (FloorCeil* ready = cell.peek()) return *ready;
    return cell.get_or_throw([](FloorCeil& f) {
        py::Ref math = py::Ref::check(PyImport_ImportModule("math"));
        f.floor = py::Ref::check(PyObject_GetAttrString(math.get(), "floor"));
        f.ceil = py::Ref::check(PyObject_GetAttrString(math.get(), "ceil"));
    });
}

inline bool is_class(PyObject* o) { return PyType_Check(o); }

// The builtin bases in the order they are tested; `bool` is classified as `int`.
struct BuiltinKind {
    PyTypeObject* type;
    relate::BuiltinBase base;
    ShapeClass shape;
};
const BuiltinKind BUILTIN_KINDS[] = {
    {&PyLong_Type, relate::BuiltinBase::int_base, ShapeClass::int_type},
    {&PyUnicode_Type, relate::BuiltinBase::str_base, ShapeClass::str_type},
    {&PyBytes_Type, relate::BuiltinBase::bytes_base, ShapeClass::bytes_type},
    {&PyFloat_Type, relate::BuiltinBase::float_base, ShapeClass::float_type},
    {&PyTuple_Type, relate::BuiltinBase::tuple_base, ShapeClass::tuple_type},
    {&PyFrozenSet_Type, relate::BuiltinBase::frozenset_base, ShapeClass::frozenset_type},
    {&PyList_Type, relate::BuiltinBase::list_base, ShapeClass::list_type},
    {&PySet_Type, relate::BuiltinBase::set_base, ShapeClass::set_type},
    {&PyDict_Type, relate::BuiltinBase::dict_base, ShapeClass::dict_type},
};

// The builtin type of a shape (None to dict); null for no shape.
PyTypeObject* type_of_shape(ShapeClass k) {
    if (k == ShapeClass::none_type) return Py_TYPE(Py_None);
    if (k == ShapeClass::bool_type) return &PyBool_Type;
    for (const auto& b : BUILTIN_KINDS)
        if (b.shape == k) return b.type;
    return nullptr;
}

OracleAnswer from_truth(int truth) { return truth < 0 ? DECLINED : truth ? YES : NO; }

// The `__class__` getter of the objects made to name a class: bound to the class it returns.
PyObject* name_the_class(PyObject* cls, PyObject*) { return Py_NewRef(cls); }
PyMethodDef NAMES_ITS_CLASS = {"__class__", name_the_class, METH_O, nullptr};

}  // namespace

bool holds_placeholder(const SchemaNode& node) {
    // Shared subtrees are looked at once: a tree that doubles by sharing stays linear here.
    PointerMap<uint8_t> seen;
    std::vector<const SchemaNode*> stack{&node};
    while (!stack.empty()) {
        const SchemaNode* n = stack.back();
        stack.pop_back();
        if (n->kind == NodeKind::Placeholder) return true;
        if (!seen.insert(reinterpret_cast<uintptr_t>(n), 1).second) continue;
        ir::push_children(*n, stack);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Errors

void PoolOracle::drop_error() {
    PyObject* type = PyErr_Occurred();
    if (!type) return;
    if (PyErr_GivenExceptionMatches(type, PyExc_Exception))
        PyErr_Clear();
    else
        kept_.take_current();  // keeps the first; later ones are dropped
}

void PoolOracle::raise_kept() {
    if (kept_.holds()) {
        // A signal handler's exception raised after the kept one is dropped: the first stop
        // request is the one reported.
        PyErr_Clear();
        kept_.restore();
    }
    if (PyErr_Occurred()) throw py::ErrorAlreadySet{};
}

PyObject* PoolOracle::constant(uint64_t index) const {
    if (stopped() || index >= pool_.size()) return nullptr;
    return pool_[index];
}

// ---------------------------------------------------------------------------------------------
// Classes

OracleAnswer PoolOracle::plain_metaclass(PyObject* metaclass) {
    const OracleNames* names = cached(oracle_names);
    if (!names) return DECLINED;
    for (PyObject* name : {names->instancecheck.get(), names->subclasscheck.get()}) {
        py::Ref own = py::Ref::steal(PyObject_GetAttr(metaclass, name));
        if (!own) {
            drop_error();
            return DECLINED;
        }
        py::Ref plain =
            py::Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyType_Type), name));
        if (!plain) {
            drop_error();
            return DECLINED;
        }
        if (own.get() != plain.get()) return NO;
    }
    return YES;
}

// A class whose metaclass keeps the plain checks: yes; not a class, or a bent metaclass: not yes.
OracleAnswer PoolOracle::plain_class(PyObject* cls) {
    if (!cls || !is_class(cls)) return DECLINED;
    return plain_metaclass(reinterpret_cast<PyObject*>(Py_TYPE(cls)));
}

std::pair<relate::BuiltinBase, ShapeClass> PoolOracle::builtin_of(PyObject* cls) {
    for (const auto& k : BUILTIN_KINDS) {
        int r = PyObject_IsSubclass(cls, reinterpret_cast<PyObject*>(k.type));
        if (r < 0) {
            drop_error();  // a failing test only skips its base
            continue;
        }
        if (r) return {k.base, k.shape};
    }
    return {relate::BuiltinBase::none, ShapeClass::no_shape};
}

uint32_t PoolOracle::intern_class_id(PyObject* cls) {
    if (borrowed_) internal_fault("the oracle's class-id map was used while already in use");
    borrowed_ = true;
    auto key = reinterpret_cast<uintptr_t>(cls);
    // Ids from `FIRST_RESERVED_CLASS_ID` up stand for classes no oracle hands out.
    constexpr uint32_t LAST_ID = relate::FIRST_RESERVED_CLASS_ID - 1;
    uint32_t fresh =
        class_ids_.size() >= LAST_ID ? LAST_ID : static_cast<uint32_t>(class_ids_.size());
    uint32_t id = *class_ids_.insert(key, fresh).first;
    borrowed_ = false;
    return id;
}

ClassInfo PoolOracle::build_class_info(PyObject* cls) {
    ClassInfo none;
    none.kind = relate::CLASS_KIND_NOT_A_CLASS;
    if (plain_class(cls) != YES) return none;
    const OracleNames* names = cached(oracle_names);
    if (!names) return none;
    py::Ref mro = py::Ref::steal(PyObject_GetAttr(cls, names->mro.get()));
    if (!mro) {
        drop_error();
        return none;
    }
    py::Ref it = py::Ref::steal(PyObject_GetIter(mro.get()));
    if (!it) {
        drop_error();
        return none;
    }
    std::vector<uint32_t> ids;
    for (;;) {
        py::Ref entry = py::Ref::steal(PyIter_Next(it.get()));
        if (!entry) {
            if (PyErr_Occurred()) {
                drop_error();
                return none;
            }
            break;
        }
        if (!is_class(entry.get())) return none;
        if (entry.get() != cls) ids.push_back(intern_class_id(entry.get()));
    }
    auto [base, shape] = builtin_of(cls);
    ClassInfo info;
    info.own_id = intern_class_id(cls);
    info.builtin_base = base;
    ids.push_back(info.own_id);
    // A proper subclass of int, float, str or bytes: its instances are values of that kind that
    // no literal admits, which the reserved class says to the descriptor tables.
    if (std::optional<uint32_t> reserved = relate::proper_subclass_id(shape);
        reserved && cls != reinterpret_cast<PyObject*>(type_of_shape(shape)))
        ids.push_back(*reserved);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    info.ids = std::move(ids);
    info.kind =
        shape == ShapeClass::no_shape ? relate::CLASS_KIND_NO_BUILTIN : static_cast<uint8_t>(shape);
    return info;
}

ClassInfo PoolOracle::class_info(uint64_t index) {
    PyObject* c = constant(index);
    ClassInfo none;
    none.kind = relate::CLASS_KIND_NOT_A_CLASS;
    if (!c || !is_class(c)) return none;
    ClassInfo info = build_class_info(c);
    // The plain instance check also accepts any object whose `__class__` names the class or a
    // subclass (a mock made with `spec=` does), whatever its own type: so an instance of a
    // subclass of a builtin may be a value of any kind, and only its ancestors are known. An
    // enum class is no exception: its members are not all of its instances.
    if (info.is_class()) {
        info.kind = relate::CLASS_KIND_NO_BUILTIN;
        info.builtin_base = relate::BuiltinBase::none;
    }
    return info;
}

// ---------------------------------------------------------------------------------------------
// Constants

ConstantInfo PoolOracle::constant_info(uint64_t index) {
    ConstantInfo info;
    PyObject* c = constant(index);
    if (!c) return info;
    if (c == Py_None) {
        info.tag = relate::CONSTANT_NONE;
    } else if (is_class(c)) {
        ClassInfo ci = build_class_info(c);
        if (ci.is_class()) {
            info.tag = ci.kind;
            info.class_info = std::move(ci);
        }
    } else if (Py_IS_TYPE(c, &PyBool_Type)) {
        info.tag = relate::CONSTANT_BOOL;
        info.bool_value = c == Py_True;
    } else if (Py_IS_TYPE(c, &PyLong_Type)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(c, &overflow);
        if (v == -1 && PyErr_Occurred()) {
            drop_error();
        } else if (!overflow) {
            info.tag = relate::CONSTANT_INT;
            info.int_value = v;
        }
    } else if (Py_IS_TYPE(c, &PyFloat_Type)) {
        info.tag = relate::CONSTANT_FLOAT;
        info.float_value = PyFloat_AS_DOUBLE(c);
    } else if (Py_IS_TYPE(c, &PyUnicode_Type)) {
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(c, &size);
        if (!text) {
            drop_error();  // a lone surrogate has no UTF-8 text
        } else {
            info.tag = relate::CONSTANT_TEXT;
            info.text_kind = ShapeClass::str_type;
            info.bytes.assign(text, static_cast<size_t>(size));
        }
    } else if (Py_IS_TYPE(c, &PyBytes_Type)) {
        info.tag = relate::CONSTANT_TEXT;
        info.text_kind = ShapeClass::bytes_type;
        info.bytes.assign(PyBytes_AS_STRING(c), static_cast<size_t>(PyBytes_GET_SIZE(c)));
    }
    return info;
}

ConstantInfo PoolOracle::bound_info(uint64_t index) { return constant_info(index); }
ConstantInfo PoolOracle::literal_info(uint64_t index) { return constant_info(index); }

ShapeClass PoolOracle::constant_kind(uint64_t index) {
    PyObject* c = index < pool_.size() ? pool_[index] : nullptr;
    if (!c) return ShapeClass::no_shape;
    uint8_t k = scalar_kind_of(c);
    return k == 255 ? ShapeClass::no_shape : static_cast<ShapeClass>(k);
}

ConstantOrder PoolOracle::order_of(PyObject* a, PyObject* b) {
    for (auto [op, order] :
         {std::pair{Py_EQ, ConstantOrder::equal}, std::pair{Py_LT, ConstantOrder::less},
          std::pair{Py_GT, ConstantOrder::greater}}) {
        if (stopped()) return ConstantOrder::unknown;
        py::Ref result = py::Ref::steal(PyObject_RichCompare(a, b, op));
        int truth = result ? PyObject_IsTrue(result.get()) : -1;
        if (truth < 0) {
            drop_error();
            return ConstantOrder::unknown;
        }
        if (truth) return order;
    }
    return ConstantOrder::unknown;
}

ConstantOrder PoolOracle::compare_constants(uint64_t i, uint64_t j) {
    PyObject* a = constant(i);
    PyObject* b = constant(j);
    if (!a || !b) return ConstantOrder::unknown;
    return order_of(a, b);
}

bool PoolOracle::same_attribute(PyObject* a, PyObject* b, PyObject* name) {
    py::Ref x = py::Ref::steal(PyObject_GetAttr(a, name));
    py::Ref y = x ? py::Ref::steal(PyObject_GetAttr(b, name)) : py::Ref();
    if (!x || !y) {
        drop_error();
        return false;
    }
    // A class method is bound afresh on each lookup: compare what it binds.
    PyObject* fx = PyMethod_Check(x.get()) ? PyMethod_GET_FUNCTION(x.get()) : x.get();
    PyObject* fy = PyMethod_Check(y.get()) ? PyMethod_GET_FUNCTION(y.get()) : y.get();
    return fx == fy;
}

bool PoolOracle::identity_eq(PyObject* cls, PyObject* eq_name) {
    py::Ref own = py::Ref::steal(PyObject_GetAttr(cls, eq_name));
    py::Ref plain = own ? py::Ref::steal(PyObject_GetAttr(
                              reinterpret_cast<PyObject*>(&PyBaseObject_Type), eq_name))
                        : py::Ref();
    if (!own || !plain) {
        drop_error();
        return false;
    }
    return own.get() == plain.get();
}

OracleAnswer PoolOracle::literal_sets_disjoint(std::span<const uint64_t> a,
                                               std::span<const uint64_t> b) {
    if (stopped()) return DECLINED;
    const OracleNames* names = cached(oracle_names);
    if (!names) return DECLINED;
    std::span<const uint64_t> shorter = a.size() <= b.size() ? a : b;
    std::span<const uint64_t> longer = a.size() <= b.size() ? b : a;
    // Keyed by (exact type, constant), so 1, 1.0 and True stay apart as literals do.
    auto key_of = [&](uint64_t index) -> py::Ref {
        PyObject* c = constant(index);
        if (!c) return {};
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(c));
        if (scalar_kind_of(c) == 255 && !identity_eq(type, names->eq.get())) return {};
        return py::Ref::steal(PyTuple_Pack(2, type, c));
    };
    py::Ref seen = py::Ref::steal(PySet_New(nullptr));
    if (!seen) {
        drop_error();
        return DECLINED;
    }
    for (uint64_t index : shorter) {
        py::Ref key = key_of(index);
        if (!key || PySet_Add(seen.get(), key.get()) < 0) {
            drop_error();
            return DECLINED;
        }
    }
    for (uint64_t index : longer) {
        py::Ref key = key_of(index);
        int found = key ? PySet_Contains(seen.get(), key.get()) : -1;
        if (found < 0) {
            drop_error();
            return DECLINED;
        }
        if (found) return NO;
    }
    return YES;
}

OracleAnswer PoolOracle::int_range_empty(uint64_t lo, bool lo_exclusive, uint64_t hi,
                                         bool hi_exclusive) {
    PyObject* low = constant(lo);
    PyObject* high = constant(hi);
    if (!low || !high) return DECLINED;
    const FloorCeil* fc = cached(import_floor_ceil);
    const OracleNames* names = fc ? cached(oracle_names) : nullptr;
    if (!names) return DECLINED;
    py::Ref one = py::Ref::steal(PyLong_FromLong(1));
    if (!one) {
        drop_error();
        return DECLINED;
    }
    // The least admissible integer, then the greatest.
    auto rounded = [&](PyObject* bound, bool exclusive, bool lower) -> py::Ref {
        PyObject* fn = (lower == exclusive) ? fc->floor.get() : fc->ceil.get();
        py::Ref r = py::Ref::steal(PyObject_CallOneArg(fn, bound));
        if (!r || !exclusive) return r;
        PyObject* step = lower ? names->add.get() : names->sub.get();
        return py::Ref::steal(PyObject_CallMethodOneArg(r.get(), step, one.get()));
    };
    py::Ref least = rounded(low, lo_exclusive, true);
    py::Ref greatest = least ? rounded(high, hi_exclusive, false) : py::Ref();
    if (!least || !greatest) {
        drop_error();
        return DECLINED;
    }
    switch (order_of(least.get(), greatest.get())) {
        case ConstantOrder::greater:
            return YES;
        case ConstantOrder::equal:
        case ConstantOrder::less:
            return NO;
        default:
            return DECLINED;
    }
}

OracleAnswer PoolOracle::divides(uint64_t i, uint64_t j) {
    PyObject* divisor = constant(i);
    PyObject* multiple = constant(j);
    if (!divisor || !multiple) return DECLINED;
    const OracleNames* names = cached(oracle_names);
    if (!names) return DECLINED;
    py::Ref rest = py::Ref::steal(PyObject_CallMethodOneArg(multiple, names->mod.get(), divisor));
    if (!rest) {
        drop_error();
        return DECLINED;
    }
    if (rest.get() == Py_NotImplemented) return DECLINED;
    py::Ref zero = py::Ref::steal(PyLong_FromLong(0));
    py::Ref eq =
        zero ? py::Ref::steal(PyObject_CallMethodOneArg(rest.get(), names->eq.get(), zero.get()))
             : py::Ref();
    if (!eq) {
        drop_error();
        return DECLINED;
    }
    // NotImplemented has no truth value to speak of.
    if (eq.get() == Py_NotImplemented) return DECLINED;
    OracleAnswer a = from_truth(PyObject_IsTrue(eq.get()));
    if (a == DECLINED) drop_error();
    return a;
}

OracleAnswer PoolOracle::constants_distinct(uint64_t i, uint64_t j) {
    PyObject* a = constant(i);
    PyObject* b = constant(j);
    if (!a || !b) return DECLINED;
    if (Py_TYPE(a) != Py_TYPE(b)) return YES;
    if (scalar_kind_of(a) == 255) {
        const OracleNames* names = cached(oracle_names);
        if (!names) return DECLINED;
        if (!identity_eq(reinterpret_cast<PyObject*>(Py_TYPE(a)), names->eq.get())) return DECLINED;
    }
    py::Ref result = py::Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
    int truth = result ? PyObject_IsTrue(result.get()) : -1;
    if (truth < 0) {
        drop_error();
        return DECLINED;
    }
    return truth ? NO : YES;
}

// ---------------------------------------------------------------------------------------------
// Classes against shapes

OracleAnswer PoolOracle::plain_instance_check(const SchemaNode& node) {
    if (node.kind != NodeKind::Instance) return DECLINED;
    PyObject* cls = constant(node.word);
    if (!cls) return DECLINED;
    return plain_metaclass(reinterpret_cast<PyObject*>(Py_TYPE(cls)));
}

OracleAnswer PoolOracle::class_kind_overlap(uint64_t index, ShapeClass k) {
    // `None`, `True` and `False` are of final types whose `__class__` is their type: one is an
    // instance exactly when its type derives from the class.
    if (k == ShapeClass::none_type || k == ShapeClass::bool_type)
        return kind_within_class(k, index);
    PyObject* cls = constant(index);
    if (plain_class(cls) != YES) return DECLINED;
    ShapeClass c = builtin_of(cls).second;
    if (c == ShapeClass::no_shape) return DECLINED;
    // Never no for the other shapes: a subclass of their builtin type can define `__class__` to
    // name the class, and so pass its instance check (see `class_info`).
    return c == k ? YES : DECLINED;
}

OracleAnswer PoolOracle::kind_within_class(ShapeClass k, uint64_t index) {
    PyObject* cls = constant(index);
    if (plain_class(cls) != YES) return DECLINED;
    PyTypeObject* type = type_of_shape(k);
    if (!type) return DECLINED;
    OracleAnswer a = from_truth(PyObject_IsSubclass(reinterpret_cast<PyObject*>(type), cls));
    if (a == DECLINED) drop_error();
    return a;
}

// ---------------------------------------------------------------------------------------------
// Membership

OracleAnswer PoolOracle::is_member_quiet(const SchemaNode& node, PyObject* value) {
    if (stopped()) return DECLINED;
    Findings found;
    WalkShared shared(pool_, definitions_, nullptr, nullptr);
    WalkContext ctx{found, shared, CheckMode::Boolean};
    bool member = check_root(node, PyValue{value}, ctx);
    if (shared.pending.holds()) {
        // The check did not finish: no answer, and a request to stop is kept.
        shared.pending.restore();
        drop_error();
        return DECLINED;
    }
    if (PyErr_Occurred()) drop_error();
    if (member) return YES;
    return unresolved_ ? DECLINED : NO;
}

const std::vector<py::Ref>* PoolOracle::enum_members(PyObject* cls) {
    for (const EnumMembers& e : enums_)
        if (e.cls == cls) return e.listed ? &e.members : nullptr;
    EnumMembers& entry = enums_.emplace_back();
    entry.cls = cls;
    const compile::EnumTypes* enums = cached(compile::enum_types);
    const OracleNames* names = enums ? cached(oracle_names) : nullptr;
    if (!names) return nullptr;
    int is_enum = PyObject_IsInstance(cls, enums->enum_meta.get());
    if (is_enum <= 0) {
        drop_error();
        return nullptr;
    }
    // Members are drawn through the enum machinery's own iteration, never a metaclass's
    // override, and are counted only as refutations: each is checked to be an instance first.
    if (plain_metaclass(reinterpret_cast<PyObject*>(Py_TYPE(cls))) != YES) return nullptr;
    if (!same_attribute(reinterpret_cast<PyObject*>(Py_TYPE(cls)), enums->enum_meta.get(),
                        names->iter.get()))
        return nullptr;
    py::Ref it = py::Ref::steal(PyObject_GetIter(cls));
    if (!it) {
        drop_error();
        return nullptr;
    }
    // Draw at most one member past the cap: enough to know there are too many.
    std::vector<py::Ref> members;
    while (members.size() <= MAX_ENUM_MEMBERS) {
        py::Ref item = py::Ref::steal(PyIter_Next(it.get()));
        if (!item) break;
        members.push_back(std::move(item));
    }
    if (PyErr_Occurred()) {
        drop_error();
        return nullptr;
    }
    if (members.empty() || members.size() > MAX_ENUM_MEMBERS) return nullptr;
    entry.members = std::move(members);
    entry.listed = true;
    return &entry.members;
}

OracleAnswer PoolOracle::enum_members_within(PyObject* cls, const SchemaNode& rhs) {
    const std::vector<py::Ref>* members = enum_members(cls);
    if (!members) return DECLINED;
    for (const auto& m : *members) {
        // The walks are the oracle's own work, which no step of the procedures pays for.
        if (member_checks_left_ == 0) return DECLINED;
        --member_checks_left_;
        int instance = PyObject_IsInstance(m.get(), cls);
        if (instance <= 0) {
            drop_error();
            continue;
        }
        if (is_member_quiet(rhs, m.get()) == NO) return NO;
    }
    // Every member lies in rhs, yet the class's instances are more than its members: any object
    // whose `__class__` names the class passes the instance check (see `class_info`). So a
    // member outside refutes, and all members inside proves nothing.
    return DECLINED;
}

PyObject* PoolOracle::impostor_of(PyObject* cls) {
    for (const auto& [named, made] : impostors_)
        if (named == cls) return made.get();
    py::Ref& made = impostors_.emplace_back(cls, py::Ref()).second;
    // A fresh class whose `__class__` is a property naming `cls`, and one object of it.
    py::Ref getter = py::Ref::steal(PyCFunction_New(&NAMES_ITS_CLASS, cls));
    py::Ref naming = getter ? py::Ref::steal(PyObject_CallOneArg(
                                  reinterpret_cast<PyObject*>(&PyProperty_Type), getter.get()))
                            : py::Ref();
    py::Ref space = naming ? py::Ref::steal(PyDict_New()) : py::Ref();
    if (space && PyDict_SetItemString(space.get(), "__class__", naming.get()) < 0) space = {};
    py::Ref fresh = space ? py::Ref::steal(PyObject_CallFunction(
                                reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "NamesAClass",
                                reinterpret_cast<PyObject*>(&PyBaseObject_Type), space.get()))
                          : py::Ref();
    if (fresh) made = py::Ref::steal(PyObject_CallNoArgs(fresh.get()));
    if (!made) drop_error();
    return made.get();
}

OracleAnswer PoolOracle::impostor_outside(PyObject* cls, const SchemaNode& lhs,
                                          const SchemaNode& rhs) {
    if (member_checks_left_ < 2) return DECLINED;
    member_checks_left_ -= 2;
    PyObject* impostor = impostor_of(cls);
    if (!impostor || is_member_quiet(lhs, impostor) != YES) return DECLINED;
    return is_member_quiet(rhs, impostor) == NO ? NO : DECLINED;
}

OracleAnswer PoolOracle::leaf_subset(const SchemaNode& lhs, const SchemaNode& rhs) {
    if (stopped()) return DECLINED;
    if (lhs.kind == NodeKind::Literal) {
        PyObject* c = constant(lhs.word);
        return c ? is_member_quiet(rhs, c) : DECLINED;
    }
    // None and the two bools are the whole of their kinds.
    if (lhs.kind == NodeKind::None) return is_member_quiet(rhs, Py_None);
    if (lhs.kind == NodeKind::Bool) {
        OracleAnswer a = is_member_quiet(rhs, Py_False);
        return a == YES ? is_member_quiet(rhs, Py_True) : a;
    }
    if (lhs.kind != NodeKind::Instance) return DECLINED;
    PyObject* cls = constant(lhs.word);
    if (!cls || !is_class(cls)) return DECLINED;
    if (rhs.kind == NodeKind::Instance) {
        PyObject* other = constant(rhs.word);
        if (!other) return DECLINED;
        if (plain_metaclass(reinterpret_cast<PyObject*>(Py_TYPE(cls))) != YES ||
            plain_metaclass(reinterpret_cast<PyObject*>(Py_TYPE(other))) != YES)
            return DECLINED;
        OracleAnswer a = from_truth(PyObject_IsSubclass(cls, other));
        if (a == DECLINED) drop_error();
        return a;
    }
    if (enum_members_within(cls, rhs) == NO) return NO;
    // Instances are more than the class's own objects: an object that names the class as its
    // `__class__` may lie outside where they all lie inside.
    return impostor_outside(cls, lhs, rhs);
}

}  // namespace kestrune
