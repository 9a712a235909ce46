"""The incident road: feature extraction, the autoencoder trainer and
packager, the windowed embedding search and the incident runner."""


def _hand_python_m_to_the_console_command():
    """`python -m <this package>.halverin ARGS` (or trelling, mossgrave): the
    interpreter finds no code to run in an extension module, so the command
    line goes to the installed console command, which runs the module as the
    main program. While `-m` looks its module up, the package is imported
    first and sys.argv is ["-m", ARGS...]."""
    import os
    import sys
    import sysconfig

    if sys.argv[:1] != ["-m"] or "-m" not in sys.orig_argv:
        return
    at = sys.orig_argv.index("-m") + 1  # the first -m is the interpreter's
    target = sys.orig_argv[at] if at < len(sys.orig_argv) else ""
    command = target[len(__name__) + 1:] if target.startswith(__name__ + ".") else ""
    if command not in ("halverin", "trelling", "mossgrave"):
        return
    program = os.path.join(sysconfig.get_path("scripts"), command)
    if not os.access(program, os.X_OK):
        sys.exit(f"ERROR: {target} is an extension module, which python -m cannot run, and its console "
                 f"command {program} is not installed")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(program, [command, *sys.argv[1:]])


_hand_python_m_to_the_console_command()
del _hand_python_m_to_the_console_command
