// The remembered calls of one walk: per call, a table of blocks of answer bits by the subjects'
// addresses, and the answers that are no bit beside them.
#include "bindings/check/calls.h"

#include <algorithm>
#include <bit>

#include "core/util/hash.h"

namespace kestrune {

uint64_t CallMemo::hash_of_window(uintptr_t window) {
    MulRotHash h;
    h.add(window);
    return h.finish();
}

uint64_t CallMemo::GroupSlot::hash() const {
    MulRotHash h;
    h.add(other);
    h.add(tag);
    return h.finish();
}

const CallMemo::Block* CallMemo::Group::find_block(uintptr_t window) const {
    const Block* found = blocks.find(hash_of_window(window),
                                     [&](const Block& b) { return b.window == window; });
    if (found) last = found;
    return found;
}

const CallMemo::Group* CallMemo::find_group(uint32_t tag, uintptr_t other) const {
    if (group_index_.size() == 0) {
        for (uint32_t i = 0; i < groups_.size(); ++i)
            if (groups_[i].tag == tag && groups_[i].other == other) {
                last_ = i;
                return &groups_[i];
            }
        return nullptr;
    }
    const GroupSlot key{other, tag, 0};
    const GroupSlot* found = group_index_.find(
        key.hash(), [&](const GroupSlot& s) { return s.tag == tag && s.other == other; });
    if (!found) return nullptr;
    last_ = found->index;
    return &groups_[found->index];
}

CallMemo::Group& CallMemo::make_group(uint32_t tag, uintptr_t other) {
    const auto index = static_cast<uint32_t>(groups_.size());
    // Growing moves the groups, not their tables' slots: a group's last block stays put.
    groups_.emplace_back();
    groups_.back().tag = tag;
    groups_.back().other = other;
    // A few groups are searched one by one; past them every group is indexed.
    constexpr size_t FEW = 8;
    auto index_group = [&](uint32_t i) {
        const GroupSlot key{groups_[i].other, groups_[i].tag, i};
        *group_index_.place(key.hash(), [](const GroupSlot&) { return false; }).first = key;
    };
    if (groups_.size() == FEW + 1)
        for (uint32_t i = 0; i < groups_.size(); ++i) index_group(i);
    else if (groups_.size() > FEW + 1)
        index_group(index);
    last_ = index;
    return groups_.back();
}

bool CallMemo::find_apart(const Group& group, uintptr_t subject, KnownCall& out) const {
    const auto index = static_cast<uint32_t>(&group - groups_.data()) + 1;
    const Other* o = others_.find(hash_of_window(subject) ^ index, [&](const Other& s) {
        return s.group == index && s.subject == subject;
    });
    if (!o) return false;
    out = {o->outcome, o->object.get()};
    return true;
}

void CallMemo::spill() {
    spilled_ = true;
    count_ -= few_.size();
    for (Few& f : few_) {
        store_anew(f.tag, f.subject, f.other, f.hold, f.outcome, std::move(f.object));
        // The list's reference goes; the group's was taken.
        if (f.hold) Py_DECREF(reinterpret_cast<PyObject*>(f.subject));
    }
    few_.clear();
}

void CallMemo::store_anew(uint32_t tag, uintptr_t subject, uintptr_t other, bool hold,
                          int64_t outcome, py::Ref object) {
    if (!spilled_) spill();
    const Group* known = group_for(tag, other);
    Group& group = known ? const_cast<Group&>(*known) : make_group(tag, other);
    const bool bit = !object && outcome >= -1 && outcome <= 1;
    uint32_t answer = APART;
    if (bit) {
        answer = outcome < 0 ? RAISED : static_cast<uint32_t>(outcome);
    } else {
        const auto index = static_cast<uint32_t>(&group - groups_.data()) + 1;
        auto [slot, fresh] = others_.place(hash_of_window(subject) ^ index, [&](const Other& s) {
            return s.group == index && s.subject == subject;
        });
        (void)fresh;
        *slot = {subject, index, outcome, std::move(object)};
    }
    const uintptr_t window = window_of(subject);
    // A new block may move the others: the one asked for last is this one.
    auto [block, fresh] = group.blocks.place(hash_of_window(window),
                                             [&](const Block& b) { return b.window == window; });
    if (fresh) block->window = window;
    group.last = block;
    const uint64_t bit_of = uint64_t{1} << place_of(subject);
    if (!(block->known & bit_of)) {
        ++count_;
        block->known |= bit_of;
        if (hold && (subject & 15) == 0) {
            Py_INCREF(reinterpret_cast<PyObject*>(subject));
            block->held |= bit_of;
        } else if (hold) {
            // An object off the 16-byte grid (a static one, say) is not named by its place alone.
            kept_.push_back(py::Ref::borrow(reinterpret_cast<PyObject*>(subject)));
        }
    }
    // Asked again after all (a call made where the memory was not asked): the latest answer.
    block->low = (block->low & ~bit_of) | (answer & 1 ? bit_of : 0);
    block->high = (block->high & ~bit_of) | (answer & 2 ? bit_of : 0);
}

Py_ssize_t CallMemo::references_to(PyObject* object) const {
    const auto subject = reinterpret_cast<uintptr_t>(object);
    const uintptr_t window = window_of(subject);
    const uint64_t bit_of = uint64_t{1} << place_of(subject);
    Py_ssize_t n = 0;
    for (const Few& f : few_) n += f.hold && f.subject == subject;
    for (const Group& group : groups_)
        if (const Block* block = group.block_of(window); block && (block->held & bit_of)) ++n;
    // The values of attribute reads the memory keeps are not counted: the walk does not weigh a
    // value that code of the user's handed over (objects.cpp).
    return n;
}

void CallMemo::release(void (*drop)(PyObject*, void*), void* context) {
    auto let_go = [&](py::Ref& object) {
        if (object) drop(object.release(), context);
    };
    for (Few& f : few_) {
        if (f.hold) drop(reinterpret_cast<PyObject*>(f.subject), context);
        f.hold = false;
        let_go(f.object);
    }
    for (py::Ref& object : kept_) let_go(object);
    kept_.clear();
    if (!spilled_) return;
    others_.for_each([&](const Other& o) { let_go(const_cast<Other&>(o).object); });
    auto release_block = [&](const Block& b) {
        const uintptr_t base = (b.window - 1) << 10;
        for (uint64_t bits = b.held; bits; bits &= bits - 1) {
            const auto place = static_cast<unsigned>(std::countr_zero(bits));
            drop(reinterpret_cast<PyObject*>(base | uintptr_t{place} << 4), context);
        }
        const_cast<Block&>(b).held = 0;
    };
    if (count_ <= 64) {
        for (Group& group : groups_) {
            group.last = nullptr;
            group.blocks.for_each(release_block);
        }
        return;
    }
    // Many subjects are let go of in the order of their addresses: a long list's items lie side by
    // side, and going through them in order reads memory the way the processor fetches it ahead.
    std::vector<const Block*> held;
    for (Group& group : groups_) {
        group.last = nullptr;
        group.blocks.for_each([&](const Block& b) {
            if (b.held) held.push_back(&b);
        });
    }
    std::sort(held.begin(), held.end(),
              [](const Block* a, const Block* b) { return a->window < b->window; });
    for (const Block* b : held) release_block(*b);
}

// A small memory is emptied in place, its groups and their small tables kept for the next
// retrying check, which mostly asks the same calls.
bool CallMemo::clear() {
    if (count_ > 64) return false;
    release([](PyObject* object, void*) { Py_DECREF(object); }, nullptr);
    few_.clear();
    if (spilled_) {
        for (Group& group : groups_) group.blocks.clear();
        others_.clear();
        spilled_ = false;
    }
    count_ = 0;
    return true;
}

}  // namespace kestrune
