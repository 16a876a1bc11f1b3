"""Writes the differential corpus for the pattern engine: what re.fullmatch answers.

Patterns are generated from a fixed seed over a small alphabet chosen to exercise what
differs between engines: non-ASCII letters, digits from other scripts, spaces, case
pairs that `re` folds specially (k, K and KELVIN SIGN; s and LONG S; dotless and dotted
i; the three sigmas; sharp s and its capital; a Deseret pair beyond the BMP) and
newlines. Some patterns carry a construct the engine refuses on purpose, some are
malformed; the rest must compile and agree with `re` on every text.

Record format, one per line, fields separated by one space, strings in hex UTF-8:
  P <pattern> <kind> <boundary>   kind: ok | refused (re refuses) | unsupported
  T <text> <0|1>                  re.fullmatch(pattern, text) for the last P
  B <bytes> <0|1>                 re.fullmatch on the pattern read as a bytes pattern
  N                               the pattern cannot be read as a bytes pattern
Usage: gen_regex_corpus.py OUTPUT [COUNT]
"""
import random
import re
import signal
import sys
import warnings

SEED = 20240607
ALPHABET = ["a", "b", "k", "K", "\u212a", "s", "S", "\u017f", "i", "I", "\u0131", "\u0130",
            "\u00df", "\u1e9e", "\u03c3", "\u03c2", "\u03a3", "\u00e9", "\u00c9", "1", "7",
            "\u0663", " ", "\t", "\u00a0", "\n", "_", "-", ".", "\U00010400", "\U00010428",
            "\u00b5", "\u03bc", "x", "\u0345", "\u03b9"]
CLASS_ESCAPES = [r"\d", r"\D", r"\w", r"\W", r"\s", r"\S", r"\n", r"\t", r"\x41", r"\u00e9",
                 r"\U00010400", r"\-", r"\]", r"\\", r"\N{GREEK SMALL LETTER SIGMA}", r"\101", r"\b"]
ATOM_ESCAPES = [r"\d", r"\D", r"\w", r"\W", r"\s", r"\S", r"\.", r"\n", r"\x6b", r"\u212a",
                r"\U00010428", r"\N{LATIN SMALL LETTER SHARP S}", r"\0", r"\012", r"\A", r"\Z",
                r"\-", r"\ "]
UNSUPPORTED = ["(?=a)", "(?!b)", "(?<=a)", "(?<!b)", "(a)\\1", "(?P<q>a)(?P=q)", "(?>ab)",
               "a*+", "a?+", "a{1,2}+", "(a)?(?(1)b|c)", "(?a)x", "(?u)x", "(?a:x)"]
MALFORMED = ["(", ")", "[", "a)|(?:b", "*", "a**", "a{2,1}", r"\q", "(?P<1>a)", "[b-a]", "(?z)",
             "a(?i)b", "(?P<n>a)(?P<n>b)", "[\\d-z]", "\\", "(?", "x{1", "(?<a)", r"\N{NO SUCH NAME}",
             r"\x4", r"\u12", "(?i-i:a)", "(?-:a)", "a|*", "(?#unterminated", "\\8"]


def escape_char(c):
    return re.escape(c)


# A character each escape stands for, so a sample of the pattern can be written.
ESCAPE_SAMPLE = {r"\d": "7", r"\D": "a", r"\w": "k", r"\W": "-", r"\s": " ", r"\S": "x",
                 r"\n": "\n", r"\t": "\t", r"\x41": "A", r"\u00e9": "\u00e9", r"\U00010400": "\U00010400",
                 r"\-": "-", r"\]": "]", "\\\\": "\\", r"\N{GREEK SMALL LETTER SIGMA}": "\u03c3",
                 r"\101": "A", r"\b": "\b", r"\.": ".", r"\x6b": "k", r"\u212a": "\u212a",
                 r"\U00010428": "\U00010428", r"\N{LATIN SMALL LETTER SHARP S}": "\u00df", r"\0": "\0",
                 r"\012": "\n", r"\A": "", r"\Z": "", r"\ ": " "}

# Every generator returns the pattern text and a function that writes a text the
# pattern probably matches (flags and anchors may still make it miss; `re` decides).


