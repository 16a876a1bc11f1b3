// The per-call objects of converted JSON nodes: lookups, what is kept, and when it is dropped.
#include "bindings/json/conversions.h"

#include <cstddef>
#include <new>
#include <utility>

#include "bindings/check/walk.h"
#include "bindings/json/python_builder.h"
#include "bindings/json/walk_value.h"

namespace kestrune {

// An object's members are read as one run of values: key, value, key, value ...
static_assert(sizeof(json::Member) == 2 * sizeof(json::Value) && offsetof(json::Member, key) == 0 &&
              offsetof(json::Member, value) == sizeof(json::Value));

// The hooks of one conversion: children converted before come from the kept objects, and the
// containers made now are kept where the call's state says.
//
// Why a child needs only the nodes asked for. The children of a container are kept in a run only
// together with the container itself, under the same rule (asked for, or in its own parent's
// run), and dropped with it: so wherever a conversion descends into a container, which it did not
// find kept, no run holds the container's children. (The root of a conversion is looked up
// everywhere before it starts.)
class KeepingHooks final : public ConversionHooks {
public:
    KeepingHooks(const JsonConversions& conversions, JsonConversions::Kept* into)
        : conversions_(conversions), into_(into) {}

    PyObject* known(const json::Value& node) override { return conversions_.asked_for(node); }
    void made_of(const json::Value& node, std::span<PyObject* const> children) override {
        if (!into_ || children.empty()) return;
        const auto first = reinterpret_cast<uintptr_t>(
            node.kind() == json::Kind::array ? static_cast<const void*>(node.items().data())
                                             : static_cast<const void*>(node.members().data()));
        JsonConversions::Run run{first + children.size() * sizeof(json::Value), {}};
        run.objects.reserve(children.size());
        for (PyObject* child : children) run.objects.push_back(py::Ref::borrow(child));
        into_->runs.insert_or_assign(first, std::move(run));
    }

private:
    const JsonConversions& conversions_;
    JsonConversions::Kept* into_;
};

PyObject* JsonConversions::Kept::find(uintptr_t address) const {
    if (const py::Ref* kept = asked.find(address)) return kept->get();
    auto after = runs.upper_bound(address);
    if (after == runs.begin()) return nullptr;
    const auto& [first, run] = *std::prev(after);
    if (address >= run.end) return nullptr;
    return run.objects[(address - first) / sizeof(json::Value)].get();
}

PyObject* JsonConversions::object_at(uintptr_t address) const {
    if (PyObject* kept = for_hold_.find(address)) return kept;
    return for_call_.find(address);
}

PyObject* JsonConversions::asked_for(const json::Value& node) const {
    const auto address = reinterpret_cast<uintptr_t>(&node);
    if (const py::Ref* kept = for_hold_.asked.find(address)) return kept->get();
    if (const py::Ref* kept = for_call_.asked.find(address)) return kept->get();
    return nullptr;
}

JsonConversions::Kept* JsonConversions::keeper() {
    if (hold_outside_retries_) return &for_hold_;
    if (holds_ != 0 || (walk_ && walk_->retries != 0)) {
        if (walk_) walk_->holds_memories = true;  // dropped with the walk's other memories
        return &for_call_;
    }
    return nullptr;
}

PyObject* JsonConversions::decline() {
    declined_ = true;
    if (walk_) walk_->stop = 1;
    return nullptr;
}

PyObject* JsonConversions::converted(const json::Value& node) {
    const bool container = node.kind() == json::Kind::array || node.kind() == json::Kind::object;
    const auto address = reinterpret_cast<uintptr_t>(&node);
    if (PyObject* kept = object_at(address)) return Py_NewRef(kept);
    Kept* into = keeper();
    // A number, string, boolean or null is made again rather than kept for a retry, where no hold
    // needs it for a container made of it: a retry mostly finds its call's answer remembered and
    // asks for no object at all, and a long array's scalars would cost an object each.
    if (into == &for_call_ && holds_ == 0 && !container) into = nullptr;
    // Nothing kept and nothing to keep: the plain conversion.
    if (!into && for_call_.empty() && for_hold_.empty()) return json_to_python(node);
    try {
        KeepingHooks hooks(*this, into);
        PyObject* made = json_to_python(node, hooks);
        if (made && into) into->asked.insert(address, py::Ref::borrow(made));
        return made;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// A declining walk hands no object over, so it holds none: what its reports convert is kept as a
// walk that runs no user code keeps it, for retries alone.
void JsonConversions::hold() {
    if (declining_) return;
    if (holds_++ == 0) hold_outside_retries_ = !walk_ || walk_->retries == 0;
}

void JsonConversions::drop_retried() {
    if (for_call_.empty()) return;
    // Freed after the table is emptied, as in `release`.
    Kept dropped = std::move(for_call_);
    for_call_ = Kept{};
}

void JsonConversions::release() {
    if (declining_) return;
    if (--holds_ != 0 || !hold_outside_retries_) return;
    hold_outside_retries_ = false;
    // Freed after the table is emptied: freeing may run code (a finalizer user code stored in a
    // converted container) that converts again.
    Kept dropped = std::move(for_hold_);
    for_hold_ = Kept{};
}

}  // namespace kestrune
