"""Where the built engine and its tools are: $QUORVIN_HOST, or QuorvinAudioHost in
$QUORVIN_BUILD_DIR (default: build/ of this checkout), with the tools beside it."""

import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__)))))
HOST_BINARY = os.environ.get("QUORVIN_HOST") or os.path.join(
    os.environ.get("QUORVIN_BUILD_DIR", os.path.join(ROOT, "build")), "QuorvinAudioHost")


def built(name):
    """A file of the build that holds the engine: a tool, or a cache of a measurement."""
    return os.path.join(os.path.dirname(HOST_BINARY), name)
