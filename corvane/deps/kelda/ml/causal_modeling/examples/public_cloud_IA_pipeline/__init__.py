"""The incident road: feature extraction, the autoencoder trainer and
packager, the windowed embedding search and the incident runner."""


# The interpreter's options that take a value, in the same word (-Wignore,
# -mMODULE) or as the next one; single-letter flags may be grouped before
# one of them (-Pm MODULE).
_OPTIONS_WITH_VALUE = "cmWX"
_LONG_OPTIONS_WITH_VALUE = ("--check-hash-based-pycs",)


def _module_run_by_interpreter(argv):
    """The MODULE of the interpreter's own -m in its command line `argv`
    (sys.orig_argv), or "" when it runs no module: its options are read as
    it reads them, up to the first word that is not one of them."""
    words = iter(argv[1:])
    for word in words:
        if word in _LONG_OPTIONS_WITH_VALUE:
            next(words, None)
            continue
        if word.startswith("--") or not word.startswith("-") or word == "-":
            return ""  # another long option, a script, or standard input
        for at, letter in enumerate(word[1:], 2):
            if letter in _OPTIONS_WITH_VALUE:
                value = word[at:] or next(words, "")
                if letter == "m":
                    return value
                if letter == "c":
                    return ""
                break  # -W or -X took its value; the next word is an option again
    return ""


def _hand_python_m_to_the_console_command():
    """`python -m <this package>.halverin ARGS` (or trelling, mossgrave): the
    interpreter finds no code to run in an extension module, so the command
    line goes to the installed console command, which runs the module as the
    main program. While `-m` looks its module up, the package is imported
    first and sys.argv is ["-m", ARGS...]."""
    import os
    import sys
    import sysconfig

    if sys.argv[:1] != ["-m"]:
        return
    target = _module_run_by_interpreter(sys.orig_argv)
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
