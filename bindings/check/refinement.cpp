// Refinement checks: a base schema narrowed by bounds, lengths, divisors, predicates and patterns.
//
// The base is checked first and hides the constraints when it fails: `Annotated[int, Gt(0)]`
// given "x" is an int mismatch, not also a failed comparison. Past the base, the constraints run
// in their stored order (bounds, lengths, `multiple_of`, predicates, patterns), each a call
// into Python or into the pattern engine. A JSON value is turned into a Python object once,
// after the base passed, since every constraint but the pattern needs one anyway; when the base
// may have handed user code objects of the values below, they are held until then, so the
// value's object holds the very same (bindings/json/conversions.h).
//
// Exceptions. A comparison, remainder, length or truth test that raises fails only its own
// constraint, and a fatal exception or a signal handler's (`stops_walk`) is stashed for the
// entry point to re-raise. Predicates are user code whose failure deserves its own report: an
// ordinary exception there becomes a `predicate_error` naming it (a `TimeoutError` the predicate
// raises itself too), one that stops the walk does so without a violation. In collect mode the
// remaining constraints of the node still run after such an exception; the stop flag is read by
// the next node check.
//
// Patterns are matched as whole texts by the engine (the match is anchored by the matcher, not
// by the pattern text); the compiled pattern comes from the validator's tables, or is compiled
// on the spot by walks that have none. A `bytes` value, a non-str value and a `str` holding a
// lone surrogate (no UTF-8 text) never match.
#include "bindings/check/refinement.h"

#include <optional>

#include "bindings/check/checks.h"
#include "bindings/check/precompute.h"
#include "bindings/py/text.h"
#include "bindings/render/quote.h"
#include "bindings/render/value_text.h"
#include "core/regex/regex.h"

