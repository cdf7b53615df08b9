# Where an install put the tool and the library, relative to this package's folder; None in the
# source tree (the tool is then found on PATH, the library on the library path). The install
# writes its own copy of this file.
CLI = None
CORE = None
