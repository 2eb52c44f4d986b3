"""`python -m ombrel_framework run MODULE:ATTR`: see ombrel_framework.cli."""

import sys

from ombrel_framework.cli import main

sys.exit(main())