namespace kestrune {

using ir::Constraint;
using ir::ConstraintKind;
using ir::SchemaNode;

Py_ssize_t value_length(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    static constexpr struct {
        PyTypeObject* base;
        BuiltinContainer container;
    } bases[] = {
        {&PyUnicode_Type, BuiltinContainer::Str},        {&PyList_Type, BuiltinContainer::List},
        {&PyDict_Type, BuiltinContainer::Dict},          {&PyTuple_Type, BuiltinContainer::Tuple},
        {&PyBytes_Type, BuiltinContainer::Bytes},        {&PySet_Type, BuiltinContainer::Set},
        {&PyFrozenSet_Type, BuiltinContainer::FrozenSet}};
    for (const auto& b : bases)
        if (type == b.base) return PyObject_Size(value);
    for (const auto& b : bases) {
        if (!PyType_IsSubtype(type, b.base)) continue;
        if (keeps_builtin_dunder(value, b.container)) return PyObject_Size(value);
        return builtin_length(value, b.container);
    }
    return PyObject_Size(value);
}

bool library_number(PyTypeObject* type) {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return false;
    for (auto [module_name, type_name] :
         {std::pair{"decimal", "Decimal"}, std::pair{"fractions", "Fraction"}}) {
        PyObject* module = PyDict_GetItemString(modules, module_name);  // borrowed
        if (!module) continue;
        py::Ref found = py::Ref::steal(PyObject_GetAttrString(module, type_name));
        if (!found) {
            PyErr_Clear();
            continue;
        }
        if (found.get() == reinterpret_cast<PyObject*>(type)) return true;
    }
    return false;
}

namespace {

// The truth of `value <op> bound`: -1 (raised), 0 or 1.
int compare(PyObject* value, PyObject* bound, int op) {
    py::Ref result = py::Ref::steal(PyObject_RichCompare(value, bound, op));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

int is_multiple(PyObject* value, PyObject* divisor) {
    py::Ref remainder = py::Ref::steal(PyNumber_Remainder(value, divisor));
    if (!remainder) return -1;
    py::Ref zero = py::Ref::steal(PyLong_FromLong(0));
    return zero ? compare(remainder.get(), zero.get(), Py_EQ) : -1;
}

// Handled: the test failed and needs no violation (a fatal exception was stashed instead).
enum class TestOutcome : uint8_t { Pass, Fail, Handled };

inline TestOutcome pass_if(bool ok) { return ok ? TestOutcome::Pass : TestOutcome::Fail; }

// Stashes the current exception, which stops the walk: the test fails without a violation.
[[gnu::cold]] TestOutcome stopped_test(WalkShared& shared) {
    stash_fatal_error(shared);
    return TestOutcome::Handled;
}

// Whether a length constraint holds of a value of `n` items.
inline bool length_holds(const Constraint& c, uint64_t n) {
    return c.variant == ConstraintKind::MinLength ? n >= c.word : n <= c.word;
}

// A match of a long text may stop for a pending signal: its handler's exception, already set,
// then stops the walk whatever its type, and the test fails without a violation.
inline TestOutcome full_match(const regex::Regex& compiled, const unsigned char* data, size_t size,
                              WalkShared& shared) {
    if (compiled.full_match(data, size)) return TestOutcome::Pass;
    if (PyErr_Occurred()) [[unlikely]]
        return stopped_test(shared);
    return TestOutcome::Fail;
}

// A pattern the walk has no compiled form of: compiled for this one test. The compile counts its
// steps on the walk's poll; an interrupted one stops the walk with the handler's exception rather
// than failing the test as a refused pattern would.
[[gnu::noinline]] TestOutcome matches_on_the_spot(const std::string& pattern,
                                                  const unsigned char* data, size_t size,
                                                  WalkShared& shared) {
    regex::CompileResult compiled = regex::compile_pattern(pattern, shared.poll);
    if (compiled) return full_match(*compiled.regex, data, size, shared);
    return shared.poll.stopped() ? stopped_test(shared) : TestOutcome::Fail;
}

inline TestOutcome text_matches(const unsigned char* data, size_t size, const std::string& pattern,
                                WalkShared& shared) {
    if (shared.lookups)
        if (const regex::Regex* compiled = shared.lookups->pattern(pattern))
            return full_match(*compiled, data, size, shared);
    return matches_on_the_spot(pattern, data, size, shared);
}

// A str that is not compact ASCII, matched in its UTF-8: encoded once and cached by the str
// when short, encoded in slices with pending signals looked at between two when long
// (`py::utf8_of_str`). A lone surrogate fails the test, its error folded into the walk.
[[gnu::noinline]] TestOutcome matches_encoded(PyObject* value, const std::string& pattern,
                                              WalkShared& shared) {
    const std::optional<py::Utf8> utf8 = py::utf8_of_str(value, shared.poll);
    if (!utf8) {
        if (shared.poll.stopped()) return stopped_test(shared);
        fold_current_error(shared);
        return TestOutcome::Fail;
    }
    return text_matches(reinterpret_cast<const unsigned char*>(utf8->bytes.data()),
                        utf8->bytes.size(), pattern, shared);
}

inline TestOutcome matches_pattern(PyObject* value, const std::string& pattern,
                                   WalkShared& shared) {
    if (!PyUnicode_Check(value)) return TestOutcome::Fail;
    // ASCII is its own UTF-8: read the bytes where the str keeps them.
    if (PyUnicode_IS_COMPACT_ASCII(value))
        return text_matches(static_cast<const unsigned char*>(PyUnicode_DATA(value)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(value)), pattern, shared);
    return matches_encoded(value, pattern, shared);
}

// The current (ordinary) exception as an object, which clears it.
[[gnu::cold, gnu::noinline]] py::Ref take_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py::Ref owned_type = py::Ref::steal(type), owned_traceback = py::Ref::steal(traceback);
    if (value) return py::Ref::steal(value);
    return owned_type;  // no instance could be made: the type stands for it
}

// "{qualified type name}: {str(exception)}" of an exception taken by `take_exception`.
[[gnu::cold, gnu::noinline]] std::string exception_text(PyObject* value, WalkShared& shared) {
    PyObject* type = PyType_Check(value) ? value : reinterpret_cast<PyObject*>(Py_TYPE(value));
    if (value == type) value = nullptr;
    std::string text;
    auto* exc_type = reinterpret_cast<PyTypeObject*>(type);
    py::Ref qualname = py::Ref::steal(PyType_GetQualName(exc_type));
    if (const char* utf8 = qualname ? PyUnicode_AsUTF8(qualname.get()) : nullptr) text = utf8;
    if (text.empty()) {
        fold_current_error(shared);
        text = exc_type->tp_name;
    }
    text += ": ";
    // The exception's `str` (its class's own, or its arguments') may be the user's code.
    if (value) user_code_may_run(shared);
    py::Ref message = py::Ref::steal(value ? PyObject_Str(value) : nullptr);
    if (const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr) {
        text += utf8;
    } else {
        fold_current_error(shared);
        text += "<exception str() failed>";
    }
    return text;
}

// The value a test is about, as the walk's memory of calls names it (calls.h): its object, or its
// node in a JSON tree, and the object to keep alive for that name (none for a tree's node).
struct Subject {
    Subject(uintptr_t i, PyObject* k) : id(i), keep(k) {}
    Subject(PyObject* o, PyObject* k) : id(reinterpret_cast<uintptr_t>(o)), keep(k) {}
    uintptr_t id;
    PyObject* keep;
};

// The report of a predicate that raised `raised` (an ordinary exception), as the mode allows.
[[gnu::cold, gnu::noinline]] TestOutcome predicate_raised(PyObject* value, PyObject* raised,
                                                          WalkContext& ctx) {
    if (ctx.boolean()) return TestOutcome::Handled;
    std::string text = truncate_text(exception_text(raised, ctx.shared));
    push_violation(ctx, ViolationCode::PredicateError,
                   "a predicate that does not raise (raised " + text + ")", value);
    return TestOutcome::Handled;
}

// A predicate call that raised (the error set): an exception to tell apart, remember and
// report.
[[gnu::cold, gnu::noinline]] TestOutcome settle_raised_predicate(PyObject* value,
                                                                 const Subject& subject,
                                                                 PyObject* predicate,
                                                                 WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (stops_walk(shared)) return stopped_test(shared);
    py::Ref raised = take_exception();
    if (shared.remembers_calls())
        shared.call_memo().store(CallKind::Predicate, subject.id,
                                 reinterpret_cast<uintptr_t>(predicate), 0,
                                 subject.keep != nullptr, -1, raised);
    return predicate_raised(value, raised.get(), ctx);
}

// Runs the predicate; a test's answer, Handled: failed, and already dealt with (a predicate that
// raised). A raised exception is stashed when it stops the walk (no violation), else reported
// as `predicate_error` as the mode allows.
//
// Where a retry can reach the value, a predicate is called once per value and walk (calls.h):
// what it answered, or the exception it raised, stands for every later call with that value.
// A call that answered takes no detour, remembered or not.
[[gnu::noinline]] TestOutcome run_predicate(PyObject* value, const Subject& subject,
                                            PyObject* predicate, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    if (shared.calls) [[unlikely]] {
        if (KnownCall known; shared.known_call(CallKind::Predicate, subject.id, predicate, known)) {
            if (known.outcome >= 0)
                return known.outcome == 1 ? TestOutcome::Pass : TestOutcome::Fail;
            return predicate_raised(value, known.object, ctx);
        }
    }
    user_code_may_run(shared);
    PyObject* result = PyObject_CallOneArg(predicate, value);
    int truth = -1;
    if (result) {
        truth = result == Py_True ? 1 : result == Py_False ? 0 : PyObject_IsTrue(result);
        Py_DECREF(result);
    }
    if (truth < 0) [[unlikely]]
        return settle_raised_predicate(value, subject, predicate, ctx);
    if (shared.remembers_calls()) [[unlikely]]
        shared.call_memo().store_truth(subject.id, reinterpret_cast<uintptr_t>(predicate),
                                       subject.keep != nullptr, truth == 1);
    return truth == 1 ? TestOutcome::Pass : TestOutcome::Fail;
}

[[gnu::cold, gnu::noinline]] void push_constraint_violation(WalkContext& ctx, const Constraint& c,
                                                            PyObject* value) {
    const ConstantPool& pool = ctx.shared.pool;
    auto pooled = [&]() {
        return c.word < pool.size() ? constant_text(pool[c.word], ctx.shared)
                                    : std::string("<unknown>");
    };
    auto push = [&](ViolationCode code, std::string expected) {
        push_violation(ctx, code, std::move(expected), value);
    };
    switch (c.variant) {
        case ConstraintKind::Ge:
            return push(ViolationCode::GreaterThanEqual, ">= " + pooled());
        case ConstraintKind::Gt:
            return push(ViolationCode::GreaterThan, "> " + pooled());
        case ConstraintKind::Le:
            return push(ViolationCode::LessThanEqual, "<= " + pooled());
        case ConstraintKind::Lt:
            return push(ViolationCode::LessThan, "< " + pooled());
        case ConstraintKind::MinLength:
            return push(ViolationCode::TooShort, "length >= " + std::to_string(c.word));
        case ConstraintKind::MaxLength:
            return push(ViolationCode::TooLong, "length <= " + std::to_string(c.word));
        case ConstraintKind::MultipleOf:
            return push(ViolationCode::MultipleOf, "a multiple of " + pooled());
        case ConstraintKind::Predicate:
            return push(ViolationCode::PredicateFailed, "a passing predicate");
        case ConstraintKind::Pattern:
            return push(ViolationCode::StringPatternMismatch,
                        "a string matching " + quoted_text(c.pattern));
    }
    push(ViolationCode::ValidationError, "a valid value");
}

// Whether a bound, divisor or length test of `value` runs only the interpreter's own code: an
// exact builtin number, text or container, and a bound of an exact builtin number type or of a
// library number type (asked once per type and walk).
bool builtin_test(const Constraint& c, PyObject* value, WalkShared& shared) {
    PyTypeObject* type = Py_TYPE(value);
    if (c.variant == ConstraintKind::MinLength || c.variant == ConstraintKind::MaxLength)
        return type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyList_Type ||
               type == &PyTuple_Type || type == &PyDict_Type || type == &PySet_Type ||
               type == &PyFrozenSet_Type;
    if (type != &PyLong_Type && type != &PyFloat_Type && type != &PyBool_Type) return false;
    if (c.word >= shared.pool.size()) return false;
    PyTypeObject* bound = Py_TYPE(shared.pool[c.word]);
    if (bound == &PyLong_Type || bound == &PyFloat_Type || bound == &PyBool_Type) return true;
    return type_fact(shared, bound, TypeFact::LIBRARY_NUMBER, library_number);
}

// Every test but the pattern's: each calls into Python, so this frame's cost does not matter,
// and keeping it apart leaves the loop below small. A test that may run the user's code is
// made once per value and walk (calls.h).
[[gnu::noinline]] TestOutcome python_test(const Constraint& c, PyObject* value,
                                          const Subject& subject, WalkContext& ctx) {
    WalkShared& shared = ctx.shared;
    const ConstantPool& pool = shared.pool;
    if (c.variant == ConstraintKind::Predicate)
        return run_predicate(value, subject, pool[c.word], ctx);
    const bool builtin = builtin_test(c, value, shared);
    // -1 (raised), else the answer (for a length, the length).
    auto outcome_of = [&](CallKind kind, const void* other, int op, auto&& call) -> int64_t {
        if (builtin) {
            const int64_t r = call();
            if (r < 0) fold_current_error(shared);
            return r < 0 ? -1 : r;
        }
        return remembered_call(shared, kind, subject.id, other, op, subject.keep, call);
    };
    int64_t r;
    switch (c.variant) {
        case ConstraintKind::Ge:
        case ConstraintKind::Gt:
        case ConstraintKind::Le:
        case ConstraintKind::Lt: {
            static constexpr int OPS[] = {Py_GE, Py_GT, Py_LE, Py_LT};
            const int op = OPS[static_cast<int>(c.variant) - static_cast<int>(ConstraintKind::Ge)];
            PyObject* bound = pool[c.word];
            r = outcome_of(CallKind::Compare, bound, op, [&] { return compare(value, bound, op); });
            break;
        }
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength: {
            const int64_t n = outcome_of(CallKind::Length, nullptr, 0, [&]() -> int64_t {
                const Py_ssize_t length = value_length(value);
                return length < 0 ? -1 : length;
            });
            if (n < 0) return TestOutcome::Fail;
            r = length_holds(c, static_cast<uint64_t>(n));
            break;
        }
        case ConstraintKind::MultipleOf: {
            PyObject* divisor = pool[c.word];
            r = outcome_of(CallKind::Remainder, divisor, 0,
                           [&] { return is_multiple(value, divisor); });
            break;
        }
        default:
            r = 0;
    }
    return pass_if(r == 1);
}

// Whether the value satisfies every constraint, each decided by `test`; reports each failure
// as the mode allows, with the Python object `reported()` gives.
template <class Test, class Reported>
bool check_constraints(std::span<const Constraint> constraints, WalkContext& ctx, Test&& test,
                       Reported&& reported) {
    bool ok = true;
    for (const Constraint& c : constraints) {
        const TestOutcome outcome = test(c);
        if (outcome == TestOutcome::Pass) continue;
        ok = false;
        if (outcome == TestOutcome::Fail && ctx.collecting())
            if (PyObject* value = reported()) push_constraint_violation(ctx, c, value);
        if (ctx.mode != CheckMode::Collect) break;
    }
    return ok;
}

// Whether a bound `op` holds of a value that compares as `order` (-1, 0, 1) against it.
bool bound_holds(int order, ConstraintKind op) {
    switch (op) {
        case ConstraintKind::Ge:
            return order >= 0;
        case ConstraintKind::Gt:
            return order > 0;
        case ConstraintKind::Le:
            return order <= 0;
        default:
            return order < 0;
    }
}

// An exact float, or an exact int within 2^53 of 0 (which a double holds exactly), as a double.
inline bool exact_double(PyObject* o, double& out) {
    if (Py_IS_TYPE(o, &PyFloat_Type)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!Py_IS_TYPE(o, &PyLong_Type)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    constexpr long long EXACT = 1LL << 53;
    if (overflow || v > EXACT || v < -EXACT) return false;
    out = static_cast<double>(v);
    return true;
}

// The bound and length tests of exact builtin values that the interpreter answers with its own
// code (neither runs the user's code nor raises), answered without its calls: lengths of exact
// str, bytes, list, tuple and dict, bounds of an exact int by an exact int within 64 bits, and
// bounds of exact floats and ints that doubles hold exactly.
inline std::optional<TestOutcome> exact_builtin_outcome(const Constraint& c, PyObject* value,
                                                        const ConstantPool& pool) {
    PyTypeObject* type = Py_TYPE(value);
    switch (c.variant) {
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength: {
            Py_ssize_t n;
            if (type == &PyUnicode_Type) {
#if PY_VERSION_HEX < 0x030C0000
                if (!PyUnicode_IS_READY(value)) return std::nullopt;
#endif
                n = PyUnicode_GET_LENGTH(value);
            } else if (type == &PyList_Type || type == &PyTuple_Type || type == &PyBytes_Type) {
                n = Py_SIZE(value);
            } else if (type == &PyDict_Type) {
                n = PyDict_GET_SIZE(value);
            } else {
                return std::nullopt;
            }
            return pass_if(length_holds(c, static_cast<uint64_t>(n)));
        }
        case ConstraintKind::Ge:
        case ConstraintKind::Gt:
        case ConstraintKind::Le:
        case ConstraintKind::Lt: {
            if ((type != &PyLong_Type && type != &PyFloat_Type) || c.word >= pool.size())
                return std::nullopt;
            PyObject* bound = pool[c.word];
            if (type == &PyLong_Type && PyLong_CheckExact(bound)) {
                int overflow = 0;
                const long long a = PyLong_AsLongLongAndOverflow(value, &overflow);
                if (overflow) return std::nullopt;
                const long long b = PyLong_AsLongLongAndOverflow(bound, &overflow);
                if (overflow) return std::nullopt;
                return pass_if(bound_holds((a > b) - (a < b), c.variant));
            }
            // A float against a float or int bound, or an int against a float bound, where both
            // are doubles exactly: the interpreter compares them as exactly, and every
            // comparison with a NaN is false.
            double a, b;
            if (!exact_double(value, a) || !exact_double(bound, b)) return std::nullopt;
            if (a != a || b != b) return TestOutcome::Fail;
            return pass_if(bound_holds((a > b) - (a < b), c.variant));
        }
        default:
            return std::nullopt;
    }
}

TestOutcome python_outcome(const Constraint& c, PyObject* value, const Subject& subject,
                           WalkContext& ctx) {
    if (c.variant == ConstraintKind::Pattern) return matches_pattern(value, c.pattern, ctx.shared);
    return python_test(c, value, subject, ctx);
}

// ---------------------------------------------------------------------------------------------
// Constraints read on the JSON tree, where the answer needs no Python object: patterns on
// strings, lengths, and bounds and divisors that compare exactly in 64-bit integers or doubles.

// The number of characters of a JSON string (its UTF-8 holds no lone surrogate).
size_t characters(const JsonValue& value) {
    std::string_view text = value.text();
    if (value.ascii()) return text.size();
    size_t n = 0;
    for (unsigned char byte : text) n += (byte & 0xC0) != 0x80;
    return n;
}

// `value <op> bound` for a JSON integer or float against a bound of type exactly int or float,
// when it is exact in 64-bit arithmetic; nullopt otherwise.
std::optional<bool> compare_on_tree(const JsonValue& value, PyObject* bound, ConstraintKind op) {
    int order;  // -1, 0, 1: value against bound
    const json::Kind kind = value.kind();
    if (Py_IS_TYPE(bound, &PyLong_Type)) {
        int overflow = 0;
        const long long b = PyLong_AsLongLongAndOverflow(bound, &overflow);
        if (overflow || (b == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (kind == json::Kind::int64 || kind == json::Kind::boolean) {
            const int64_t v = kind == json::Kind::int64 ? value.int64() : value.boolean();
            order = (v > b) - (v < b);
        } else if (kind == json::Kind::float64 && b > -(int64_t{1} << 53) &&
                   b < (int64_t{1} << 53)) {
            const double v = value.float64(), d = static_cast<double>(b);  // d is exact
            order = (v > d) - (v < d);
        } else {
            return std::nullopt;
        }
    } else if (Py_IS_TYPE(bound, &PyFloat_Type)) {
        const double b = PyFloat_AS_DOUBLE(bound);
        double v;
        if (kind == json::Kind::float64)
            v = value.float64();
        else if (kind == json::Kind::int64 && value.int64() > -(int64_t{1} << 53) &&
                 value.int64() < (int64_t{1} << 53))
            v = static_cast<double>(value.int64());  // exact
        else
            return std::nullopt;
        if (b != b) return false;  // every comparison with NaN is false
        order = (v > b) - (v < b);
    } else {
        return std::nullopt;
    }
    return bound_holds(order, op);
}

// The outcome of a constraint decided on the tree, or nullopt when it needs the Python object.
std::optional<TestOutcome> tree_outcome(const Constraint& c, const JsonValue& value,
                                        WalkShared& shared) {
    const json::Kind kind = value.kind();
    switch (c.variant) {
        case ConstraintKind::Pattern:
            if (kind != json::Kind::string) return TestOutcome::Fail;
            return text_matches(reinterpret_cast<const unsigned char*>(value.text().data()),
                                value.text().size(), c.pattern, shared);
        case ConstraintKind::MinLength:
        case ConstraintKind::MaxLength: {
            size_t n;
            if (kind == json::Kind::string)
                n = characters(value);
            else if (kind == json::Kind::array || kind == json::Kind::object)
                n = value.array_size();
            else
                return TestOutcome::Fail;  // numbers, booleans and null have no length
            return pass_if(length_holds(c, n));
        }
        case ConstraintKind::MultipleOf: {
            if (kind != json::Kind::int64 || c.word >= shared.pool.size()) return std::nullopt;
            PyObject* divisor = shared.pool[c.word];
            if (!Py_IS_TYPE(divisor, &PyLong_Type)) return std::nullopt;
            int overflow = 0;
            const long long d = PyLong_AsLongLongAndOverflow(divisor, &overflow);
            if (overflow || d == 0 || d == -1) {
                PyErr_Clear();
                return std::nullopt;
            }
            return pass_if(value.int64() % d == 0);
        }
        case ConstraintKind::Predicate:
            return std::nullopt;
        default: {
            if (c.word >= shared.pool.size()) return std::nullopt;
            std::optional<bool> ok = compare_on_tree(value, shared.pool[c.word], c.variant);
            if (!ok) return std::nullopt;
            return pass_if(*ok);
        }
    }
}

// Whether checking the base may convert the value or values below it, and a constraint may then
// convert the value itself (lengths and patterns are read on the tree): the objects made for the
// base's checks are then held until the value's own object is made, which holds them.
bool converts_after_base(const SchemaNode& node) {
    if (node.base().kind <= ir::NodeKind::Bytes) return false;
    for (const Constraint& c : node.constraints())
        if (c.variant != ConstraintKind::Pattern && c.variant != ConstraintKind::MinLength &&
            c.variant != ConstraintKind::MaxLength)
            return true;
    return false;
}

}  // namespace

template <class V>
bool check_refinement(const SchemaNode& node, V value, WalkContext& ctx) {
    JsonConversions* held = nullptr;
    if constexpr (!V::is_python)
        if (converts_after_base(node)) held = value.conversions;
    ConversionHold hold(held, held != nullptr);
    if (!check_node_inline(node.base(), value, ctx)) return false;
    // Several constraints may each report at the value.
    struct Overlap {
        WalkContext& ctx;
        size_t before;
        ~Overlap() {
            if (ctx.found.size() > before + 1) ctx.shared.overlapping = true;
        }
    } overlap{ctx, ctx.found.size()};
    if constexpr (V::is_python) {
        PyObject* object = value.object();
        return check_constraints(
            node.constraints(), ctx,
            [&](const Constraint& c) {
                if (c.variant == ConstraintKind::Predicate)
                    return run_predicate(object, {object, object}, ctx.shared.pool[c.word], ctx);
                if (std::optional<TestOutcome> known =
                        exact_builtin_outcome(c, object, ctx.shared.pool))
                    return *known;
                return python_outcome(c, object, {object, object}, ctx);
            },
            [&] { return object; });
    } else {
        // The value becomes a Python object once, and only for a test that needs one; the
        // call's conversions make it from the objects made of its children before.
        py::Ref converted;
        bool convertible = true;
        auto object = [&]() -> PyObject* {
            if (!converted && convertible) {
                converted = py::Ref::steal(value.new_python());
                if (!converted) {
                    fold_current_error(ctx.shared);  // a MemoryError propagates
                    convertible = false;
                }
            }
            return converted.get();
        };
        return check_constraints(
            node.constraints(), ctx,
            [&](const Constraint& c) {
                if (c.variant == ConstraintKind::Predicate) {
                    PyObject* o = object();
                    return o ? run_predicate(o, {value.identity(), nullptr},
                                             ctx.shared.pool[c.word], ctx)
                             : TestOutcome::Handled;
                }
                if (std::optional<TestOutcome> on_tree = tree_outcome(c, value, ctx.shared))
                    return *on_tree;
                PyObject* o = object();
                return o ? python_outcome(c, o, {value.identity(), nullptr}, ctx)
                         : TestOutcome::Handled;
            },
            object);
    }
}

KESTRUNE_INSTANTIATE_CHECK(check_refinement)

}  // namespace kestrune
