// Long str objects made piece by piece, with pending signals looked at between the pieces.
#include "bindings/py/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kestrune::py {

Ref joined_text(std::span<const Ref> pieces, InterruptPoll& poll) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (const Ref& piece : pieces) {
        length += PyUnicode_GET_LENGTH(piece.get());
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(piece.get()));
    }
    Ref joined = Ref::steal(PyUnicode_New(length, widest));
    if (!joined) return {};
    Py_ssize_t at = 0;
    for (const Ref& piece : pieces) {
        if (poll.check_now()) return {};
        const Py_ssize_t n = PyUnicode_GET_LENGTH(piece.get());
        if (PyUnicode_CopyCharacters(joined.get(), at, piece.get(), 0, n) < 0) return {};
        at += n;
    }
    return joined;
}

namespace {

// Whether every byte is below 0x80, read a word at a time.
bool all_ascii(const char* p, size_t n) {
    uint64_t seen = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
    return (seen & 0x8080808080808080ull) == 0;
}

}  // namespace

Ref decoded_text(std::string_view utf8, InterruptPoll& poll, const char* errors) {
    if (utf8.size() <= TEXT_PIECE)
        return Ref::steal(
            PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), errors));
    // Plain ASCII is copied into the str as it is, at once: decoded pieces joined would take
    // twice the time and the memory. Which it is is read a piece at a time too.
    bool ascii = true;
    for (size_t begin = 0; ascii && begin < utf8.size(); begin += TEXT_PIECE) {
        if (begin > 0 && poll.check_now()) return {};
        ascii = all_ascii(utf8.data() + begin, std::min(TEXT_PIECE, utf8.size() - begin));
    }
    if (ascii) return ascii_text(utf8, poll);
    std::vector<Ref> pieces;
    pieces.reserve(utf8.size() / TEXT_PIECE + 2);
    for (size_t begin = 0; begin < utf8.size();) {
        if (poll.check_now()) return {};
        size_t end = std::min(utf8.size(), begin + TEXT_PIECE);
        // A piece ends before a character's first byte, never inside the character.
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
        Ref piece = Ref::steal(PyUnicode_DecodeUTF8(utf8.data() + begin,
                                                    static_cast<Py_ssize_t>(end - begin), errors));
        if (!piece) return {};
        pieces.push_back(std::move(piece));
        begin = end;
    }
    return joined_text(pieces, poll);
}

Ref ascii_text(std::string_view ascii, InterruptPoll& poll) {
    Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(ascii.size()), 127));
    if (!text) return {};
    auto* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (size_t done = 0;;) {
        const size_t piece = std::min(ascii.size() - done, TEXT_PIECE);
        std::memcpy(out + done, ascii.data() + done, piece);
        done += piece;
        if (done == ascii.size()) return text;
        if (poll.check_now()) return {};
    }
}

std::optional<Utf8> utf8_of_str(PyObject* text, InterruptPoll& poll) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const bool own_utf8 = PyUnicode_IS_COMPACT_ASCII(text) ||
                          (PyUnicode_IS_COMPACT(text) &&
                           reinterpret_cast<PyCompactUnicodeObject*>(text)->utf8 != nullptr);
    if (own_utf8 || length <= LONG_ENCODING) {
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(text, &n);
        if (!p) return std::nullopt;
        return Utf8{std::string_view(p, static_cast<size_t>(n)), nullptr};
    }
    // A character takes at most this many bytes: the buffer is never grown, and the pages past
    // what is written are never touched.
    const int kind = PyUnicode_KIND(text);
    const size_t widest = kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4;
    Utf8 out{{}, std::unique_ptr<char[]>(new char[static_cast<size_t>(length) * widest])};
    size_t used = 0;
    for (Py_ssize_t begin = 0; begin < length; begin += static_cast<Py_ssize_t>(TEXT_PIECE)) {
        if (poll.check_now()) return std::nullopt;
        const Py_ssize_t end = std::min(length, begin + static_cast<Py_ssize_t>(TEXT_PIECE));
        Ref slice = Ref::steal(PyUnicode_Substring(text, begin, end));
        if (!slice) return std::nullopt;
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(slice.get(), &n);
        if (!p) return std::nullopt;
        std::memcpy(out.own.get() + used, p, static_cast<size_t>(n));
        used += static_cast<size_t>(n);
    }
    out.bytes = std::string_view(out.own.get(), used);
    return out;
}

}  // namespace kestrune::py
