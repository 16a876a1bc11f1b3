// The constant pool: the Python objects a schema names, and the literal index that shares them.
//
// Nodes never hold Python objects; literals, classes, bounds, divisors and predicates sit in the
// validator's `ConstantPool` and nodes address them by index. While a schema is built, the
// `BuildContext` keeps a `LiteralKey` index beside the pool so that equal constants (by exact
// type and value: `True` and `1`, `1` and `1.0` stay apart) share one index, which lets literal
// nodes compare, sort and intern by index alone. Everything here runs attached to the
// interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrune {

// Owns one strong reference per entry; copying takes a new reference to each object, in order.
// Entries are only ever appended, so an index stays valid for the pool's life.
class ConstantPool {
public:
    ConstantPool() = default;
    ConstantPool(const ConstantPool& other);
    ConstantPool(ConstantPool&& other) noexcept : objects_(std::move(other.objects_)) {}
    ConstantPool& operator=(ConstantPool other) noexcept {
        objects_.swap(other.objects_);
        return *this;
    }
    ~ConstantPool();

    size_t size() const { return objects_.size(); }
    bool empty() const { return objects_.empty(); }
    // A borrowed reference, valid while the pool lives.
    PyObject* operator[](size_t index) const { return objects_[index]; }
    std::span<PyObject* const> objects() const { return objects_; }
    // Appends a new strong reference to `obj` and answers its index.
    uint64_t append(PyObject* obj);

private:
    std::vector<PyObject*> objects_;
};

// The value under which a constant is pooled.
enum class LiteralTag : uint8_t {
    Identity = 0,
    None = 1,
    Bool = 2,
    Int = 3,
    Float = 4,
    Str = 5,
    Bytes = 6
};

struct LiteralKey {
    LiteralTag tag = LiteralTag::Identity;
    uint64_t word = 0;  // address (identity), truth value, int value, or the float's bit pattern
    std::string bytes;  // UTF-8 text (str) or the bytes (bytes)
};

// Never fails: a conversion error is cleared and the object falls back to its identity.
LiteralKey literal_key_of(PyObject* obj);
uint64_t hash_literal_key(const LiteralKey& key);
bool literal_key_eq(const LiteralKey& x, const LiteralKey& y);

// An open-addressing map from `LiteralKey` to pool index.
class ConstantIndex {
public:
    // The index stored under `key`, or -1.
    int64_t find(const LiteralKey& key, uint64_t hash) const;
    // Stores `position` under `key`, replacing what was there.
    void assign(LiteralKey key, uint64_t hash, uint64_t position);
    size_t size() const { return size_; }

private:
    struct Entry {
        uint64_t hash = 0;
        uint64_t position = 0;
        bool used = false;
        LiteralKey key;
    };
    void grow();
    std::vector<Entry> slots_;
    size_t size_ = 0;
};

// The pool side of one construction: the pool being filled and its literal index.
struct BuildContext {
    ConstantPool pool;
    ConstantIndex index;
};

// The pool index of `obj`'s key, appending `obj` when no equal key is pooled yet. Never fails.
uint64_t intern_constant(BuildContext& context, PyObject* obj);

// Takes over an existing pool and indexes every entry; a later entry whose key equals an
// earlier one's takes its place in the index.
BuildContext index_constant_pool(ConstantPool pool);

// The exact builtin type of a value: 0 None, 1 bool, 2 int, 3 float, 4 str, 5 bytes, 255 other
// (subclasses included).
uint8_t scalar_kind_of(PyObject* obj);

}  // namespace kestrune
