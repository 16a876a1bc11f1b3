// Builds the native JSON value tree from the parser's events, with arena storage and key
// de-duplication at object end.
#include "core/json/tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/util/hash.h"
#include "core/util/interrupt.h"

namespace kestrune::json {

// ---- Arena ---------------------------------------------------------------------------------

struct Arena::Block {
    Block* next;
    std::size_t size;  // usable bytes after the header
};

namespace {
constexpr std::size_t FIRST_BLOCK = 16 * 1024;
constexpr std::size_t HEADER = 16;  // block header, padded so the data stays 16-byte aligned

char* block_data(void* block) { return static_cast<char*>(block) + HEADER; }
}  // namespace

Arena::~Arena() {
    while (blocks_ != nullptr) {
        Block* next = blocks_->next;
        std::free(blocks_);
        blocks_ = next;
    }
}

void* Arena::allocate_slow(std::size_t bytes, std::size_t align) {
    static_assert(sizeof(Block) <= HEADER);
    std::size_t size = blocks_ != nullptr ? blocks_->size * 2 : FIRST_BLOCK;
    while (size < bytes + align) size *= 2;
    void* raw = std::malloc(HEADER + size);
    if (raw == nullptr) throw std::bad_alloc();
    Block* block = static_cast<Block*>(raw);
    block->next = blocks_;
    block->size = size;
    blocks_ = block;
    cur_ = block_data(block);
    end_ = cur_ + size;
    return allocate(bytes, align);
}

void Arena::reset() {
    if (blocks_ == nullptr) return;
    // Blocks double in size, so the head is the largest: keep it alone.
    Block* rest = blocks_->next;
    while (rest != nullptr) {
        Block* next = rest->next;
        std::free(rest);
        rest = next;
    }
    blocks_->next = nullptr;
    cur_ = block_data(blocks_);
    end_ = cur_ + blocks_->size;
}

// ---- Builder -------------------------------------------------------------------------------

namespace {

constexpr std::size_t SMALL_OBJECT = 16;  // pairwise key comparison up to this many members

// Keys come from the document, so they hash with the process seed over every byte: keys that
// share their length and ends must not share a slot.
std::uint64_t key_hash(const Value& key) {
    return hash_bytes(key.text().data(), key.size(), process_hash_seed());
}

std::uint64_t header_word(const Value& v) {
    std::uint64_t w;
    std::memcpy(&w, &v, 8);
    return w;
}

}  // namespace

class TreeBuilder {
public:
    explicit TreeBuilder(Document& doc) : doc_(doc), stack_(doc.stack_) {}

    bool null_value() {
        push();
        return !poll_.step();
    }
    bool bool_value(bool b) {
        Value& v = push();
        v.kind_ = Kind::boolean;
        v.flag_ = b ? 1 : 0;
        return !poll_.step();
    }
    bool int64_value(std::int64_t i) {
        Value& v = push();
        v.kind_ = Kind::int64;
        v.int_ = i;
        return !poll_.step();
    }
    bool double_value(double d) {
        Value& v = push();
        v.kind_ = Kind::float64;
        v.float_ = d;
        return !poll_.step();
    }
    bool big_int_value(Text t) {
        const Value* v = push_text(Kind::big_int, t);
        if (v == nullptr) return false;
        if (v->size_ > doc_.longest_big_int_.size()) doc_.longest_big_int_ = v->text();
        return !poll_.step();
    }
    bool string_value(Text t) { return push_text(Kind::string, t) != nullptr && !poll_.step(); }

    bool array_begin() { return true; }
    bool array_element() { return true; }
    bool array_end(std::size_t n) {
        if (n > UINT32_MAX) return false;
        const void* items = move_top(n, 1);
        Value& v = push();
        v.kind_ = Kind::array;
        v.size_ = static_cast<std::uint32_t>(n);
        v.items_ = static_cast<const Value*>(items);
        return !poll_.step();
    }