def gen_class(rng):
    parts = []
    picks = []
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        if r < 0.35:
            c = rng.choice(ALPHABET)
            parts.append(escape_char(c))
            picks.append(c)
        elif r < 0.6:
            a, b = sorted(rng.sample(ALPHABET, 2), key=ord)
            parts.append(escape_char(a) + "-" + escape_char(b))
            picks.append(rng.choice([a, b]))
        else:
            e = rng.choice(CLASS_ESCAPES)
            parts.append(e)
            picks.append(ESCAPE_SAMPLE[e])
    neg = rng.random() < 0.3
    text = "[" + ("^" if neg else "") + "".join(parts) + "]"
    if neg:
        return text, lambda r: r.choice(ALPHABET)
    return text, lambda r: r.choice(picks)


def const(c):
    return lambda r: c


def gen_atom(rng, depth, state):
    r = rng.random()
    if r < 0.35:
        c = rng.choice(ALPHABET)
        return escape_char(c), const(c), False
    if r < 0.5:
        return gen_class(rng) + (False,)
    if r < 0.6:
        e = rng.choice(ATOM_ESCAPES)
        return e, const(ESCAPE_SAMPLE[e]), e in (r"\A", r"\Z")
    if r < 0.65:
        return ".", lambda r: r.choice(ALPHABET), False
    if r < 0.71:
        a = rng.choice(["^", "$", r"\b", r"\B", r"\A", r"\Z"])
        if a in (r"\b", r"\B"):
            state["boundary"] = True
        return a, const(""), True
    if depth < 2:
        inner, sample = gen_alt(rng, depth + 1, state)
        g = rng.random()
        if g < 0.3:
            return "(" + inner + ")", sample, False
        if g < 0.55:
            return "(?:" + inner + ")", sample, False
        if g < 0.65:
            state["names"] += 1
            return "(?P<g%d>" % state["names"] + inner + ")", sample, False
        flags = rng.choice(["i", "-i", "m", "s", "x", "i-s", "s-i", "im", "-m", "-s", "-x"])
        return "(?" + flags + ":" + inner + ")", sample, False
    c = rng.choice(ALPHABET)
    return escape_char(c), const(c), False


def gen_quant(rng, group):
    # Wide counted repeats of groups make `re` backtrack for seconds; keep those light.
    q = rng.choice(["*", "+", "?", "{0,2}", "{1,2}"] if group else
                   ["*", "+", "?", "{2}", "{0,2}", "{1,3}", "{,2}", "{2,}", "{0}", "{1}", "{,}"])
    if rng.random() < 0.3:
        q += "?"
    m = re.fullmatch(r"[*+?]|\{(\d*)(?:(,)(\d*))?\}", q.rstrip("?") if len(q) > 1 else q)
    if q[0] == "*":
        lo, hi = 0, 3
    elif q[0] == "+":
        lo, hi = 1, 3
    elif q[0] == "?":
        lo, hi = 0, 1
    else:
        lo = int(m.group(1) or 0)
        hi = lo if not m.group(2) else int(m.group(3)) if m.group(3) else lo + 2
    return q, lo, hi


def gen_seq(rng, depth, state):
    out = []
    samples = []
    for _ in range(rng.randint(0 if depth else 1, 4)):
        a, sample, anchor = gen_atom(rng, depth, state)
        if rng.random() < 0.35 and not anchor:
            q, lo, hi = gen_quant(rng, a.endswith(")"))
            a += q
            sample = (lambda f, lo, hi: lambda r: "".join(f(r) for _ in range(r.randint(lo, hi))))(sample, lo, hi)
        out.append(a)
        samples.append(sample)
    return "".join(out), lambda r: "".join(f(r) for f in samples)


def gen_alt(rng, depth, state):
    n = 1 if rng.random() < 0.6 else rng.randint(2, 3)
    seqs = [gen_seq(rng, depth, state) for _ in range(n)]
    return "|".join(t for t, _ in seqs), lambda r: r.choice(seqs)[1](r)


def gen_pattern(rng):
    state = {"boundary": False, "names": 0}
    r = rng.random()
    if r < 0.04:
        return rng.choice(UNSUPPORTED), "unsupported", False, None
    if r < 0.08:
        return rng.choice(MALFORMED), None, False, None
    p, sample = gen_alt(rng, 0, state)
    if rng.random() < 0.25:
        p = "(?" + "".join(sorted(rng.sample("imsx", rng.randint(1, 2)))) + ")" + p
    if "x" in p[:6] and rng.random() < 0.5:
        p += " # a trailing comment"
    return p, None, state["boundary"], sample


