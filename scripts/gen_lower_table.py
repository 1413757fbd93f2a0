#!/usr/bin/python3
"""Prints the kLowerRuns rows of src/staticfiles/mime_types.cpp: the simple lower-case mappings
of every character above U+007F in the Unicode database of this Python, as runs of
(first, last, delta, stride). Run it with /usr/bin/python3 and paste the rows in."""
import sys
import unicodedata

mapping = {}
for c in range(0x80, 0x110000):
    if 0xD800 <= c <= 0xDFFF:
        continue
    lower = chr(c).lower()
    if len(lower) != 1:
        # Only U+0130 has a longer full mapping; its simple one is "i".
        if c == 0x130:
            mapping[c] = 0x69
        continue
    if ord(lower) != c:
        mapping[c] = ord(lower)

keys = sorted(mapping)
runs = []
i = 0
while i < len(keys):
    first = keys[i]
    delta = mapping[first] - first
    ends = {}
    for stride in (1, 2):
        j = i
        while (j + 1 < len(keys) and keys[j + 1] == keys[j] + stride
               and mapping[keys[j + 1]] - keys[j + 1] == delta):
            j += 1
        ends[stride] = j
    stride = 2 if ends[2] > ends[1] else 1
    runs.append((first, keys[ends[stride]], delta, stride))
    i = ends[stride] + 1

print("// Unicode %s, %d runs" % (unicodedata.unidata_version, len(runs)), file=sys.stderr)
for first, last, delta, stride in runs:
    print("    {0x%04X, 0x%04X, %d, %d}," % (first, last, delta, stride))
