"""exchange.py A B: A and B change places in one step (renameat2 with RENAME_EXCHANGE)."""
import ctypes
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
if libc.renameat2(AT_FDCWD, os.fsencode(sys.argv[1]), AT_FDCWD, os.fsencode(sys.argv[2]), RENAME_EXCHANGE):
    error = ctypes.get_errno()
    raise OSError(error, os.strerror(error), sys.argv[1])