# Cases chosen by hand (patterns raw, texts with escapes); the answers still come from `re`.
TRICKY = [
    (r"(?i)k", ["k", "K", "\u212a", "x"]),
    (r"(?i)[k]", ["k", "K", "\u212a"]),
    (r"(?i)[a-z]+", ["abc", "ABC", "\u212a", "\u0130", "\u0131", "\u017f", "\u00df"]),
    (r"(?i)\u00df", ["\u00df", "\u1e9e", "ss", "SS"]),
    (r"(?i)\u1e9e", ["\u00df", "\u1e9e", "ss"]),
    (r"(?i)\u03c3", ["\u03c3", "\u03c2", "\u03a3"]),
    (r"(?i)[\u03c2]", ["\u03c3", "\u03c2", "\u03a3"]),
    (r"(?i)\u03b9", ["\u0345", "\u1fbe", "\u0399", "\u03b9"]),
    (r"(?i)\U00010400", ["\U00010400", "\U00010428"]),
    (r"(?i)\U00010400|x", ["\U00010400", "\U00010428", "x"]),
    (r"(?i)[\U00010400-\U00010410]", ["\U00010400", "\U00010428", "\U00010411"]),
    (r"(?i)[^k]", ["k", "K", "\u212a", "a"]),
    (r"(?i)[\Wk]", ["k", "\u212a", " ", "a"]),
    (r"(?i)\w+", ["\u212a\u00df\u0663", "a b"]),
    (r"\d+", ["123", "\u0663\u0664", "\u00b2", "\u2167"]),
    (r"\s", [" ", "\t", "\u00a0", "\u2028", "\x1c", "\u200b"]),
    (r"\w", ["_", "\u00b2", "\u2167", "\u0345", "\u00aa"]),
    (r"a$", ["a", "a\n", "a\n\n"]),
    (r"a$\n", ["a\n", "a"]),
    (r"a$\n?", ["a", "a\n"]),
    (r"a\Z", ["a", "a\n"]),
    (r"(?m)a$\nb", ["a\nb", "a\n"]),
    (r"(?m)^b", ["b"]),
    (r"(?m)a\n^b$", ["a\nb", "a\nb\n"]),
    (r"a\n^b", ["a\nb"]),
    (r"$", ["", "\n", "\n\n"]),
    (r"^$", ["", "\n"]),
    (r"\b", [""]),
    (r"\B", ["", "a"]),
    (r"a\b", ["a"]),
    (r"\ba\b", ["a"]),
    (r"a\B", ["a"]),
    (r"\u00e9\b", ["\u00e9"]),
    (r"a\b.", ["a-", "ab", "a\u00e9"]),
    (r"(?s).", ["\n", "a"]),
    (r".", ["\n", "\U00010400"]),
    (r"a|ab", ["a", "ab", "b"]),
    (r"a*?", ["", "aa"]),
    (r"(a|ab)(c|bcd)", ["abcd", "ac", "abc"]),
    (r"x{,2}", ["", "xx", "xxx"]),
    (r"x{2,}", ["x", "xx", "xxxx"]),
    (r"x{}", ["x{}", "x"]),
    (r"x{a}", ["x{a}"]),
    (r"x{,}", ["", "xxx", "x{,}"]),
    (r"x{1,}?y", ["xxy", "y"]),
    (r"[]a]", ["]", "a"]),
    (r"[^]a]", ["]", "b"]),
    (r"[a-]", ["-", "a"]),
    (r"[\d-]", ["-", "5"]),
    (r"\0", ["\x00"]),
    (r"\012", ["\n"]),
    (r"\141", ["a"]),
    (r"[\141-\143]", ["b"]),
    (r"\N{EM DASH}", ["\u2014"]),
    (r"\N{em dash}", ["\u2014"]),
    (r"\N{CJK UNIFIED IDEOGRAPH-4E00}", ["\u4e00"]),
    (r"\N{HANGUL SYLLABLE GA}", ["\uac00"]),
    (r"(?x) a b # comment", ["ab", "a b"]),
    (r"(?x)a[ ]b", ["a b"]),
    (r"(?x)a\ b", ["a b"]),
    (r"(?x)a # trailing comment", ["a"]),
    (r"(?x:a b)c d", ["abc d", "abcd"]),
    (r"(?-x:a b)", ["a b"]),
    (r"(?i:a)b", ["Ab", "AB"]),
    (r"(?i)a(?-i:b)", ["Ab", "AB"]),
    (r"(?s:.)x.", ["\nxa", "\nx\n"]),
    (r"(?P<first>a)(?P<second>b)", ["ab"]),
    (r"(?#note)a", ["a"]),
    (r"()", [""]),
    (r"(|a)+", ["", "aa"]),
    (r"(a*)*", ["", "aaa"]),
    (r"(a|a)*b", ["aab", "aa"]),
    (r"(?:)*", [""]),
    (r"a||b", ["", "a", "b"]),
    (r"[\x00-\U0010FFFF]", ["\U0010FFFF", "a"]),
    (r"(?i)[\x00-\U0010FFFF]", ["\U0010FFFF", "a"]),
    (r"(?i)[^\x00-\uffff]", ["\U00010400", "a"]),
    (r"\x41\u00e9\U0001F600", ["A\u00e9\U0001F600"]),
    (r"a{3}{2}", ["aaaaaa"]),
    (r"[\U0001F600-\U0001F64F]+", ["\U0001F600\U0001F64F", "\U0001F650"]),
    (r"^[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}$", ["x@y.io", "x@y", "X@y.io"]),
]


