// The native JSON value tree that is_valid_json walks in place, built by the parser in one pass.
//
// Layout: every value is a 16-byte `Value` (kind, flag, key tag, 32-bit size, 8-byte payload);
// arrays hold their elements and objects their (key, value) `Member` pairs contiguously, all in
// one arena owned by the `Document`. Strings without escapes and big-integer digit texts that
// need no copy point into the input, so the input must outlive the tree; decoded strings are
// copied into the arena.
//
// Repeated keys: an object holds each key once, at the position of its first occurrence and
// with the value of its last one, which is exactly the dict the Python builder makes, so any
// walk over the tree sees the same members as a walk over the parsed Python object. Duplicates
// are removed when the object closes, by a hash of every byte of each key under the process
// seed (`core/util/hash.h`): small objects compare (kind, flag, 16-bit tag, size) headers
// pairwise, larger ones use an open-addressing table of full hashes, so a document whose keys
// differ only in their middle bytes costs no more than one with varied keys.
//
// Limits: a string, array or object of 2^32 or more bytes or members is refused (the parse
// fails with ErrorCode::builder_failed), and so is a parse the interrupt hook stops
// (`core/util/interrupt.h`, asked every few thousand values and every PROGRESS_BYTES bytes of
// strings and numbers gone through, parser.h). Parsing may throw std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/parser.h"

namespace kestrune::json {

enum class Kind : std::uint8_t { null, boolean, int64, big_int, float64, string, array, object };

struct Member;

class Value {
public:
    Value() : kind_(Kind::null), flag_(0), tag_(0), size_(0), int_(0) {}

    Kind kind() const { return kind_; }
    bool boolean() const { return flag_ != 0; }
    std::int64_t int64() const { return int_; }
    double float64() const { return float_; }
    // The UTF-8 of a string, or the digit text ('-'? digits) of a big integer.
    std::string_view text() const { return {text_, size_}; }
    // Whether a string is pure ASCII.
    bool ascii() const { return flag_ != 0; }
    // Elements of an array, members of an object, bytes of a string or big integer.
    std::size_t size() const { return size_; }
    std::span<const Value> items() const { return {items_, size_}; }
    inline std::span<const Member> members() const;

private:
    friend class TreeBuilder;

    Kind kind_;
    std::uint8_t flag_;  // bool value, or the ASCII flag of a string
    std::uint16_t tag_;  // hash tag of a key while its object closes, 0 elsewhere
    std::uint32_t size_;
    union {
        std::int64_t int_;
        double float_;
        const char* text_;
        const Value* items_;
        const Member* members_;
    };
};

struct Member {
    Value key;  // always a string
    Value value;
};

inline std::span<const Member> Value::members() const { return {members_, size_}; }

// A bump allocator over a list of blocks; reset keeps the largest block for the next document.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // A bump of a pointer but when a block fills: inline wherever the parser builds a tree, whose
    // every container and copied string comes from here.
    [[gnu::always_inline]] void* allocate(std::size_t bytes, std::size_t align) {
        const auto at = (reinterpret_cast<std::uintptr_t>(cur_) + (align - 1)) & ~(align - 1);
        if (cur_ != nullptr && at + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
            cur_ = reinterpret_cast<char*>(at + bytes);
            return reinterpret_cast<void*>(at);
        }
        return allocate_slow(bytes, align);
    }
    void reset();

private:
    struct Block;
    void* allocate_slow(std::size_t bytes, std::size_t align);

    Block* blocks_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
};

// A parsed document. Reusable: each parse drops the previous tree and keeps the memory.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Parses `input`, which must stay alive and unchanged as long as the tree is used.
    ParseResult parse(std::string_view input);
    // The top-level value after a successful parse.
    const Value& root() const { return root_; }
    // The digit text of the longest big integer the document spelt, even one a repeated key
    // then replaced (a consumer that refuses some integers must see them all); empty if none.
    std::string_view longest_big_int() const { return longest_big_int_; }

private:
    friend class TreeBuilder;

    // Values of the open containers, in document order (objects as key, value pairs).
    struct Stack {
        Value* base = nullptr;
        Value* top = nullptr;
        Value* limit = nullptr;
        ~Stack();
        void grow();
    };

    Arena arena_;
    Stack stack_;
    std::vector<std::uint64_t> slots_;  // de-duplication table of large objects
    Scratch scratch_;
    Value root_;
    std::string_view longest_big_int_;
};

}  // namespace kestrune::json
