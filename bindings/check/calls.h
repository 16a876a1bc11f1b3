// The answers of calls into code that may be the user's, as one walk decided them.
//
// A union tries its members on the same values, an intersection's members each check the value,
// and a recursive schema reaches one value along many paths: a walk that called the user's code
// afresh every time would make as many calls as there are paths to a value, which grow
// exponentially with its depth, and could not reuse what it decided about the values below
// (memo.h). So where a retry can reach a value (while a check that may check it again is open
// around the call, `WalkShared::retries`) the walk takes each of these calls as a function of its
// arguments: an instance test, a predicate, an attribute read, a comparison with a bound or a
// literal, a remainder, a length, and the hash and `==` of a `str` subclass used as a key. The
// first answer for a pair of arguments stands for every later call with the same pair until the
// outermost check that may retry is done, when nothing can ask again and the memory is dropped
// (`drop_value_memories`). A predicate is therefore called at most once per value wherever a
// retry could ask it again; where none can (the items of a plain list, the fields of a record)
// it is called and nothing is kept, so a schema that never retries costs what its calls cost.
// It should be free of side effects.
//
// What stays exact. An argument is named by its address, and the memory keeps every argument it
// names alive while it holds its answer, so no other object can take its place. A fatal
// exception (or a signal handler's) is never remembered: it stops the walk, as before. A value
// that user code changes is guarded where it matters: containers are compared by their own
// length before a remembered answer about them is used (memo.h; a change inside the containers
// they hold is not seen), and the checks of lists, dicts and sets still see every change made
// while they run.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/py/ref.h"
#include "core/util/probe_table.h"

namespace kestrune {

enum class CallKind : uint8_t {
    Instance,   // isinstance(subject, other)
    Predicate,  // other(subject)
    Attribute,  // getattr(subject, other)
    Compare,    // subject <op> other
    Equal,      // subject == other (a literal)
    Remainder,  // subject % other == 0
    Length,     // len(subject)
    KeyText,    // whether the str subclass `subject` hashes and compares as its text
};

struct CallAnswer {
    // 0 or 1 (a length: the length); -1: the call raised an ordinary exception.
    int64_t outcome = 0;
    // An attribute read: the value read. A predicate that raised: the exception.
    py::Ref object;
};

class CallMemo {
public:
    // The answer remembered for the call, or null.
    const CallAnswer* find(CallKind kind, uintptr_t subject, uintptr_t other, int op = 0) const;
    // Remembers an answer; `keep` (the subject's object, null for a value of a JSON tree, which
    // lives as long as the walk) and `other` stay alive for the walk.
    const CallAnswer& store(CallKind kind, uintptr_t subject, uintptr_t other, int op,
                            PyObject* keep, CallAnswer answer);
    // Keeps an object alive for the walk (an argument named by address that the schema does not
    // hold).
    void keep(PyObject* object) { kept_.push_back(py::Ref::borrow(object)); }

    bool empty() const { return keys_.empty() && kept_.empty(); }
    // Lets the objects it holds go (those kept alive, those the answers hold), each reference
    // through `drop(ref)`, before `clear`.
    template <class Drop>
    void drop_values(Drop&& drop) {
        for (py::Ref& object : kept_) drop(object);
        kept_.clear();
        for (CallAnswer& answer : answers_)
            if (answer.object) drop(answer.object);
    }
    // Forgets every answer; false when the memory was too large to be worth keeping for reuse
    // (the caller frees it).
    bool clear() {
        if (keys_.size() > 64) return false;
        keys_.clear();
        answers_.clear();
        kept_.clear();
        slots_.clear();
        return true;
    }

private:
    struct Key {
        uintptr_t subject = 0;
        uintptr_t other = 0;
        uint32_t tag = 0;  // kind and op, plus 1
        bool operator==(const Key&) const = default;
    };
    static uint32_t tag_of(CallKind kind, int op) {
        return (static_cast<uint32_t>(kind) << 8 | static_cast<uint32_t>(op & 0xff)) + 1;
    }
    static uint64_t hash_of(const Key& key);
    // The position of the key, or -1. A few keys are searched one by one; more get a table.
    int64_t position(const Key& key) const;
    void index(uint32_t position);

    // Most retrying checks remember a call or two: those are found by a scan, and emptied at
    // no cost; the table is built only past FEW.
    static constexpr size_t FEW = 8;
    std::vector<Key> keys_;
    std::vector<CallAnswer> answers_;
    std::vector<py::Ref> kept_;
    struct TableSlot {
        uint64_t h = 0;
        uint32_t index = 0;  // 1 + position in keys_ and answers_; 0: free
        bool used() const { return index != 0; }
        uint64_t hash() const { return h; }
    };
    ProbeTable<TableSlot> slots_;
};

}  // namespace kestrune