def texts_for(rng, pattern, sample):
    # Characters of the pattern make matches likely; the alphabet makes misses likely.
    chars = [c for c in pattern if not c in "\\()[]{}?*+|^$" and c.isprintable()] or ["a"]
    pool = chars + rng.sample(ALPHABET, 6)
    out = {""}
    for _ in range(10):
        out.add("".join(rng.choice(pool) for _ in range(rng.randint(0, 6))))
    # The literal characters in order, and small edits of them, often match as a whole.
    base = "".join(chars)[:8]
    for _ in range(6):
        t = list(base)
        for _ in range(rng.randint(0, 2)):
            if not t:
                break
            i = rng.randrange(len(t))
            op = rng.random()
            if op < 0.3:
                del t[i]
            elif op < 0.6:
                t.insert(i, t[i])
            else:
                t[i] = t[i].swapcase() if len(t[i].swapcase()) == 1 else t[i]
        out.add("".join(t))
    if sample:
        for _ in range(6):
            out.add(sample(rng))
    return sorted(out)


class Slow(Exception):
    pass


def on_alarm(*_):
    raise Slow()


def answers(rx, items):
    """re.fullmatch for each item, or None when `re` backtracks for too long (the
    pattern is then left out: the corpus is about agreement, not about `re`'s speed)."""
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        return [rx.fullmatch(x) is not None for x in items]
    except Slow:
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def main():
    signal.signal(signal.SIGALRM, on_alarm)
    out_path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    rng = random.Random(SEED)
    lines = []
    warnings.simplefilter("ignore")
    cases = TRICKY
    for i in range(count + len(cases)):
        if i < len(cases):
            p, texts = cases[i]
            kind, boundary, sample = None, ("\\b" in p or "\\B" in p), None
        else:
            p, kind, boundary, sample = gen_pattern(rng)
            texts = None
        try:
            rx = re.compile(p)
        except (re.error, OverflowError, ValueError):
            lines.append("P %s refused %d" % (p.encode().hex(), boundary))
            continue
        if kind == "unsupported":
            lines.append("P %s %s %d" % (p.encode().hex(), kind, boundary))
            continue
        texts = texts or texts_for(rng, p, sample)
        got = answers(rx, texts)
        if got is None:
            continue
        lines.append("P %s %s %d" % (p.encode().hex(), kind or "ok", boundary))
        for t, m in zip(texts, got):
            lines.append("T %s %d" % (t.encode().hex() or "-", m))
        # The same pattern read as a bytes pattern, against byte strings.
        try:
            pb = p.encode("latin-1")
            brx = re.compile(pb)
        except (UnicodeEncodeError, re.error, OverflowError, ValueError):
            lines.append("N")
            continue
        bts = set()
        for t in texts:
            try:
                bts.add(t.encode("latin-1"))
            except UnicodeEncodeError:
                pass
        for _ in range(4):
            bts.add(bytes(rng.choice([0x61, 0x6B, 0x4B, 0xE9, 0xC9, 0xC3, 0xA9, 0x0A, 0x20, 0x31, 0xFF, 0x80])
                          for _ in range(rng.randint(0, 4))))
        bts = sorted(bts)
        got = answers(brx, bts)
        if got is None:
            lines.append("N")
            continue
        for b, m in zip(bts, got):
            lines.append("B %s %d" % (b.hex() or "-", m))
    with open(out_path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
