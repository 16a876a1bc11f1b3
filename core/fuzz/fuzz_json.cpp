// libFuzzer target for the JSON parser: the event protocol, the native tree and the error report.
//
// Each input is parsed twice: once with a checking builder that keeps its own plain copy of the
// document (objects de-duplicated the slow, obvious way) and once into the native tree. The
// two parses must agree on the outcome and on the error code and index; on success the tree
// must equal the plain copy member for member. A plain recursive-descent reading of the grammar
// answers independently whether the document is accepted at all. Along the way every hook's
// arguments are checked against the parser's contract: texts are valid UTF-8 with an exact
// ASCII flag, stable texts lie inside the input, big integers are well-formed digit texts
// outside the int64 range and end in a NUL, doubles are finite, and the container counts match
// the events.
//
// Inputs that begin with the byte 0xff also stand for an object of colliding keys (see
// `colliding_keys_document`).
//
// Limits: the plain copy costs quadratic time in the members of one object, so runs keep
// -max_len in the low thousands.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.h"
#include "core/json/parser.h"
#include "core/json/tree.h"

namespace {

using namespace kestrune::json;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_json invariant broken: %s\n", what);
    std::abort();
}

#define CHECK(cond)               \
    do {                          \
        if (!(cond)) fail(#cond); \
    } while (0)

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF)
            n = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, cp = c & 0x07;
        else
            return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

bool all_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A plain owned value: the reference the native tree is compared with.
struct Plain {
    Kind kind = Kind::null;
    bool flag = false;
    std::int64_t i = 0;
    double d = 0;
    std::string text;
    std::vector<Plain> items;       // array elements, or object values
    std::vector<std::string> keys;  // object keys, unique, beside their values in `items`
};

// Checks every hook against the protocol and builds the plain copy.
class CheckingBuilder {
public:
    explicit CheckingBuilder(std::string_view input) : input_(input) {}

    bool null_value() { return put(Plain{}); }
    bool bool_value(bool b) {
        Plain v;
        v.kind = Kind::boolean;
        v.flag = b;
        return put(std::move(v));
    }
    bool int64_value(std::int64_t i) {
        Plain v;
        v.kind = Kind::int64;
        v.i = i;
        return put(std::move(v));
    }
    bool big_int_value(Text t) {
        check_text(t);
        CHECK(!t.stable);
        CHECK(t.ascii);
        CHECK(t.utf8.data()[t.utf8.size()] == '\0');
        std::string_view digits = t.utf8;
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative) digits.remove_prefix(1);
        CHECK(!digits.empty());
        CHECK(digits.size() == 1 || digits[0] != '0');
        for (char c : digits) CHECK(c >= '0' && c <= '9');
        // Outside the int64 range: more than 19 digits, or 19 digits above the bound.
        if (digits.size() <= 19) {
            CHECK(digits.size() == 19);
            CHECK(digits > (negative ? std::string_view("9223372036854775808")
                                     : std::string_view("9223372036854775807")));
        }
        Plain v;
        v.kind = Kind::big_int;
        v.text = std::string(t.utf8);
        return put(std::move(v));
    }
    bool double_value(double d) {
        CHECK(std::isfinite(d));
        Plain v;
        v.kind = Kind::float64;
        v.d = d;
        return put(std::move(v));
    }
    bool string_value(Text t) {
        check_text(t);
        Plain v;
        v.kind = Kind::string;
        v.flag = t.ascii;
        v.text = std::string(t.utf8);
        return put(std::move(v));
    }
    bool array_begin() {
        CHECK(!have_current_);
        open_.push_back(Open{Kind::array, 0, {}, Plain{}});
        open_.back().value.kind = Kind::array;
        return true;
    }
    bool array_element() {
        CHECK(!open_.empty() && open_.back().kind == Kind::array);
        CHECK(have_current_);
        open_.back().value.items.push_back(std::move(current_));
        ++open_.back().written;
        have_current_ = false;
        return true;
    }
    bool array_end(std::size_t n) {
        CHECK(!open_.empty() && open_.back().kind == Kind::array);
        CHECK(!have_current_);
        CHECK(n == open_.back().written);
        Plain v = std::move(open_.back().value);
        open_.pop_back();
        return put(std::move(v));
    }
    bool object_begin() {
        CHECK(!have_current_);
        open_.push_back(Open{Kind::object, 0, {}, Plain{}});
        open_.back().value.kind = Kind::object;
        return true;
    }
    bool object_key(Text t) {
        CHECK(!open_.empty() && open_.back().kind == Kind::object);
        CHECK(!have_current_);
        check_text(t);
        open_.back().key = std::string(t.utf8);
        return true;
    }
    bool object_value() {
        CHECK(!open_.empty() && open_.back().kind == Kind::object);
        CHECK(have_current_);
        Open& o = open_.back();
        // The first position of a key with its last value, as a dict keeps it.
        std::size_t i = 0;
        while (i < o.value.keys.size() && o.value.keys[i] != o.key) ++i;
        if (i < o.value.keys.size()) {
            o.value.items[i] = std::move(current_);
        } else {
            o.value.keys.push_back(o.key);
            o.value.items.push_back(std::move(current_));
        }
        ++o.written;
        have_current_ = false;
        return true;
    }
    bool object_end(std::size_t n) {
        CHECK(!open_.empty() && open_.back().kind == Kind::object);
        CHECK(!have_current_);
        CHECK(n == open_.back().written);
        Plain v = std::move(open_.back().value);
        open_.pop_back();
        return put(std::move(v));
    }
    bool progress() { return true; }

    // After a successful parse: exactly one complete value and nothing open.
    const Plain& document() const {
        CHECK(open_.empty());
        CHECK(have_current_);
        return current_;
    }

