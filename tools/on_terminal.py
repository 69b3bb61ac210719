#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal of its own as its standard input and controlling
terminal, its standard output and error left as they are.

    tools/on_terminal.py COMMAND [ARGUMENT...]

wine gives a Windows program a console only when its standard input is a terminal; the
console tests need one, and ctest gives them pipes.  So ctest starts them through this
launcher (the emulator of their target in tests/CMakeLists.txt), and their output still
reaches ctest untouched.  Whatever the command writes to the terminal is read and
dropped, so it never blocks on a full one.  The exit status is the command's; a command
ended by a signal gives 128 plus its number, as a shell does.  A machine that has no
pseudo-terminal to give runs the command as it is (the console tests then skip and say
why).
"""

import fcntl
import os
import select
import signal
import sys
import termios


def run_plainly(command):
    os.execvp(command[0], command)


def main():
    command = sys.argv[1:]
    if not command:
        print("usage: tools/on_terminal.py COMMAND [ARGUMENT...]", file=sys.stderr)
        return 2
    try:
        leader, follower = os.openpty()
    except OSError as error:
        print("on_terminal: no pseudo-terminal here ({}); running without one".format(error.strerror),
              file=sys.stderr)
        run_plainly(command)
    child = os.fork()
    if child == 0:
        # A session of its own, whose controlling terminal the new one is.
        os.close(leader)
        os.setsid()
        fcntl.ioctl(follower, termios.TIOCSCTTY, 0)
        os.dup2(follower, 0)
        os.close(follower)
        run_plainly(command)
    os.close(follower)

    # ctest ends a test that runs too long by a signal to this launcher: the command,
    # which is in a session of its own, is ended with it.
    def pass_on(number, _frame):
        try:
            os.killpg(child, number)
        except ProcessLookupError:
            pass
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, pass_on)

    while True:
        ended, status = os.waitpid(child, os.WNOHANG)
        if ended:
            break
        try:
            ready, _, _ = select.select([leader], [], [], 0.05)
            if ready:
                os.read(leader, 1 << 16)
        except InterruptedError:
            continue
        except OSError:
            # The terminal's last user closed it: wait for the command itself.
            ended, status = os.waitpid(child, 0)
            break
    os.close(leader)
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status)
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
