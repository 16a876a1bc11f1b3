# Type stub of the package: the extension module's public names, re-exported as its __all__ lists them.
from kestrune._kestrune import *
from kestrune._kestrune import __all__ as __all__