private:
    struct Open {
        Kind kind;
        std::size_t written;
        std::string key;
        Plain value;
    };

    void check_text(Text t) {
        CHECK(valid_utf8(t.utf8));
        CHECK(t.ascii == all_ascii(t.utf8));
        if (t.stable) {
            CHECK(t.utf8.data() >= input_.data());
            CHECK(t.utf8.data() + t.utf8.size() <= input_.data() + input_.size());
        }
    }

    bool put(Plain v) {
        CHECK(!have_current_);
        // The top-level value is at level 0; a value inside k open containers is at level k.
        CHECK(open_.size() <= MAX_NESTING);
        current_ = std::move(v);
        have_current_ = true;
        return true;
    }

    std::string_view input_;
    std::vector<Open> open_;
    Plain current_;
    bool have_current_ = false;
};

static_assert(Builder<CheckingBuilder>);

// An independent reading of the grammar by plain recursive descent: whether the document is
// accepted at all, with the same settings (nesting limit, finite numbers, scalar values only
// from \u escapes, strict UTF-8).
class Reference {
public:
    explicit Reference(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    bool accepts() {
        if (!value(0)) return false;
        space();
        return p_ == end_;
    }

private:
    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool digits() {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool value(std::size_t level) {
        space();
        if (p_ == end_ || level > MAX_NESTING) return false;
        switch (*p_) {
            case '[':
                ++p_;
                space();
                if (eat(']')) return true;
                for (;;) {
                    if (!value(level + 1)) return false;
                    space();
                    if (eat(']')) return true;
                    if (!eat(',')) return false;
                }
            case '{':
                ++p_;
                space();
                if (eat('}')) return true;
                for (;;) {
                    space();
                    if (!string()) return false;
                    space();
                    if (!eat(':') || !value(level + 1)) return false;
                    space();
                    if (eat('}')) return true;
                    if (!eat(',')) return false;
                }
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    bool number() {
        const char* start = p_;
        eat('-');
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        bool real = false;
        if (eat('.')) {
            if (!digits()) return false;
            real = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            real = true;
        }
        if (!real) return true;
        const std::string text(start, p_);
        return std::isfinite(std::strtod(text.c_str(), nullptr));
    }

    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) return false;
            const char c = *p_++;
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
            v = v * 16 + d;
        }
        return true;
    }

    bool string() {
        if (!eat('"')) return false;
        for (;;) {
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                std::size_t n = 1;
                while (n < 4 && p_ + n < end_ && (static_cast<unsigned char>(p_[n]) & 0xC0) == 0x80)
                    ++n;
                // The shortest prefix that is a whole valid sequence, if any.
                std::size_t k = 2;
                while (k <= n && !valid_utf8(std::string_view(p_, k))) ++k;
                if (k > n) return false;
                p_ += k;
                continue;
            }
            ++p_;
            if (c != '\\') continue;
            if (p_ == end_) return false;
            const char e = *p_++;
            if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) continue;
            if (e != 'u') return false;
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low;
                if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
            }
        }
    }

    const char* p_;
    const char* end_;
};

