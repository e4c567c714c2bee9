import os

# NumPy's BLAS starts a thread per core when it is imported, in every xdist
# worker and in every child interpreter a test starts, and those threads spin
# for a while: on 8 cores that is most of a child's start-up CPU time. Nothing
# here needs a parallel BLAS. Set before NumPy is first imported.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pytest

from mirask._core import NativeForest


@pytest.fixture
def forest():
    """A new, unfitted NativeForest."""
    return NativeForest()
