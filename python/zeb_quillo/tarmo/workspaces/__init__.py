"""The workspaces that the signed-in user has joined."""
