#!/usr/bin/python3
"""Opens blobs with impacket's DPAPI decoder, independent of our code.

Each input line holds a master key and a blob in hex; each output line holds
"=" and the plaintext in uppercase hex, or NONE when impacket refused the blob.
"""
import sys

from impacket.dpapi import DPAPI_BLOB

for line in open(sys.argv[1]):
    key_hex, blob_hex = line.split()
    plain = DPAPI_BLOB(bytes.fromhex(blob_hex)).decrypt(bytes.fromhex(key_hex))
    print("NONE" if plain is None else "=" + plain.hex().upper())
