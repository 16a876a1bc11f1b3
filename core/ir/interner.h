// Per-thread interning of shared schema children, the process-wide shared lists, scratch pools.
//
// Every constructor hands a freshly built child to one of four interning calls (single nodes,
// node lists, field lists, clause lists). Each call hashes the value shallowly (kind, flag,
// payload words, child identities; for lists the count and at most the first four elements),
// picks one of 1024 slots of this thread's cache, and reuses the allocation found there when it
// is still alive and its children are the very same allocations. Because children are interned
// before parents, equal trees built on one thread usually share every level and compare by
// pointer.
//
// The slots hold weak references: a cache never keeps a node alive, and a node that dies on
// another thread is recognised by a strong count of 0 (the upgrade is a compare-and-swap that
// never raises a count from 0). A collision replaces the older entry; nothing waits or locks.
//
// Each cache and each scratch pool is created on its first use on a thread and destroyed with
// the thread's local storage; a call after that, or a second borrow while one is active, is an
// internal fault (`InternalFault`).
#pragma once

#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "core/ir/node.h"

namespace kestrune::ir {

inline constexpr uint32_t INTERNER_SLOTS = 1024;

// The interning calls. `intern_node_slice` copies the run on a miss and leaves it alone;
// `intern_fields` and `intern_clauses` move the elements out on a miss (the vector keeps its
// capacity) and leave the vector untouched on a hit or for the shared lists.
NodeRef intern_node(SchemaNode node);
NodeList intern_node_slice(std::span<const SchemaNode> nodes);
FieldList intern_fields(std::vector<RecordField>& fields);
ClauseList intern_clauses(std::vector<RecordClause>& clauses);

// The process-wide shared lists, each with a further strong reference. The open clause list is
// the single clause (anything, anything); `intern_clauses` answers it for any such clause.
NodeList empty_node_list();
FieldList empty_field_list();
ClauseList empty_clause_list();
ClauseList open_clause_list();

// Scratch pools: per-thread stacks of empty vectors that keep their capacity between uses.
std::vector<SchemaNode> take_node_vector(
    std::source_location where = std::source_location::current());
void give_node_vector(std::vector<SchemaNode>&& v,
                      std::source_location where = std::source_location::current());
std::vector<RecordField> take_field_vector(
    std::source_location where = std::source_location::current());
void give_field_vector(std::vector<RecordField>&& v,
                       std::source_location where = std::source_location::current());

// Borrows a scratch vector for one scope and gives it back on exit. Giving back never throws:
// a vector that cannot be returned (the thread is being torn down) is simply dropped.
template <class T>
class ScratchVector {
public:
    explicit ScratchVector(std::source_location where = std::source_location::current());
    ~ScratchVector();
    ScratchVector(const ScratchVector&) = delete;
    ScratchVector& operator=(const ScratchVector&) = delete;

    std::vector<T>& operator*() { return v_; }
    std::vector<T>* operator->() { return &v_; }

private:
    std::vector<T> v_;
};

using ScratchNodes = ScratchVector<SchemaNode>;
using ScratchFields = ScratchVector<RecordField>;

// For tests and diagnostics: the slot a value would take in its cache.
uint32_t node_slot(const SchemaNode& node);
uint32_t node_list_slot(std::span<const SchemaNode> nodes);

}  // namespace kestrune::ir
