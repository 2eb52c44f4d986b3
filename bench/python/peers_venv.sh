# Sourced by the bench scripts: prepares the peers' own venv in bench/.venv
# from bench/python/requirements.txt (once; again when that file changes),
# apart from the project's .venv. Sets VENV.
VENV=bench/.venv
REQUIREMENTS=bench/python/requirements.txt
if [ ! -x "$VENV/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$VENV"
  echo '*' > "$VENV/.gitignore"
fi
stamp=$VENV/.requirements-stamp
if [ ! -f "$stamp" ] || [ "$REQUIREMENTS" -nt "$stamp" ]; then
  echo "bench: installing the peers into $VENV" >&2
  "$VENV/bin/python" -m pip install -q -r "$REQUIREMENTS"
  touch "$stamp"
fi
