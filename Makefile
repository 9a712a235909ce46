# The README's commands. Every target installs what is missing first.
PY  := .venv/bin/python
# -P semantics: never put the source tree on sys.path, so the installed
# package (with its compiled modules) is what runs.
RUN := PYTHONSAFEPATH=1 $(PY)

.PHONY: install test demo bench

install:
	scripts/bootstrap

test: install
	$(RUN) -m pytest -q tests

demo: install
	$(RUN) examples/run_all.py

bench: install
	$(RUN) bench/run.py
