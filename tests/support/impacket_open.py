#!/usr/bin/python3
"""Opens blobs with impacket's DPAPI decoder, independent of our code.

Each input line holds a master key and a blob in hex, and optionally the
entropy to open it with, in hex; each output line holds "=" and the
plaintext in uppercase hex, or NONE when impacket refused the blob.
"""
import sys

from impacket.dpapi import DPAPI_BLOB

for line in open(sys.argv[1]):
    key_hex, blob_hex, *rest = line.split()
    entropy = bytes.fromhex(rest[0]) if rest else None
    try:
        plain = DPAPI_BLOB(bytes.fromhex(blob_hex)).decrypt(bytes.fromhex(key_hex), entropy)
    except ValueError:  # the padding, under a key or entropy that is not the blob's
        plain = None
    print("NONE" if plain is None else "=" + plain.hex().upper())
