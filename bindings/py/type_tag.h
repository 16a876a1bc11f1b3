// Type version tags: what a fact learnt about a class is kept under.
//
// The interpreter numbers a type's state: its `tp_version_tag` is a number taken from a counter
// that never gives one twice, and any change to the type, to one of its bases or to their
// `__bases__` sets it back to 0 (also for every subclass) until it is asked for again. So a
// nonzero tag names one type in one state (the interpreter's own attribute caches take it so):
// a fact kept with the tag it was learnt under holds while the type's tag is still that number,
// and it can neither outlive a change nor pass to another type, one made later at a freed
// type's address included. What the interpreter does here was
// checked on 3.11, 3.12 and 3.13 rather than taken from the headers: invalidation writes 0 on
// all three, while `Py_TPFLAGS_VALID_VERSION_TAG` is no longer set on 3.13, so the tag alone
// tells whether it is valid. A type may have none: 3.13 stops numbering a type changed about a
// thousand times, and the counter may run out; a fact about such a type is never kept.
#pragma once

#include <Python.h>

#include <atomic>

namespace kestrune::py {

// The type's tag as it stands (0: none). Another thread may change the type meanwhile.
inline unsigned int version_tag(PyTypeObject* type) {
    return std::atomic_ref<unsigned int>(type->tp_version_tag).load(std::memory_order_relaxed);
}

// Gives the type a tag where it has none; answers its tag (0: the interpreter gave none).
unsigned int give_version_tag(PyTypeObject* type);

// The type's tag, given one first when it has none; 0 when the interpreter gives it none. Runs
// no code of the user's.
inline unsigned int assigned_version_tag(PyTypeObject* type) {
    const unsigned int tag = version_tag(type);
    return tag != 0 ? tag : give_version_tag(type);
}

}  // namespace kestrune::py
