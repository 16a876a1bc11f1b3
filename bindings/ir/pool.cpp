// The constant pool, literal keys and their index.
//
// Keys are by exact type so that pooling never merges constants a literal check tells apart:
// `True == 1` and `1 == 1.0` in Python, but a literal of `1` admits neither `True` nor `1.0`.
// Values that have no cheap exact key (big integers, NaN, strings with lone surrogates, every
// other object) are keyed by identity: the same object still shares its entry, equal distinct
// objects do not, which only costs a duplicate entry. -0.0 is folded into 0.0 because the two
// compare equal and a literal of either admits both.
#include "bindings/ir/pool.h"

#include <cmath>
#include <cstring>

#include "core/util/hash.h"

namespace kestrune {

ConstantPool::ConstantPool(const ConstantPool& other) : objects_(other.objects_) {
    for (PyObject* o : objects_) Py_INCREF(o);
}

ConstantPool::~ConstantPool() {
    for (PyObject* o : objects_) Py_DECREF(o);
}

uint64_t ConstantPool::append(PyObject* obj) {
    objects_.push_back(obj);
    Py_INCREF(obj);
    return objects_.size() - 1;
}

LiteralKey literal_key_of(PyObject* obj) {
    LiteralKey key;
    key.word = reinterpret_cast<uintptr_t>(obj);
    if (obj == Py_None) {
        key.tag = LiteralTag::None;
        key.word = 0;
    } else if (Py_IS_TYPE(obj, &PyBool_Type)) {
        key.tag = LiteralTag::Bool;
        key.word = obj == Py_True ? 1 : 0;
    } else if (Py_IS_TYPE(obj, &PyLong_Type)) {
        long long v = PyLong_AsLongLong(obj);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();  // too large for 64 bits: pooled by identity
        } else {
            key.tag = LiteralTag::Int;
            key.word = static_cast<uint64_t>(v);
        }
    } else if (Py_IS_TYPE(obj, &PyFloat_Type)) {
        double d = PyFloat_AS_DOUBLE(obj);
        if (!std::isnan(d)) {
            d += 0.0;
            key.tag = LiteralTag::Float;
            std::memcpy(&key.word, &d, sizeof d);
        }
    } else if (Py_IS_TYPE(obj, &PyUnicode_Type)) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_AsUTF8AndSize(obj, &n);
        if (!text) {
            PyErr_Clear();  // a lone surrogate: pooled by identity
        } else {
            key.tag = LiteralTag::Str;
            key.word = 0;
            key.bytes.assign(text, static_cast<size_t>(n));
        }
    } else if (Py_IS_TYPE(obj, &PyBytes_Type)) {
        key.tag = LiteralTag::Bytes;
        key.word = 0;
        key.bytes.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    }
    return key;
}

uint64_t hash_literal_key(const LiteralKey& key) {
    MulRotHash h;
    h.add(static_cast<uint64_t>(key.tag));
    switch (key.tag) {
        case LiteralTag::Bool:
        case LiteralTag::Identity:
        case LiteralTag::Int:
        case LiteralTag::Float:
            h.add(key.word);
            break;
        case LiteralTag::Str:
            h.add(hash_bytes_word(key.bytes.data(), key.bytes.size()));
            h.add(0xff);
            break;
        case LiteralTag::Bytes:
            h.add(key.bytes.size());
            h.add(hash_bytes_word(key.bytes.data(), key.bytes.size()));
            break;
        case LiteralTag::None:
            break;
    }
    return h.finish();
}

bool literal_key_eq(const LiteralKey& x, const LiteralKey& y) {
    if (x.tag != y.tag) return false;
    switch (x.tag) {
        case LiteralTag::None:
            return true;
        case LiteralTag::Str:
        case LiteralTag::Bytes:
            return x.bytes == y.bytes;
        default:
            return x.word == y.word;
    }
}

int64_t ConstantIndex::find(const LiteralKey& key, uint64_t hash) const {
    if (slots_.empty()) return -1;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Entry& e = slots_[i];
        if (!e.used) return -1;
        if (e.hash == hash && literal_key_eq(e.key, key)) return static_cast<int64_t>(e.position);
    }
}

void ConstantIndex::assign(LiteralKey key, uint64_t hash, uint64_t position) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Entry& e = slots_[i];
        if (e.used && e.hash == hash && literal_key_eq(e.key, key)) {
            e.position = position;
            return;
        }
        if (!e.used) {
            e.used = true;
            e.hash = hash;
            e.position = position;
            e.key = std::move(key);
            ++size_;
            return;
        }
    }
}

void ConstantIndex::grow() {
    std::vector<Entry> old = std::move(slots_);
    slots_.clear();
    slots_.resize(old.empty() ? 16 : old.size() * 2);
    size_ = 0;
    for (Entry& e : old)
        if (e.used) assign(std::move(e.key), e.hash, e.position);
}

uint64_t intern_constant(BuildContext& context, PyObject* obj) {
    LiteralKey key = literal_key_of(obj);
    uint64_t hash = hash_literal_key(key);
    int64_t found = context.index.find(key, hash);
    if (found >= 0) return static_cast<uint64_t>(found);
    uint64_t position = context.pool.append(obj);
    context.index.assign(std::move(key), hash, position);
    return position;
}

BuildContext index_constant_pool(ConstantPool pool) {
    BuildContext context;
    context.pool = std::move(pool);
    for (size_t i = 0; i < context.pool.size(); ++i) {
        LiteralKey key = literal_key_of(context.pool[i]);
        uint64_t hash = hash_literal_key(key);
        context.index.assign(std::move(key), hash, i);
    }
    return context;
}

uint8_t scalar_kind_of(PyObject* obj) {
    if (obj == Py_None) return 0;
    if (Py_IS_TYPE(obj, &PyBool_Type)) return 1;
    if (Py_IS_TYPE(obj, &PyLong_Type)) return 2;
    if (Py_IS_TYPE(obj, &PyFloat_Type)) return 3;
    if (Py_IS_TYPE(obj, &PyUnicode_Type)) return 4;
    if (Py_IS_TYPE(obj, &PyBytes_Type)) return 5;
    return 255;
}

}  // namespace kestrune
