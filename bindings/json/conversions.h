// The Python objects one entry-point call has made of JSON tree nodes for its checks.
//
// A check that must call Python on a JSON value (a predicate, an instance test, a comparison)
// converts the value's node. Converting afresh each time would convert a subtree once for every
// ancestor converted above it, which grows with the square of a chain's depth, and would hand
// user code a different object each time for one node. So each call of an entry point keeps the
// objects it made, by node address, and a conversion takes the objects of nodes converted before
// as they are: every array and object becomes a Python object at most once per call, the same
// object is handed over wherever the node is asked for again, and a container's object holds the
// very objects of its children that were handed over before (which is what walking the Python
// objects `load` returns shows user code). Scalars are kept the same way, except under a retry
// (below).
//
// What is kept, and for how long. A node is asked for again only when the walk comes back to it
// or converts one of its ancestors after reaching it. The walk comes back only under a check that
// may check the values below once more (a union member with members after it, an intersection,
// a clause with clauses after it: `WalkShared::retries`), and an ancestor is converted after the
// walk reached its descendants only by a refinement whose constraints convert its value after
// its base was checked, which holds the conversions made meanwhile (`ConversionHold`). So:
// - a conversion made where neither is open is kept by nobody but the check that asked for it,
//   and freed when that check is done with it (each string of a document checked by a predicate
//   costs one string at a time);
// - one made under a hold that began outside every retrying check is kept until that hold ends:
//   its refinement has then converted its value, and nothing above it can ask again;
// - one made under a retrying check is kept until the outermost check that may retry ends
//   (`drop_retried`), when nothing can ask again. At most the whole document is kept as Python
//   objects meanwhile, as it would be by parsing it into them. A number, string, boolean or null
//   made there is not kept unless a hold needs it: a retry mostly finds the answer of its call
//   remembered and asks for no object, and keeping an object for each scalar of a long array
//   would cost more than the document. Another check asking for it then gets an equal object.
//   Arrays and objects stay one object each within a call.
//
// Keys of objects are nodes too, converted for clause checks, and kept like any value.
//
// Declining. A walk whose answer must not rest on objects handed to user code (the JSON entry
// points' first walk of a schema that reads containers as Python objects: user code may change
// what it is handed, which the tree does not show) declines every conversion a check asks for:
// the walk stops there, and its caller walks the Python objects of the document (or of the one
// item of its top-level array the walk was checking: entry_points.cpp) instead. Until then
// no user code has been handed a value, so a walk that ends without declining answers as the
// walk of those objects would. A conversion for the text of a report is no check's and is made.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <vector>

#include "bindings/py/ref.h"
#include "core/json/tree.h"
#include "core/util/pointer_map.h"

namespace kestrune {

struct WalkShared;

class JsonConversions {
public:
    JsonConversions() = default;
    JsonConversions(const JsonConversions&) = delete;
    JsonConversions& operator=(const JsonConversions&) = delete;

    // The walk whose checks ask (its retrying checks decide what is kept); null when none runs.
    void attach(WalkShared* walk) { walk_ = walk; }

    // A new reference to the node's object, for a check; nullptr with a Python error set when
    // building fails (memory, or an integer with more digits than the interpreter converts), and
    // nullptr with none when declined, which stops the walk.
    PyObject* python_of(const json::Value& node) {
        return declining_ ? decline() : converted(node);
    }
    // Whether a check's object of the node is made plainly, with nothing looked up or kept: a
    // number, string, boolean or null where nothing is kept and no hold is open (nothing kept
    // can hold its object, and it is kept for nobody: see `converted`).
    bool makes_plainly(const json::Value& node) const {
        return !declining_ && node.kind() < json::Kind::array && holds_ == 0 &&
               for_call_.empty() && for_hold_.empty();
    }
    // The same for the text of a report, never declined; nullptr with no error once a conversion
    // was declined (nobody reads that walk's report).
    PyObject* shown_python_of(const json::Value& node) {
        return declined_ ? nullptr : converted(node);
    }

    // Declines the conversions checks ask for (see "Declining" above); called before the walk.
    void decline_for_checks() { declining_ = true; }
    // A conversion was declined: the walk stopped without an answer.
    bool declined() const { return declined_; }

    // A check about to check what lies below its value and then convert the value itself.
    void hold();
    void release();
    // The walk's last check that may retry is done: what was kept for retries is dropped.
    void drop_retried();

private:
    PyObject* converted(const json::Value& node);
    PyObject* decline();
    // The object kept for the node at `address` (borrowed), or null.
    PyObject* object_at(uintptr_t address) const;

    friend class KeepingHooks;

    // The objects kept under one rule. A conversion keeps the object of the node asked for by
    // the node's address, and the objects of the children of every container it made as one
    // run, by the address of the container's first child: the children of a container lie side
    // by side in the tree (an object's as key, value, key, value ...), so a child is found by
    // its offset in the run, and a large value costs a table entry per container, not per node.
    struct Run {
        uintptr_t end;
        std::vector<py::Ref> objects;
    };
    struct Kept {
        PointerMap<py::Ref> asked;      // nodes asked for, by address
        std::map<uintptr_t, Run> runs;  // children of containers made, by first address
        PyObject* find(uintptr_t address) const;
        bool empty() const { return asked.size() == 0 && runs.empty(); }
    };

    // Where a conversion made now is kept; null: nowhere.
    Kept* keeper();
    // The object of a node asked for (not a child found in a run), or null (borrowed): a child of
    // a container being made is found only so (see `known` in conversions.cpp).
    PyObject* asked_for(const json::Value& node) const;

    WalkShared* walk_ = nullptr;
    Kept for_call_;  // made under a retrying check
    Kept for_hold_;  // made under the outermost hold, which began outside every retrying check
    uint32_t holds_ = 0;
    bool hold_outside_retries_ = false;
    bool declining_ = false;
    bool declined_ = false;
};

// Holds the conversions made while it lives, for a check that converts its value after checking
// what lies below it (inactive: does nothing).
class ConversionHold {
public:
    ConversionHold(JsonConversions* conversions, bool active)
        : conversions_(active ? conversions : nullptr) {
        if (conversions_) conversions_->hold();
    }
    ~ConversionHold() {
        if (conversions_) conversions_->release();
    }
    ConversionHold(const ConversionHold&) = delete;
    ConversionHold& operator=(const ConversionHold&) = delete;

private:
    JsonConversions* conversions_;
};

}  // namespace kestrune
