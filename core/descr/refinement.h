// Refinements: the conjunctions of attribute and class literals that narrow a descriptor line.
//
// Layout of a `Refinement`, in the order its total order compares the parts:
//   attributes        ordered map, attribute name (owned UTF-8 bytes, bytewise order, a proper
//                     prefix first) -> AttributeLiteral (optional shared table, optional flag)
//   required_classes  ClassSet: the value is an instance of every class in it
//   excluded_classes  ClassSet: the value is an instance of none of them
// The empty Refinement is true; a vector of Refinements is their disjunction, the empty vector
// false. A Refinement is a value: copying it copies the map and the class records and adds one
// reference to each table it names.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/descr/shared_table.h"
#include "core/relate/answers.h"

namespace kestrune::descr {

// An ordered set of classes, kept ascending by own id with at most one class per id. Each element
// is a whole copy of what the oracle of the query knows of the class, so the algebra can test
// ancestry and builtin kinds without going back to it; order and equality look at the ids only.
class ClassSet {
public:
    using const_iterator = std::vector<relate::ClassInfo>::const_iterator;

    ClassSet() = default;

    // Adds the class unless one with its id is present; answers whether it was added.
    bool insert(relate::ClassInfo info);
    // Removes the class of that id; answers whether one was there.
    bool erase(uint32_t id);
    const relate::ClassInfo* find(uint32_t id) const;
    bool contains(uint32_t id) const { return find(id) != nullptr; }

    size_t size() const { return classes_.size(); }
    bool empty() const { return classes_.empty(); }
    const_iterator begin() const { return classes_.begin(); }
    const_iterator end() const { return classes_.end(); }

    friend bool operator==(const ClassSet& a, const ClassSet& b);
    friend std::strong_ordering operator<=>(const ClassSet& a, const ClassSet& b);

private:
    std::vector<relate::ClassInfo>::iterator lower_bound(uint32_t id);

    // Class sets hold a handful of classes, so a sorted vector beats a node-based set on copies,
    // which every product of refinements makes.
    std::vector<relate::ClassInfo> classes_;
};

inline std::vector<relate::ClassInfo>::iterator ClassSet::lower_bound(uint32_t id) {
    return std::ranges::lower_bound(classes_, id, {}, &relate::ClassInfo::own_id);
}

inline bool ClassSet::insert(relate::ClassInfo info) {
    auto it = lower_bound(info.own_id);
    if (it != classes_.end() && it->own_id == info.own_id) return false;
    classes_.insert(it, std::move(info));
    return true;
}

inline bool ClassSet::erase(uint32_t id) {
    auto it = lower_bound(id);
    if (it == classes_.end() || it->own_id != id) return false;
    classes_.erase(it);
    return true;
}

inline const relate::ClassInfo* ClassSet::find(uint32_t id) const {
    auto it = std::ranges::lower_bound(classes_, id, {}, &relate::ClassInfo::own_id);
    return it != classes_.end() && it->own_id == id ? &*it : nullptr;
}

inline bool operator==(const ClassSet& a, const ClassSet& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a.classes_[i].own_id != b.classes_[i].own_id) return false;
    return true;
}

inline std::strong_ordering operator<=>(const ClassSet& a, const ClassSet& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (auto c = a.classes_[i].own_id <=> b.classes_[i].own_id; c != 0) return c;
    return a.size() <=> b.size();
}

// Attribute name -> literal. `std::less<>` lets lookups take a `std::string_view`.
using AttributeMap = std::map<std::string, AttributeLiteral, std::less<>>;

struct Refinement {
    AttributeMap attributes;
    ClassSet required_classes;
    ClassSet excluded_classes;

    // The empty conjunction, which every value satisfies.
    bool is_true() const {
        return attributes.empty() && required_classes.empty() && excluded_classes.empty();
    }
};

// Structural equality and the total order of Refinements (tables compared by content);
// defined with the other descriptor orders.
bool operator==(const Refinement& a, const Refinement& b);
std::strong_ordering operator<=>(const Refinement& a, const Refinement& b);

}  // namespace kestrune::descr
