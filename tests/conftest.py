import pytest

from mirask._core import NativeForest


@pytest.fixture
def forest():
    """A new, unfitted NativeForest."""
    return NativeForest()
