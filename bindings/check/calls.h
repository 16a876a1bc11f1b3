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
// names alive while it holds its answer, so no other object can take its place (a node of a JSON
// tree lives as long as the walk; the schema keeps the calls' other arguments). A fatal
// exception (or a signal handler's) is never remembered: it stops the walk, as before. A value
// that user code changes is guarded where it matters: containers are compared by their own
// length before a remembered answer about them is used (memo.h; a change inside the containers
// they hold is not seen), and the checks of lists, dicts and sets still see every change made
// while they run.
//
// Layout. A retrying check over a long list remembers a call or more per item (a predicate on each
// of two million integers under `union(list[P], list[Optional[P]])`), so an answer must cost
// little, in memory and in time. The answers are grouped by the call (its kind, its operator and
// its other argument: a predicate, a class, a bound). Within a group a subject is named by its
// address, which is at least 16 bytes from any other subject's (an object takes 16 bytes at least,
// and so does a node of a JSON tree): a kilobyte of addresses, 64 places, makes one block of the
// group's table, which holds per place whether an answer is kept, its two bits (false, true,
// raised, or kept apart), and whether the block holds a reference to the subject, which keeps it
// alive. The values of a list were mostly made one after the other and lie side by side, so a
// block holds the answers of many items and the walk finds it again at once for the next one: a
// list of small objects costs a few bytes per answer, and a subject alone in its kilobyte some
// 50. The few answers that are no bit (a length, the value an attribute read gave, the exception a
// predicate raised) are kept apart in a table of their own. Most retrying checks remember a call
// or two, and empty their memory when they end: the first few answers sit in a short list, and
// the groups are made only past it.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <type_traits>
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

// A remembered answer.
struct KnownCall {
    // 0 or 1 (a length: the length); -1: the call raised an ordinary exception.
    int64_t outcome = 0;
    // An attribute read: the value read. A predicate that raised: the exception. Else null.
    // Borrowed from the memory.
    PyObject* object = nullptr;
};

class CallMemo {
public:
    CallMemo() = default;
    CallMemo(const CallMemo&) = delete;
    CallMemo& operator=(const CallMemo&) = delete;
    ~CallMemo() { release([](PyObject* object, void*) { Py_DECREF(object); }, nullptr); }

    // The answer remembered for the call, if any.
    bool find(CallKind kind, uintptr_t subject, uintptr_t other, int op, KnownCall& out) const {
        if (!spilled_) return find_few(tag_of(kind, op), subject, other, out);
        const Group* group = group_for(tag_of(kind, op), other);
        if (!group) return false;
        const Block* block = group->block_of(window_of(subject));
        const unsigned place = place_of(subject);
        if (!block || !(block->known >> place & 1)) return false;
        const auto answer =
            static_cast<uint32_t>((block->low >> place & 1) | (block->high >> place & 1) << 1);
        if (answer == APART) return find_apart(*group, subject, out);
        out = {answer == RAISED ? -1 : static_cast<int64_t>(answer), nullptr};
        return true;
    }
    // Remembers an answer; `hold`: the subject is a Python object, which the memory keeps alive
    // while it holds the answer (a value of a JSON tree lives as long as the walk).
    void store(CallKind kind, uintptr_t subject, uintptr_t other, int op, bool hold,
               int64_t outcome, py::Ref object = {}) {
        const uint32_t tag = tag_of(kind, op);
        if (!object && outcome >= -1 && outcome <= 1 &&
            store_bit(tag, subject, other, hold, outcome))
            return;
        if (!spilled_ && few_.size() < FEW) {
            store_few(tag, subject, other, hold, outcome, std::move(object));
            return;
        }
        store_anew(tag, subject, other, hold, outcome, std::move(object));
    }
    // A predicate's true or false, the answer most remembered (a call per item of a long list):
    // stored where the walk calls it, with no detour for the rare answers.
    [[gnu::always_inline]] void store_truth(uintptr_t subject, uintptr_t other, bool hold,
                                            bool truth) {
        const uint32_t tag = tag_of(CallKind::Predicate, 0);
        if (!store_bit(tag, subject, other, hold, truth))
            store_anew(tag, subject, other, hold, truth, {});
    }
    // Keeps an object alive for the walk (an argument named by address that the schema does not
    // hold); asked for the same object again and again, it keeps it once.
    void keep(PyObject* object) {
        if (kept_.empty() || kept_.back().get() != object) kept_.push_back(py::Ref::borrow(object));
    }
    // The references the memory holds to `object` (the walk weighs what else holds a value).
    Py_ssize_t references_to(PyObject* object) const;

