#!/usr/bin/env python3
"""An independent count of Unicode words, for the tests: the table
"word,frequency" of FILE, most frequent first, ties in UTF-8 byte order.

A word is a maximal run of letters (categories L*) and the marks (M*) after
them; anything else, invalid UTF-8 bytes too, separates words. Words are
compared by their full case folding, normalised to NFC.
    unicode_count.py FILE
"""
import collections
import sys
import unicodedata


def words(text):
    word = []
    for ch in text:
        cat = unicodedata.category(ch)  # an invalid byte decodes to a lone surrogate: Cs
        if cat[0] == 'L' or (cat[0] == 'M' and word):
            word.append(ch)
        elif word:
            yield ''.join(word)
            word = []
    if word:
        yield ''.join(word)


def main():
    text = open(sys.argv[1], 'rb').read().decode('utf-8', errors='surrogateescape')
    counts = collections.Counter(
        unicodedata.normalize('NFC', unicodedata.normalize('NFD', w).casefold()) for w in words(text))
    rows = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0].encode('utf-8')))
    out = sys.stdout.buffer
    out.write(b'word,frequency\n')
    for word, n in rows:
        out.write(word.encode('utf-8') + b',' + str(n).encode() + b'\n')


main()
