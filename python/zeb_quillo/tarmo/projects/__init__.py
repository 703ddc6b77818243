"""The joined projects of the chosen workspace."""
