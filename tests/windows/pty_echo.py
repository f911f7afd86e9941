#!/usr/bin/env python3
"""Far end of a serial line for the Windows channel tests: a pseudo-terminal
that sends back every byte it receives. Writes the slave path into the file
named on the command line and runs until it is terminated."""
import os
import select
import sys
import tty


def main() -> None:
    master, slave = os.openpty()
    tty.setraw(slave)
    # Holding the slave open keeps the master readable without EIO while the
    # program under test has the port closed.
    path = os.ttyname(slave)
    with open(sys.argv[1] + ".tmp", "w") as out:
        out.write(path)
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        ready, _, _ = select.select([master], [], [])
        if ready:
            data = os.read(master, 4096)
            if data:
                os.write(master, data)


if __name__ == "__main__":
    main()
