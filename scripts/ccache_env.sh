# Sourced by the scripts that build the extension. The core compiles to the
# same objects for every Python, so the builds for the other interpreters
# (scripts/wheels.sh) take it from ccache instead of compiling it again;
# paths under the checkout are hashed relative to it, so an unpacked sdist
# and a fresh clone hit the same entries. Nothing changes without ccache.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="$PWD"
fi