// The tree against the plain copy, and every tree string against the UTF-8 rule.
void compare(const Value& v, const Plain& p) {
    CHECK(v.kind() == p.kind);
    switch (v.kind()) {
        case Kind::null:
            break;
        case Kind::boolean:
            CHECK(v.boolean() == p.flag);
            break;
        case Kind::int64:
            CHECK(v.int64() == p.i);
            break;
        case Kind::float64:
            // The sign of a zero counts.
            CHECK(std::signbit(v.float64()) == std::signbit(p.d) && v.float64() == p.d);
            break;
        case Kind::big_int:
            CHECK(v.text() == p.text);
            break;
        case Kind::string:
            CHECK(valid_utf8(v.text()));
            CHECK(v.text() == p.text);
            CHECK(v.ascii() == p.flag);
            break;
        case Kind::array: {
            CHECK(v.size() == p.items.size());
            const auto items = v.items();
            for (std::size_t i = 0; i < items.size(); ++i) compare(items[i], p.items[i]);
            break;
        }
        case Kind::object: {
            CHECK(v.size() == p.keys.size());
            const auto members = v.members();
            for (std::size_t i = 0; i < members.size(); ++i) {
                CHECK(members[i].key.kind() == Kind::string);
                CHECK(valid_utf8(members[i].key.text()));
                CHECK(members[i].key.text() == p.keys[i]);
                compare(members[i].value, p.items[i]);
            }
            break;
        }
    }
}

// Parses one document both ways and compares them (see the file's essay).
void check_document(std::string_view input) {
    CheckingBuilder builder(input);
    Scratch scratch;
    const ParseResult events = parse(input, builder, scratch);
    CHECK(events.code != ErrorCode::builder_failed);  // the checking builder never refuses
    CHECK(events.index <= input.size());
    CHECK(Reference(input).accepts() == events.ok());

    // One document reused across inputs, as the bindings reuse theirs.
    static Document doc;
    const ParseResult tree = doc.parse(input);
    CHECK(tree.code == events.code);
    if (!events.ok()) {
        CHECK(tree.index == events.index);
        const std::string text = error_text(input, events);
        CHECK(text.rfind(error_message(events.code), 0) == 0);
        const TextPosition pos = text_position(input, events.index);
        CHECK(pos.line >= 1);
        return;
    }
    compare(doc.root(), builder.document());
}

// Inputs that start with COLLIDING_KEYS also describe an object whose keys share their length
// and their first and last 16 bytes: each later byte names one key by the two hex digits in its
// middle (so bytes repeat keys), and the object is checked like any document. This drives the
// key table of the native tree through long probe runs and repeated keys, small and large.
constexpr std::uint8_t COLLIDING_KEYS = 0xff;

std::string colliding_keys_document(const std::uint8_t* data, std::size_t size) {
    static const char HEX[] = "0123456789abcdef";
    std::string doc = "{";
    for (std::size_t i = 1; i < size; ++i) {
        if (i > 1) doc += ',';
        doc += "\"same-prefix-16b-";
        doc += HEX[data[i] >> 4];
        doc += HEX[data[i] & 15];
        doc += "-same-suffix-16b\":";
        doc += std::to_string(i);
    }
    return doc + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly `size` bytes, so ASan sees any read past the end of the input.
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    check_document(std::string_view(copy.get(), size));
    if (size != 0 && data[0] == COLLIDING_KEYS) {
        const std::string doc = colliding_keys_document(data, size);
        check_document(doc);
        bool seen[256] = {};
        std::size_t distinct = 0;
        for (std::size_t i = 1; i < size; ++i)
            distinct += seen[data[i]] ? 0 : (seen[data[i]] = true);
        static Document keys;
        CHECK(keys.parse(doc).ok());
        CHECK(keys.root().size() == distinct);
    }
    return 0;
}
