"""Schemas written as ordinary Python objects, compiled into immutable validators."""

from kestrune import _kestrune
from kestrune._kestrune import *  # noqa: F401,F403
from kestrune._kestrune import __all__, __version__  # noqa: F401

