#!/usr/bin/env python3
"""Reads the settings of a data folder with nothing but the files on disk.

  decrypt_config.py decrypt DATA_DIR KEY_FILE
      Opens DATA_DIR/secure_state.bin with the per-user key file, derives the
      settings key from its installation secret and prints the decrypted
      DATA_DIR/config.json.
  decrypt_config.py seal-v1 KEY_FILE STATE_PATH
      Writes the JSON text read from standard input to STATE_PATH in the first
      protected format, whose key also took in the machine id and the user id.

Uses only Debian's python3-cryptography, so the formats are checked against an
independent implementation.
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ENTROPY = b"ParlovanceState004"
MAGIC_V1 = b"PVP\x01"
MAGIC_V2 = b"PVP\x02"
NONCE_BYTES = 12


def machine_id():
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            with open(path, "rb") as f:
                value = f.read().strip()
        except OSError:
            continue
        if value:
            return value
    return b""


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(secret)


def protection_key(key_file, version):
    with open(key_file, "rb") as f:
        stored = f.read()
    if len(stored) != 32:
        raise SystemExit("the key file is damaged")
    if version == MAGIC_V2:
        return hkdf(stored, b"", b"parlovance-protect-v2")
    return hkdf(stored, machine_id(), b"parlovance-protect-v1:uid=%d" % os.getuid())


def unprotect(data, key_file):
    magic = data[:4]
    if magic not in (MAGIC_V1, MAGIC_V2):
        raise SystemExit("not protected data")
    nonce = data[4:4 + NONCE_BYTES]
    return AESGCM(protection_key(key_file, magic)).decrypt(nonce, data[4 + NONCE_BYTES:], ENTROPY)


def decrypt(data_dir, key_file):
    with open(os.path.join(data_dir, "secure_state.bin"), "rb") as f:
        state = json.loads(unprotect(f.read(), key_file))
    secret = state["install_secret"].strip().encode("utf-8")
    fernet_key = base64.urlsafe_b64encode(hashlib.sha256(secret).digest())
    with open(os.path.join(data_dir, "config.json"), "rb") as f:
        sys.stdout.write(Fernet(fernet_key).decrypt(f.read()).decode("utf-8"))


def seal_v1(key_file, state_path):
    plain = sys.stdin.buffer.read()
    nonce = os.urandom(NONCE_BYTES)
    sealed = AESGCM(protection_key(key_file, MAGIC_V1)).encrypt(nonce, plain, ENTROPY)
    with open(state_path, "wb") as f:
        f.write(MAGIC_V1 + nonce + sealed)


def main(argv):
    if len(argv) == 4 and argv[1] == "decrypt":
        decrypt(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "seal-v1":
        seal_v1(argv[2], argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