    bool empty() const { return count_ == 0 && kept_.empty(); }
    // Lets go of every object it holds (the subjects it keeps alive, the objects answers hold,
    // those kept for the walk), handing each owned reference to `drop(object)`, which releases
    // it; before `clear`.
    template <class Drop>
    void drop_values(Drop&& drop) {
        release(
            [](PyObject* object, void* d) { (*static_cast<std::remove_reference_t<Drop>*>(d))(object); },
            &drop);
    }
    // Forgets every answer; false when the memory was too large to be worth keeping for reuse
    // (the caller frees it).
    bool clear();
    // Where the answers are few (the short list alone, as a record's field under a retry
    // leaves it): lets go of every object it holds, each owned reference handed to
    // `drop(object)`, and forgets every answer, in one pass. False, doing nothing, otherwise.
    template <class Drop>
    bool clear_few(Drop&& drop) {
        if (spilled_) return false;
        for (Few& f : few_) {
            if (f.hold) drop(reinterpret_cast<PyObject*>(f.subject));
            if (f.object) drop(f.object.release());
        }
        few_.clear();
        for (py::Ref& object : kept_)
            if (object) drop(object.release());
        kept_.clear();
        count_ = 0;
        return true;
    }

    // Where the answers are a few bits about subjects that something else holds too (a record's
    // field under a retry leaves that): forgets them in one pass, since dropping the references
    // frees nothing and so runs no code. False, doing nothing, otherwise.
    bool forget_few_held_elsewhere() {
        if (spilled_ || !kept_.empty()) return false;
        for (const Few& f : few_)
            if (f.object || (f.hold && Py_REFCNT(reinterpret_cast<PyObject*>(f.subject)) == 1))
                return false;
        return clear_few([](PyObject* subject) { Py_DECREF(subject); });
    }

private:
    // The answer of a place: 0 false, 1 true, 2 raised, 3 kept apart (`others_`).
    static constexpr uint32_t RAISED = 2;
    static constexpr uint32_t APART = 3;
    // The places of a kilobyte of addresses.
    struct Block {
        uintptr_t window = 0;  // the subjects' address >> 10, plus 1; 0: free
        uint64_t known = 0;    // per place: an answer is kept
        uint64_t held = 0;     // per place: the block holds a reference to the subject
        uint64_t low = 0;      // per place: the answer's bits
        uint64_t high = 0;
        bool used() const { return window != 0; }
        uint64_t hash() const { return hash_of_window(window); }
    };
    static uintptr_t window_of(uintptr_t subject) { return (subject >> 10) + 1; }
    static unsigned place_of(uintptr_t subject) { return (subject >> 4) & 63; }
    static uint64_t hash_of_window(uintptr_t window);
    // The subjects asked about in one call (kind, op, other), and the block asked for last.
    struct Group {
        uint32_t tag = 0;  // kind and op, plus 1
        uintptr_t other = 0;
        ProbeTable<Block, 75> blocks;
        mutable const Block* last = nullptr;
        const Block* block_of(uintptr_t window) const {
            if (last && last->window == window) return last;
            return find_block(window);
        }
        const Block* find_block(uintptr_t window) const;
    };
    // An answer that is no bit, by (group, subject).
    struct Other {
        uintptr_t subject = 0;
        uint32_t group = 0;  // 1 + index into groups_; 0: free
        int64_t outcome = 0;
        py::Ref object;
        bool used() const { return group != 0; }
        uint64_t hash() const { return hash_of_window(subject) ^ group; }
    };
    static uint32_t tag_of(CallKind kind, int op) {
        return (static_cast<uint32_t>(kind) << 8 | static_cast<uint32_t>(op & 0xff)) + 1;
    }
    // Most retrying checks remember a call or two: those are kept in a short list, found by a
    // scan and emptied at no cost, and go to the groups only past FEW.
    static constexpr size_t FEW = 8;
    struct Few {
        uintptr_t subject = 0;
        uintptr_t other = 0;
        uint32_t tag = 0;
        bool hold = false;
        int64_t outcome = 0;
        py::Ref object;
    };
    bool find_few(uint32_t tag, uintptr_t subject, uintptr_t other, KnownCall& out) const {
        for (const Few& f : few_)
            if (f.subject == subject && f.other == other && f.tag == tag) {
                out = {f.outcome, f.object.get()};
                return true;
            }
        return false;
    }
    void store_few(uint32_t tag, uintptr_t subject, uintptr_t other, bool hold, int64_t outcome,
                   py::Ref object) {
        for (Few& f : few_)
            if (f.subject == subject && f.other == other && f.tag == tag) {
                // Asked again after all (a call made where the memory was not asked).
                f.outcome = outcome;
                f.object = std::move(object);
                return;
            }
        if (hold) Py_INCREF(reinterpret_cast<PyObject*>(subject));
        few_.push_back({subject, other, tag, hold, outcome, std::move(object)});
        ++count_;
    }
    // A bit answer (false, true, raised) where it costs no search: while the short list has room,
    // or beside the subject asked about before, in a block of its own place free. False, storing
    // nothing, elsewhere.
    [[gnu::always_inline]] bool store_bit(uint32_t tag, uintptr_t subject, uintptr_t other,
                                          bool hold, int64_t outcome) {
        if (!spilled_) {
            if (few_.size() >= FEW) return false;
            store_few(tag, subject, other, hold, outcome, {});
            return true;
        }
        if (hold && (subject & 15) != 0) return false;
        const Group* group = group_for(tag, other);
        const Block* block = group ? group->last : nullptr;
        const uint64_t bit = uint64_t{1} << place_of(subject);
        if (!block || block->window != window_of(subject) || (block->known & bit)) return false;
        Block& b = const_cast<Block&>(*block);
        if (hold) Py_INCREF(reinterpret_cast<PyObject*>(subject));
        b.known |= bit;
        b.held |= hold ? bit : 0;
        b.low |= outcome == 1 ? bit : 0;
        b.high |= outcome < 0 ? bit : 0;
        ++count_;
        return true;
    }
    // Moves the short list into the groups.
    void spill();
    // The group of a call, or null.
    const Group* group_for(uint32_t tag, uintptr_t other) const {
        if (last_ < groups_.size() && groups_[last_].tag == tag && groups_[last_].other == other)
            return &groups_[last_];
        return find_group(tag, other);
    }
    const Group* find_group(uint32_t tag, uintptr_t other) const;
    Group& make_group(uint32_t tag, uintptr_t other);
    bool find_apart(const Group& group, uintptr_t subject, KnownCall& out) const;
    void store_anew(uint32_t tag, uintptr_t subject, uintptr_t other, bool hold, int64_t outcome,
                    py::Ref object);
    // Hands every reference it holds to `drop` (with `context`), leaving it holding none.
    void release(void (*drop)(PyObject*, void*), void* context);

