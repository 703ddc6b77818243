"""Login, logout and the signed-in user's profile."""
