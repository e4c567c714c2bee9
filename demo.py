"""A first look at mirask: create a NativeForest and show its state."""

from mirask._core import NativeForest

forest = NativeForest()
print("NativeForest created")
print("  is_fitted():      ", forest.is_fitted())
print("  fit_profile():    ", forest.fit_profile())
print("  training_order(): ", forest.training_order())