    bool object_begin() { return true; }
    bool object_key(Text t) { return push_text(Kind::string, t) != nullptr; }
    bool object_value() { return true; }
    bool object_end(std::size_t n) {
        if (n > UINT32_MAX) return false;
        if (n > 1) n = remove_repeated_keys(n);
        if (n == STOPPED) return false;
        const void* members = move_top(n, 2);
        Value& v = push();
        v.kind_ = Kind::object;
        v.size_ = static_cast<std::uint32_t>(n);
        v.members_ = static_cast<const Member*>(members);
        return !poll_.step(n);
    }
    // Every PROGRESS_BYTES bytes of strings and numbers gone through ask the hook.
    bool progress() { return !poll_.check_now(); }

private:
    Value& push() {
        if (stack_.top == stack_.limit) stack_.grow();
        Value* v = stack_.top++;
        *v = Value();
        return *v;
    }

    Value* push_text(Kind kind, Text t) {
        if (t.utf8.size() > UINT32_MAX) return nullptr;
        Value& v = push();
        v.kind_ = kind;
        v.flag_ = t.ascii ? 1 : 0;
        v.size_ = static_cast<std::uint32_t>(t.utf8.size());
        if (t.stable) {
            v.text_ = t.utf8.data();
        } else {
            char* copy = static_cast<char*>(doc_.arena_.allocate(t.utf8.size() + 1, 1));
            // A long text is copied a piece at a time, asking the hook between two.
            for (std::size_t done = 0;;) {
                const std::size_t piece = std::min(t.utf8.size() - done, PROGRESS_BYTES);
                std::memcpy(copy + done, t.utf8.data() + done, piece);
                done += piece;
                if (done == t.utf8.size()) break;
                if (poll_.check_now()) return nullptr;
            }
            copy[t.utf8.size()] = '\0';
            v.text_ = copy;
        }
        return &v;
    }

    // Moves the top n entries of `width` values each into the arena and pops them.
    const void* move_top(std::size_t n, std::size_t width) {
        if (n == 0) return nullptr;
        const std::size_t values = n * width;
        Value* out =
            static_cast<Value*>(doc_.arena_.allocate(values * sizeof(Value), alignof(Value)));
        stack_.top -= values;
        if (values <= 16) {
            // Small containers dominate; a plain loop beats a call into memcpy for them.
            for (std::size_t i = 0; i < values; ++i) out[i] = stack_.top[i];
        } else {
            // A large one a piece at a time, asking the hook between two: once it said stop,
            // the container's own step fails the parse.
            constexpr std::size_t PIECE = PROGRESS_BYTES / sizeof(Value);
            for (std::size_t done = 0;;) {
                const std::size_t piece = std::min(values - done, PIECE);
                std::memcpy(static_cast<void*>(out + done), stack_.top + done,
                            piece * sizeof(Value));
                done += piece;
                if (done == values) break;
                poll_.check_now();
            }
        }
        return out;
    }

    static bool same_key(const Value& a, const Value& b) {
        return header_word(a) == header_word(b) && std::memcmp(a.text_, b.text_, a.size_) == 0;
    }