    // A fixed array: remembering the first answers allocates nothing, and forgetting them is a
    // count set to 0.
    struct FewList {
        std::array<Few, FEW> items;
        uint32_t count = 0;
        Few* begin() { return items.data(); }
        Few* end() { return items.data() + count; }
        const Few* begin() const { return items.data(); }
        const Few* end() const { return items.data() + count; }
        size_t size() const { return count; }
        // The entries' objects were let go of or moved away before, but for a memory destroyed
        // in an exceptional path: those go here.
        void clear() {
            for (Few& f : *this) f.object.reset();
            count = 0;
        }
        void push_back(Few&& f) { items[count++] = std::move(f); }
    };
    FewList few_;
    bool spilled_ = false;
    std::vector<Group> groups_;
    // Most walks ask one call or a few in a row; more groups get an index by (tag, other).
    mutable uint32_t last_ = 0;
    struct GroupSlot {
        uintptr_t other = 0;
        uint32_t tag = 0;  // 0: free
        uint32_t index = 0;
        bool used() const { return tag != 0; }
        uint64_t hash() const;
    };
    ProbeTable<GroupSlot> group_index_;
    ProbeTable<Other> others_;
    std::vector<py::Ref> kept_;
    size_t count_ = 0;
};

}  // namespace kestrune
