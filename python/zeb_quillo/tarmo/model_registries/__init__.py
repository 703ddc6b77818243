"""The model registries of the chosen workspace."""