    // The top 2n stack entries are the object's (key, value) pairs. Keeps each key once, at its
    // first position with its last value; answers the number of members left, or STOPPED when
    // the hook said stop meanwhile (a large object asks it every few thousand keys).
    static constexpr std::size_t STOPPED = SIZE_MAX;
    std::size_t remove_repeated_keys(std::size_t n) {
        Value* m = stack_.top - 2 * n;
        std::size_t kept = 0;
        if (n <= SMALL_OBJECT) {
            // Almost every object has distinct keys: a 64-bit filter on the tags proves it in one
            // pass, and only a filter hit pays for the pairwise comparison (at most 16 keys).
            for (std::size_t j = 0; j < n; ++j)
                m[2 * j].tag_ = static_cast<std::uint16_t>(key_hash(m[2 * j]) >> 48);
            std::uint64_t seen = 0;
            std::size_t j = 0;
            for (; j < n; ++j) {
                const std::uint64_t bit = std::uint64_t{1} << (m[2 * j].tag_ & 63);
                if (seen & bit) break;
                seen |= bit;
            }
            if (j == n) return n;
            kept = j;  // the first j keys are distinct
            for (; j < n; ++j) {
                Value* key = m + 2 * j;
                std::size_t i = 0;
                while (i < kept && !same_key(m[2 * i], *key)) ++i;
                if (i < kept) {
                    m[2 * i + 1] = key[1];
                } else {
                    if (kept != j) {
                        m[2 * kept] = key[0];
                        m[2 * kept + 1] = key[1];
                    }
                    ++kept;
                }
            }
        } else {
            // Open addressing over the full 64-bit hash of each key: a slot holds the hash's top
            // 32 bits beside the member index, so a probe compares key bytes only when those
            // match. The table is at most half full.
            std::size_t cap = 64;
            while (cap < 2 * n) cap *= 2;
            std::vector<std::uint64_t>& slots = doc_.slots_;
            slots.assign(cap, 0);  // slot = (hash >> 32) << 32 | (member index + 1)
            const std::size_t mask = cap - 1;
            for (std::size_t j = 0; j < n; ++j) {
                if (j % INTERRUPT_POLL_STEPS == INTERRUPT_POLL_STEPS - 1 &&
                    poll_.step(INTERRUPT_POLL_STEPS))
                    return STOPPED;
                Value* key = m + 2 * j;
                const std::uint64_t h = key_hash(*key);
                const std::uint64_t high = h & 0xffffffff00000000ULL;
                std::size_t s = static_cast<std::size_t>(h) & mask;
                for (;;) {
                    const std::uint64_t slot = slots[s];
                    if (slot == 0) {
                        if (kept != j) {
                            m[2 * kept] = key[0];
                            m[2 * kept + 1] = key[1];
                        }
                        slots[s] = high | ++kept;
                        break;
                    }
                    const std::size_t at = static_cast<std::uint32_t>(slot);
                    if ((slot & 0xffffffff00000000ULL) == high &&
                        m[2 * (at - 1)].size_ == key->size_ &&
                        std::memcmp(m[2 * (at - 1)].text_, key->text_, key->size_) == 0) {
                        m[2 * (at - 1) + 1] = key[1];
                        break;
                    }
                    s = (s + 1) & mask;
                }
            }
        }
        // The dropped pairs sat above the kept ones; cut them so the object is the top 2*kept.
        stack_.top -= 2 * (n - kept);
        return kept;
    }

    Document& doc_;
    Document::Stack& stack_;
    InterruptPoll poll_;
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Member) == 2 * sizeof(Value));
static_assert(Builder<TreeBuilder>);

// ---- Document ------------------------------------------------------------------------------

Document::Stack::~Stack() { std::free(base); }

void Document::Stack::grow() {
    const std::size_t used = static_cast<std::size_t>(top - base);
    const std::size_t cap = base == nullptr ? 256 : 2 * static_cast<std::size_t>(limit - base);
    void* grown = std::realloc(base, cap * sizeof(Value));
    if (grown == nullptr) throw std::bad_alloc();
    base = static_cast<Value*>(grown);
    top = base + used;
    limit = base + cap;
}

Document::Document() = default;
Document::~Document() = default;

ParseResult Document::parse(std::string_view input) {
    arena_.reset();
    stack_.top = stack_.base;
    root_ = Value();
    longest_big_int_ = {};
    TreeBuilder builder(*this);
    const ParseResult r = json::parse(input, builder, scratch_);
    if (r.ok()) root_ = stack_.top[-1];
    stack_.top = stack_.base;
    return r;
}

}  // namespace kestrune::json
