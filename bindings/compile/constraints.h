// The reading of `Annotated` metadata items and the pattern front end the constraint compiler uses.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/py/ref.h"
#include "core/regex/regex.h"

namespace kestrune::compile {

// The attributes a metadata item may carry a constraint in, by index.
enum ConstraintAttr : uint8_t {
    ATTR_PATTERN = 0,
    ATTR_FLAGS = 1,
    ATTR_GE = 2,
    ATTR_GT = 3,
    ATTR_LE = 4,
    ATTR_LT = 5,
    ATTR_MIN_LENGTH = 6,
    ATTR_MAX_LENGTH = 7,
    ATTR_MULTIPLE_OF = 8,
    ATTR_FUNC = 9,
    CONSTRAINT_ATTR_COUNT = 10,
};

// Mask bits beyond the ten attribute bits.
inline constexpr uint16_t MASK_HAS_GETATTR = 0x4000;
inline constexpr uint16_t MASK_INSTANCE_DICT = 0x8000;

// The most classes the attribute cache keeps; classes met after that are probed each time.
inline constexpr Py_ssize_t MAX_CACHED_CONSTRAINT_CLASSES = 256;

// The interned name of constraint attribute `index` (borrowed, lives for the process).
// Throws py::ErrorAlreadySet when the names cannot be created.
PyObject* constraint_attr_name(uint8_t index);

// The attribute mask of `item`'s class, from the process-wide cache or probed and stored.
// Throws py::ErrorAlreadySet when a probe raised.
uint16_t constraint_attr_mask(PyObject* item);

// Attribute `index` of `item`: read from the item when its class has the attribute or a
// `__getattr__`, else from `instance_dict` (nullable) when given, else absent. Answers false
// when absent; throws py::ErrorAlreadySet when the read raised.
bool read_constraint_attr(PyObject* instance_dict, uint16_t mask, PyObject* item, uint8_t index,
                          py::Ref& out);

// Refuses (ValueError) a pattern holding a class-set operator: a construct the engine reads as
// an operation on classes and `re` as literal characters.
void find_class_set_operator(std::string_view pattern);

// The engine's whole-text matcher for `pattern` (UTF-8), or its error text. Looks for pending
// signals before building the automaton and while it does (on the compile's poll), and once
// more before answering a refusal: a handler's exception leaves as py::ErrorAlreadySet, so an
// interrupted compile never reads as an invalid pattern, and a refusal never hides a signal
// that came while the pattern was built.
regex::CompileResult compile_pattern(std::string_view pattern);

// The ValueError a pattern the engine refuses is reported with; never returns.
[[noreturn]] void invalid_pattern_error(std::string_view pattern, const std::string& engine_error);

}  // namespace kestrune::compile
