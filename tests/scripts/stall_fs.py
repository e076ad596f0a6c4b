#!/usr/bin/python3
"""A folder passed through FUSE whose opens and reads can be held: the
stand-in for a network share that stalls.

usage: stall_fs.py <source folder> <mount point> <hold file>
While <hold file> exists, every open and every read of a file under the
mount waits until it is removed (each request on a thread of its own, so
a held one holds nobody else's). Runs in the foreground until unmounted
(fusermount -u <mount point>).
"""

import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class StallFs(Operations):
    def __init__(self, source, hold):
        self.source = source
        self.hold = hold

    def _path(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def _wait(self):
        while os.path.exists(self.hold):
            time.sleep(0.01)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime",
                                                  "st_nlink", "st_size", "st_uid")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        self._wait()
        try:
            return os.open(self._path(path), flags)
        except OSError as e:
            raise FuseOSError(e.errno)

    def read(self, path, size, offset, fh):
        self._wait()
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                  "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def write(self, path, data, offset, fh):
        raise FuseOSError(errno.EROFS)


def main():
    source, mount, hold = sys.argv[1:4]
    FUSE(StallFs(source, hold), mount, foreground=True, nothreads=False, ro=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
